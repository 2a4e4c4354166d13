/*
 * Joins the web to server start-up through StartHooks. The start steps are pushed in order: make
 * the web state, load the session, then open the upload registry under the data directory. Two
 * background coroutines are spawned detached on the io_context. Two rename observers move uploads
 * and the deleted index to a folder's new name. add_web_routes splits the web's routes between the
 * open and signed-in sets.
 */
#include "web/web_hooks.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "web/deleted_task.h"
#include "web/session_api.h"
#include "web/upload_sweep.h"
#include "web/uploads.h"
#include "web/web_routes.h"
#include "web/web_state.h"

namespace tolvo::web {

void add_web_hooks(server::StartHooks& hooks) {
  // First, so that every later step finds the web state to fill.
  hooks.start_steps.push_back([](server::AppState& state, const std::filesystem::path&) -> Status {
    set_web_state(state, std::make_shared<WebState>());
    return {};
  });
  // Runs before the upload step, so a session key that cannot be made stops start-up before the
  // uploads directory exists.
  hooks.start_steps.push_back(load_session);
  hooks.session_verifier = verify_session_cookie;
  hooks.start_steps.push_back([](server::AppState& state, const std::filesystem::path& data) -> Status {
    // Opened under the data directory; the tests expect web/uploads inside it.
    auto uploads = UploadRegistry::open(data, state.clock);
    if (!uploads) return fail(std::move(uploads.error()));
    web_state(state).uploads = std::move(*uploads);
    return {};
  });
  hooks.background_tasks.push_back([](std::shared_ptr<server::AppState> state, boost::asio::io_context& io) {
    // The shared_ptr moved into the task keeps the state alive while the task runs. Because the
    // spawn is detached, how the task ends is not reported.
    boost::asio::co_spawn(io, upload_sweep_task(std::move(state)), boost::asio::detached);
  });
  hooks.rename_observers.push_back([](server::AppState& state, std::string_view old_name, std::string_view new_name) {
    // A test may put in a web state of its own, without uploads.
    if (const auto& uploads = web_state(state).uploads) uploads->rename_folder(old_name, new_name);
  });
  hooks.background_tasks.push_back([](std::shared_ptr<server::AppState> state, boost::asio::io_context& io) {
    boost::asio::co_spawn(io, deleted_index_task(std::move(state)), boost::asio::detached);
  });
  // The index, failed or not, follows its folder to the new name.
  hooks.rename_observers.push_back([](server::AppState& state, std::string_view old_name, std::string_view new_name) {
    web_state(state).deleted->rename(old_name, new_name);
  });
}

void add_web_routes(std::shared_ptr<server::AppState> state, server::AppRoutes& routes) {
  add_session_routes(state, routes);
  add_manage_routes(state, routes.signed_in);
  add_web_v1_routes(state, routes.signed_in);
  add_web_root_routes(state, routes.open);
}

}  // namespace tolvo::web
