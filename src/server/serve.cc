#include "server/serve.h"

#include <signal.h>
#include <sys/stat.h>

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "server/readers.h"
#include "server/spool.h"
#include "store/data_dir.h"

namespace tolvo::server {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool file_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Task<Response> nothing_here(Request&) { co_return plain_text(404, "no such endpoint"); }

}  // namespace

Result<std::string> normalize_link_url(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  auto refused = [&] {
    return fail(fmt::format(
        "--link-url {} is not an http:// or https:// address, such as https://files.example.org:8443",
        text));
  };
  std::string_view rest;
  if (t.starts_with("https://"))
    rest = t.substr(8);
  else if (t.starts_with("http://"))
    rest = t.substr(7);
  else
    return refused();
  if (rest.empty() || rest.front() == '/') return refused();
  if (t.find_first_of(" \"#<>?\\") != std::string_view::npos) return refused();
  return std::string(t);
}

Status check_loopback(const SocketAddress& address, bool behind_tls_proxy) {
  if (behind_tls_proxy) return {};
  bool loopback;
  if (address.family == SocketAddress::Family::kV4) {
    loopback = address.ip[0] == 127;
  } else {
    loopback = true;
    for (size_t i = 0; i < 15; ++i) loopback = loopback && address.ip[i] == 0;
    loopback = loopback && address.ip[15] == 1;
  }
  if (loopback) return {};
  return fail(fmt::format(
      "{} is beyond loopback and this server speaks plain HTTP: put a TLS proxy in front and pass "
      "--behind-tls-proxy",
      address.fmt()));
}

Status check_data_dir(const std::filesystem::path& data) {
  if (file_exists(data / "meta.sqlite") || file_exists(data / "token")) return {};
  return fail(fmt::format("{} holds no server: run `tolvo-server init` first", data.string()));
}

Result<std::shared_ptr<AppState>> build_state(const std::filesystem::path& data, const StartHooks& hooks,
                                              std::ostream& err) {
  auto state = std::make_shared<AppState>();
  if (hooks.open_repo)
    if (auto s = hooks.open_repo(*state, data); !s) return fail(std::move(s.error()));
  // Made once the store is open, so that no reader sees the database before
  // start-up has moved and compacted it.
  if (state->repo) state->readers = std::make_shared<Readers>(store::database_path(state->repo->data()));
  if (state->repo) {
    auto spool = Spool::open(store::data_path(state->repo->data(), Spool::kDirName));
    if (!spool) return fail(std::move(spool.error()));
    state->spool = std::move(*spool);
  }
  if (hooks.load_former_names) {
    auto names = hooks.load_former_names(*state);
    if (!names) return fail(std::move(names.error()));
    state->former_names = std::move(*names);
  }
  if (hooks.has_users) {
    auto any = hooks.has_users(*state);
    if (!any) return fail(std::move(any.error()));
    if (!*any) {
      err << "tolvo-server: there are no users, so every request is refused: add one with "
             "`tolvo-server user add`\n";
      err.flush();
    }
  }
  state->rename_observers = hooks.rename_observers;
  state->session_verifier = hooks.session_verifier;
  for (const StartStep& step : hooks.start_steps)
    if (auto s = step(*state, data); !s) return fail(std::move(s.error()));
  state->blocking = std::make_shared<BlockingPool>();
  return state;
}

Status serve(const ServeOptions& options, const StartHooks& hooks, std::ostream& out,
             std::ostream& err) {
  std::optional<std::string> link_url;
  if (options.link_url) {
    auto url = normalize_link_url(*options.link_url);
    if (!url) return fail(url.error());
    link_url = std::move(*url);
  }
  if (auto s = check_loopback(options.listen, options.behind_tls_proxy); !s) return s;
  if (auto s = check_data_dir(options.data); !s) return s;
  auto built = build_state(options.data, hooks, err);
  if (!built) return fail(std::move(built.error()));
  std::shared_ptr<AppState> state = std::move(*built);
  state->link_url = std::move(link_url);

  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  // One io_context per thread, each connection on one of them: a blocking
  // job's completion then wakes the one thread that owns its connection,
  // where a context shared by all threads would have its threads wake each
  // other for every completion. The first also runs the listener, the
  // signals and the background tasks. Declared after the state: destroying
  // them drops the coroutines still waiting (background tasks), and their
  // shares of the state, first.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::io_context*> ios;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    ios.push_back(contexts.back().get());
  }
  boost::asio::io_context& io = *ios.front();
  // A context with no connection yet has no work: keep its thread in run().
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy;
  for (auto* c : ios) busy.push_back(boost::asio::make_work_guard(*c));

  // Before binding, so that no signal is missed once "listening on" is out.
  boost::asio::signal_set signals(io);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) fatal("install SIGTERM handler");
  signals.add(SIGINT, ec);
  if (ec) fatal("install SIGINT handler");

  for (const BackgroundTask& task : hooks.background_tasks) task(state, io);

  Handler app = hooks.build_router ? hooks.build_router(state) : Handler(nothing_here);
  auto server = HttpServer::bind(ios, options.listen, std::move(app), options.http);
  if (!server) return fail(server.error());
  auto bound = (*server)->local_address();
  if (!bound) return fail(bound.error());
  out << "listening on " << bound->fmt() << "\n";
  out.flush();
  if (!out) return fail("write the listening line to standard output");

  HttpServer& http = **server;
  signals.async_wait([state, &http](const boost::system::error_code& e, int) {
    if (e) return;
    state->stopping.send(true);
    http.shutdown();
  });

  std::vector<std::thread> runners;
  std::optional<Error> no_runtime;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      runners.emplace_back([c = ios[i]] {
        try {
          run_reading(*c);
        } catch (const std::exception& e) {
          fatal(fmt::format("a task of the server failed: {}", e.what()));
        }
      });
    } catch (const std::system_error& e) {
      // No thread for the runtime: stop serving at once, as if signalled.
      no_runtime = Error::os(e.code().value());
      state->stopping.send(true);
      http.shutdown();
      break;
    }
  }
  if (runners.empty()) {
    signals.cancel(ec);
    return fail(std::move(*no_runtime));
  }
  // Only once every context has its thread: a connection handed to a
  // context nobody runs would never close, and the drain would never end.
  if (!no_runtime) http.start();
  http.wait_drained();
  signals.cancel(ec);
  busy.clear();
  for (auto* c : ios) c->stop();
  for (auto& t : runners) t.join();
  // Running jobs finish before the state (and the repository's lock) goes;
  // queued ones fail.
  state->blocking->shutdown();
  if (no_runtime) return fail(std::move(*no_runtime));
  return {};
}

}  // namespace tolvo::server
