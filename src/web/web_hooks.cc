#include "web/web_hooks.h"

namespace tolvo::web {

void add_web_hooks(server::StartHooks&) {}

}  // namespace tolvo::web
