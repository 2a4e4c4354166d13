// The folder routes of the sync API: the caller's folders (GET /v1/me),
// adding a folder the caller manages (POST /v1/folders), the caller's own
// name for a folder (PUT and DELETE /v1/ns/{ns}/name) and renaming a folder
// for everybody (POST /v1/ns/{ns}/rename), after which its former names go
// on reaching it. None of them advances the commit counter.
//
// Creation and renaming hold AppState::naming for their whole job, before
// the store mutex, so that two of them never interleave between the check
// that a name is free and the write that takes it.
#ifndef TOLVO_SERVER_FOLDERS_API_H_
#define TOLVO_SERVER_FOLDERS_API_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.h"
#include "server/pipeline.h"
#include "server/router.h"
#include "util/error.h"

namespace tolvo::server {

// 1 to 64 bytes of ASCII letters, digits, '.', '_' and '-', not starting
// with '.' or '-'.
bool is_folder_name(std::string_view name);
// 1 to 64 characters, none a control character, no white space at either
// end. Stored as given, never trimmed.
bool is_own_folder_name(std::string_view name);

// "{} is no folder name: 1 to 64 of ASCII letters, ...".
std::string not_folder_name(std::string_view name);
// "a name for a folder is 1 to 64 characters, ...".
std::string not_own_folder_name();
// "the name {} is taken by another folder, now or before: pick another".
std::string name_taken(std::string_view name);
// "only a manager of folder {} renames it, and user {} is not one".
std::string rename_refusal(std::string_view folder, std::string_view user);

// GET /v1/me: 200 Me, the caller's folders by name, bytewise.
Task<Response> get_me(std::shared_ptr<AppState> state, Request& request);
// POST /v1/folders: body NewFolder; 400 for a folder name or own name (an
// empty one too) that breaks its rule; 409 when the name is a folder's
// current or former name; else 201 FolderAccess with access manage and
// the own name when one was given. Any signed-in user.
Task<Response> post_folders(std::shared_ptr<AppState> state, Request& request);

// PUT name: body FolderName; 400 for an own name that breaks the rule;
// 200 FolderName with the own name in force (with if_none, an earlier one
// stays and is what comes back). Any member.
Task<Prepared> put_name(std::shared_ptr<AppState> state, Request& request);
// DELETE name: 204, also when the caller had no own name. Any member.
Task<Prepared> delete_name(std::shared_ptr<AppState> state, Request& request);
// POST rename: body FolderRename. The route needs manage (its 403 comes
// before the name rule); 400 for a new name that breaks the rule; the
// current name again: 200 and nothing changes; 409 when the name is
// another folder's current or former name; else the folder is renamed, the
// former-name map and the rename observers follow, and 200 FolderRename.
Task<Prepared> post_rename(std::shared_ptr<AppState> state, Request& request);

// The former-name map after old_name was renamed new_name: every entry
// that pointed at old_name points at new_name, the entry new_name (a name
// the folder took back) is gone, and old_name points at new_name.
void rename_in_former_names(FormerNames& names, std::string_view old_name, std::string_view new_name);

// The reply of GET /v1/me from the store given (a reader's or the writer's):
// one statement.
Result<Response> me_read(store::Store& store, std::string_view user);

// The blocking jobs. Each gives the finished reply, a refusal included.
Result<Response> me_job(AppState& state, std::string_view user);
Result<Response> post_folders_job(AppState& state, std::string_view folder, std::string_view user,
                                  std::optional<std::string_view> own_name);
Result<Response> put_name_job(AppState& state, std::string_view folder, std::string_view user,
                              std::string_view name, bool if_none);
Result<Response> delete_name_job(AppState& state, std::string_view folder, std::string_view user);
// Who asks for a rename, of what: the folder's current name when the
// folder-access layer admitted the request, the name the request asked for
// (a former name, or the same), and the caller.
struct RenameAsker {
  std::string folder;
  std::string asked;
  std::string user;
};
// Holding AppState::naming, looks the folder up again by asker.folder: a
// rename that took the mutex first has moved it on, and this one renames
// it under its name of now (the current name again: 200 and nothing
// changes). A folder no name reaches any more is the folder-access layer's
// 404.
Result<Response> rename_job(AppState& state, std::string_view new_name, const RenameAsker& asker);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_FOLDERS_API_H_
