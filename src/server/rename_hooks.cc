/*
 * Both hooks have empty bodies: a rename moves nothing through them.
 */
#include "server/rename_hooks.h"

namespace tolvo::server {

void rename_deleted_index(AppState&, std::string_view, std::string_view) {}

void rename_uploads(AppState&, std::string_view, std::string_view) {}

}  // namespace tolvo::server
