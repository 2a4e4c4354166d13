// `serve`: start-up checks, the shared state, binding, serving until SIGINT
// or SIGTERM, and the drain after it.
#ifndef TOLVO_SERVER_SERVE_H_
#define TOLVO_SERVER_SERVE_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/socket_address.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "server/router.h"
#include "util/error.h"

namespace boost::asio {
class io_context;
}

namespace tolvo::server {

struct ServeOptions {
  std::filesystem::path data;
  SocketAddress listen;
  bool behind_tls_proxy = false;
  std::optional<std::string> link_url;
  HttpOptions http;
  // Threads running the connections; 0 means one per CPU.
  unsigned threads = 0;
};

// A start-up step registered by the app (the web's session key, its uploads
// directory): run once, in the order registered, after the store is open
// and its users counted, before any background task starts or the listener
// is bound. A failure ends start-up with that error unchanged.
using StartStep = std::function<Status(AppState& state, const std::filesystem::path& data)>;

// A background task (the upload sweep, the deleted-items index task):
// spawned on io once every start step has run, before binding; never
// awaited. It ends when io stops.
using BackgroundTask = std::function<void(std::shared_ptr<AppState> state, boost::asio::io_context& io)>;

// What serve runs at start-up, filled by the app. An empty function is
// skipped.
struct StartHooks {
  // Opens the data directory into state.repo.
  std::function<Status(AppState& state, const std::filesystem::path& data)> open_repo;
  // The former folder names: former name to current name.
  std::function<Result<FormerNames>(AppState& state)> load_former_names;
  // Whether the store holds any user (one store call).
  std::function<Result<bool>(AppState& state)> has_users;
  // Copied into the state before the start steps run.
  std::vector<RenameObserver> rename_observers;
  SessionVerifier session_verifier;
  std::vector<StartStep> start_steps;
  std::vector<BackgroundTask> background_tasks;
  // The HTTP application. Without it every request gets 404.
  std::function<Handler(std::shared_ptr<AppState> state)> build_router;
};

// The state as serve builds it once the options are checked: the store
// opened, the former names loaded, the warning on err when there are no
// users, the registrations of hooks copied in, the start steps run in
// order, and the blocking pool made. The first failure is returned
// unchanged.
Result<std::shared_ptr<AppState>> build_state(const std::filesystem::path& data, const StartHooks& hooks,
                                              std::ostream& err);

// Runs the server: checks the options and the data directory, builds the
// state, binds, writes "listening on {address}" to out, serves until SIGINT
// or SIGTERM and drains: no new connections, idle ones closed, requests in
// progress finished. Then the running blocking jobs finish, queued ones fail,
// and the state is released. Warnings go to err.
Status serve(const ServeOptions& options, const StartHooks& hooks, std::ostream& out,
             std::ostream& err);

// The --link-url value trimmed and without trailing '/', or the refusal that
// quotes the value as given.
Result<std::string> normalize_link_url(std::string_view text);

// Refuses a listen address beyond loopback unless behind_tls_proxy.
Status check_loopback(const SocketAddress& address, bool behind_tls_proxy);

// Requires meta.sqlite or token in the data directory.
Status check_data_dir(const std::filesystem::path& data);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_SERVE_H_
