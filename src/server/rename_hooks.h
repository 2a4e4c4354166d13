// What a folder rename moves besides the store and the former-name map: the
// per-folder state that other parts of the server keep in memory under the
// folder's name. rename_job calls these in this order, one after another,
// holding AppState::naming and no other lock; each takes its own locks.
#ifndef TOLVO_SERVER_RENAME_HOOKS_H_
#define TOLVO_SERVER_RENAME_HOOKS_H_

#include <string_view>

#include "server/app_state.h"

namespace tolvo::server {

// Moves the folder's index of deleted entries from old_name to new_name.
// Nothing to move while the server keeps no such index.
void rename_deleted_index(AppState& state, std::string_view old_name, std::string_view new_name);

// Points every upload in progress into the folder at new_name. Nothing to
// move while the server keeps no uploads.
void rename_uploads(AppState& state, std::string_view old_name, std::string_view new_name);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_RENAME_HOOKS_H_
