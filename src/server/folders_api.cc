/*
 * Serves the folder routes: each handler checks the caller, the path's folder and the JSON body on
 * the I/O thread, and any refusal it finds there becomes the reply at once. The store work that is
 * left goes into a job, which answer_job runs on the blocking pool and turns into a reply; GET
 * /v1/me instead reads through read_reply. put_name, delete_name and post_rename return an Action
 * that starts the job only when it is called, so the route's frame acts first. Creation and
 * renaming hold AppState::naming across their check and their write, and a rename then updates the
 * former-name map and calls every rename observer.
 */
#include "server/folders_api.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "protocol/sync_api.h"
#include "server/frame.h"
#include "server/readers.h"
#include "store/folders.h"
#include "store/repo.h"

namespace tolvo::server {
namespace {

// Every job of this file passes through here as a std::function taking no arguments, which run_job
// treats as a non-serial pool job. The store mutex is then held only inside each Repo::with_store
// call the job makes, never for the whole job. The job comes in as a named, moved parameter, as
// frame.h asks, never as a lambda written inside the co_await.
Task<Response> answer_job(std::shared_ptr<AppState> state, std::function<Result<Response>()> job) {
  co_return co_await job_reply(state, std::move(job));
}

template <typename T>
std::string json_of(const T& record) {
  std::string body;
  // Room for a small record at once rather than growing through several
  // allocations: `/v1/me` makes one on every call.
  body.reserve(256);
  // to_json appends to the string it is given. The reserve above only sets the starting capacity,
  // so a larger record still grows the string.
  record.to_json(body);
  return body;
}

// The name rule is checked here, when the Action runs, not in post_rename. A caller without manage
// has already had the frame's 403 by then, so rob asking for "-bad" gets 403, not 400. The job
// copies state, name and asker because a job must own all it needs: it runs to its end even when
// the caller goes away.
Task<Response> answer_rename(std::shared_ptr<AppState> state, RenameAsker asker, std::string name) {
  if (!is_folder_name(name)) co_return plain_text(400, not_folder_name(name));
  std::function<Result<Response>()> job = [state, name, asker]() { return rename_job(*state, name, asker); };
  co_return co_await answer_job(state, std::move(job));
}

}  // namespace

bool is_folder_name(std::string_view name) { return store::is_folder_name(name); }

bool is_own_folder_name(std::string_view name) { return store::valid_own_name(name); }

// The name is echoed as it was given, so an empty name gives a message that starts with " is no
// folder name".
std::string not_folder_name(std::string_view name) {
  return fmt::format(
      "{} is no folder name: 1 to 64 of ASCII letters, digits, '.', '_' and '-', not starting with '.' or '-'",
      name);
}

std::string not_own_folder_name() {
  return "a name for a folder is 1 to 64 characters, no control character, and no space at either end";
}

// Used for a clash with a folder's current name and with a former name alike.
std::string name_taken(std::string_view name) {
  return fmt::format("the name {} is taken by another folder, now or before: pick another", name);
}

std::string rename_refusal(std::string_view folder, std::string_view user) {
  return fmt::format("only a manager of folder {} renames it, and user {} is not one", folder, user);
}

// An error from extract_caller is already a finished reply and goes back as it is. The read is a
// short point read, so it runs through read_reply and not on the pool.
Task<Response> get_me(std::shared_ptr<AppState> state, Request& request) {
  auto caller = extract_caller(request);
  if (!caller) co_return std::move(caller.error());
  auto read = [user = std::move(*caller)](store::Store& store) { return me_read(store, user); };
  co_return co_await read_reply(state, std::move(read));
}

// Refusals come in this order: no caller, an undecodable body, a bad folder name, then a bad own
// name. A name that is taken is found only inside the job, because only there is AppState::naming
// held.
Task<Response> post_folders(std::shared_ptr<AppState> state, Request& request) {
  auto caller = extract_caller(request);
  if (!caller) co_return std::move(caller.error());
  auto asked = co_await read_json_record<protocol::NewFolder>(request);
  if (!asked) co_return std::move(asked.error());
  if (!is_folder_name(asked->folder)) co_return plain_text(400, not_folder_name(asked->folder));
  if (asked->name && !is_own_folder_name(*asked->name)) co_return plain_text(400, not_own_folder_name());
  std::function<Result<Response>()> job = [state, user = std::move(*caller), asked = std::move(*asked)]() {
    // own views the string inside the lambda's own copy of asked. That copy outlives the
    // synchronous call to post_folders_job.
    std::optional<std::string_view> own;
    if (asked.name) own = *asked.name;
    return post_folders_job(*state, asked.folder, user, own);
  };
  co_return co_await answer_job(state, std::move(job));
}

// Prepared carries either a refusal, as std::unexpected, or an Action to run later. Every check
// that can fail before the store is reached fails here.
Task<Prepared> put_name(std::shared_ptr<AppState> state, Request& request) {
  auto caller = extract_caller(request);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto asked = co_await read_json_record<protocol::FolderName>(request);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  if (!is_own_folder_name(asked->name)) co_return std::unexpected(plain_text(400, not_own_folder_name()));
  // folder is the name the folder-access layer resolved for the request, not necessarily the name
  // written in the path.
  std::function<Result<Response>()> job = [state, folder = view->folder, user = std::move(*caller),
                                           asked = std::move(*asked)]() {
    // if_none is passed on as given: the store decides whether an earlier own name stays.
    return put_name_job(*state, folder, user, asked.name, asked.if_none);
  };
  // The Action copies the job into each answer_job it starts, so the Action can outlive this
  // coroutine.
  co_return Action([state, job]() { return answer_job(state, job); });
}

// There is no body to read. Clearing a name that was never set is still a 204 from the job.
Task<Prepared> delete_name(std::shared_ptr<AppState> state, Request& request) {
  auto caller = extract_caller(request);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  std::function<Result<Response>()> job = [state, folder = view->folder, user = std::move(*caller)]() {
    return delete_name_job(*state, folder, user);
  };
  co_return Action([state, job]() { return answer_job(state, job); });
}

// The path's folder is checked before the caller here, the reverse of put_name and delete_name.
Task<Prepared> post_rename(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto caller = extract_caller(request);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  const std::string* ns = request.param("ns");
  // asked prefers asked_as, then the "ns" path parameter, then the resolved folder. For example, a
  // request through the former name "docs" of folder "papers" gives folder "papers" and asked
  // "docs". asked is used only in the 404 text of rename_job.
  RenameAsker asker{
      .folder = view->folder,
      .asked = request.ext.asked_as ? request.ext.asked_as->name : ns != nullptr ? *ns : view->folder,
      .user = std::move(*caller),
  };
  auto asked = co_await read_json_record<protocol::FolderRename>(request);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  // The route's frame refuses a caller below manage before this runs, so
  // that a non-manager learns nothing about the name rule.
  co_return Action([state, asker = std::move(asker), name = std::move(asked->folder)]() {
    return answer_rename(state, asker, name);
  });
}

// Worked example. The map {A:B}, renamed B to C: the loop repoints A to C, the erase of C finds
// nothing, and B:C is added, giving {A:C, B:C}. Renamed again C to A: the loop gives {A:A, B:A},
// the erase drops A:A, and C:A is added, giving {B:A, C:A}.
void rename_in_former_names(FormerNames& names, std::string_view old_name, std::string_view new_name) {
  for (auto& [former, current] : names) {
    if (current == old_name) current = std::string(new_name);
  }
  // This must come after the loop. The loop can have made the entry new_name point at itself, when
  // the folder takes back a former name, and the erase removes that entry.
  names.erase(std::string(new_name));
  names.insert_or_assign(std::string(old_name), std::string(new_name));
}

// Runs me_read on the writer's store while holding the store mutex, rather than on a read
// connection as get_me does.
Result<Response> me_job(AppState& state, std::string_view user) {
  return state.repo->with_store([&](store::Store& store) { return me_read(store, user); });
}

// Folders come out in the order folders_of returns them. Each row's strings are moved into the
// reply, since the rows are not used again.
Result<Response> me_read(store::Store& store, std::string_view user) {
  auto rows = store.folders_of(user);
  if (!rows) return fail(std::move(rows.error()));
  protocol::Me me;
  me.user = std::string(user);
  me.folders.reserve(rows->size());
  for (store::FolderAccess& row : *rows) {
    me.folders.push_back(protocol::FolderAccess{
        .folder = std::move(row.folder),
        .access = row.access,
        .name = std::move(row.name),
    });
  }
  // A folder with no own name has no "name" key in the JSON, as the tests' bodies show.
  return json_reply(200, json_of(me));
}

// AppState::naming is held for the whole job, while the store mutex is taken separately for the
// check and for the create. No other create or rename can take the name between the two. Four
// concurrent creates of one name thus give one 201 and three 409.
Result<Response> post_folders_job(AppState& state, std::string_view folder, std::string_view user,
                                  std::optional<std::string_view> own_name) {
  std::lock_guard naming(state.naming);
  {
    auto current = state.repo->with_store([&](store::Store& store) { return store.current_folder_name(folder); });
    if (!current) return fail(std::move(current.error()));
    // A set optional means the name reaches a folder now, either as its current name or as a
    // former one.
    if (*current) return plain_text(409, name_taken(folder));
  }
  if (auto st = state.repo->with_store([&](store::Store& store) { return store.create_folder(folder, user, own_name); });
      !st)
    return fail(std::move(st.error()));
  // The creator always manages the new folder. name stays empty unless an own name was given, so
  // the reply omits it.
  protocol::FolderAccess made{.folder = std::string(folder), .access = protocol::Access::kManage, .name = {}};
  if (own_name) made.name = std::string(*own_name);
  return json_reply(201, json_of(made));
}

Result<Response> put_name_job(AppState& state, std::string_view folder, std::string_view user,
                              std::string_view name, bool if_none) {
  auto in_force =
      state.repo->with_store([&](store::Store& store) { return store.set_folder_name(folder, user, name, if_none); });
  if (!in_force) return fail(std::move(in_force.error()));
  // The reply carries the name in force after the call. With if_none and an earlier name, that
  // earlier name comes back; with no name in force, it is an empty string. if_none is always false
  // in the reply.
  protocol::FolderName reply{.name = in_force->value_or(std::string()), .if_none = false};
  return json_reply(200, json_of(reply));
}

Result<Response> delete_name_job(AppState& state, std::string_view folder, std::string_view user) {
  auto in_force = state.repo->with_store(
      [&](store::Store& store) { return store.set_folder_name(folder, user, std::nullopt, false); });
  if (!in_force) return fail(std::move(in_force.error()));
  return empty_reply(204);
}

Result<Response> rename_job(AppState& state, std::string_view new_name, const RenameAsker& asker) {
  std::lock_guard naming(state.naming);
  // The folder's name was looked up before this job held the naming mutex:
  // a rename that ran in between has moved it on. Looked up again, it is
  // the folder as a request arriving now would find it.
  std::string folder;
  {
    // asker.folder may be a name another rename has since moved on. The lookup maps it to the
    // folder's current name, or to nothing.
    auto current =
        state.repo->with_store([&](store::Store& store) { return store.current_folder_name(asker.folder); });
    if (!current) return fail(std::move(current.error()));
    // The text names what the request asked for and who asked, e.g. "no folder ghost for user
    // ann".
    if (!*current) return plain_text(404, no_folder_for(asker.asked, asker.user));
    folder = std::move(**current);
  }
  // Asking for the current name again is answered 200 without touching the store or the map, and
  // without calling any observer.
  if (new_name == folder) return json_reply(200, json_of(protocol::FolderRename{std::string(new_name)}));
  {
    // Example: folder "letters", once called "papers", renamed back to "papers". The lookup of
    // "papers" gives "letters", which equals folder, so the rename goes on; any other answer is a
    // 409.
    auto current = state.repo->with_store([&](store::Store& store) { return store.current_folder_name(new_name); });
    if (!current) return fail(std::move(current.error()));
    // This folder's own former name is taken back; any other folder's
    // name, current or former, is not to be had.
    if (*current && **current != folder) return plain_text(409, name_taken(new_name));
  }
  auto report = state.repo->rename_folder(folder, new_name);
  if (!report) return fail(std::move(report.error()));
  {
    // The lock is exclusive: observers and other readers hold former_names_lock shared while they
    // read the map.
    std::unique_lock lock(state.former_names_lock);
    // The map changes only after the store rename succeeds, so a failed rename leaves both as they
    // were.
    rename_in_former_names(state.former_names, folder, new_name);
  }
  // Observers run in the order they were registered, still under AppState::naming. They get the
  // folder's name of now, not asker.folder, and by then the store and the map have both moved.
  for (const RenameObserver& observe : state.rename_observers) observe(state, folder, new_name);
  return json_reply(200, json_of(protocol::FolderRename{std::string(new_name)}));
}

}  // namespace tolvo::server
