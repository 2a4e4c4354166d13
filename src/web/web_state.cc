/*
 * Stores the web state as a shared pointer in the server state's type-erased web slot, and reads
 * it back, ending the process when none is there.
 */
#include "web/web_state.h"

#include <any>
#include <utility>

#include "util/error.h"

namespace tolvo::web {

WebState& web_state(const server::AppState& state) {
  // The pointer form of any_cast gives null, not an exception, when the slot is empty or holds a
  // different type.
  const auto* web = std::any_cast<std::shared_ptr<WebState>>(&state.web);
  if (web == nullptr || *web == nullptr) fatal("the server state carries no web state");
  return **web;
}

void set_web_state(server::AppState& state, std::shared_ptr<WebState> web) { state.web = std::move(web); }

}  // namespace tolvo::web
