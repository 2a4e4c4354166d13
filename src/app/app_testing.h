// The application as `serve` builds it, served in-process on 127.0.0.1:0
// over a temporary data directory, for tests that speak HTTP to it (tests
// of the server's routes and of the web's). Header-only, so that it stays
// out of the libraries.
#ifndef TOLVO_APP_APP_TESTING_H_
#define TOLVO_APP_APP_TESTING_H_

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/build_router.h"
#include "app/start_hooks.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "server/readers.h"
#include "server/serve.h"
#include "server/test_client.h"
#include "store/repo.h"
#include "util/socket_address.h"

namespace tolvo::server::testing {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Builds the state as serve does over a fresh data directory (the store,
  // the former names, then everything app::start_hooks() registers: the
  // web's start steps, rename observers and session verifier), lets adjust
  // change it before anything runs (a FakeClock, a web state or a
  // registration of the test's own), then serves build_router's application
  // on `threads` io_contexts, each run by a thread of its own through
  // run_reading, as serve does, with the background tasks started on the
  // first (none without background, for a test that must know every read
  // of the store). A test fixture that needs adjust calls this from its own
  // SetUp instead of AppTest::SetUp.
  void start(const std::function<void(AppState&)>& adjust = {}, unsigned threads = 4,
             bool background = true) {
    char tmpl[] = "/tmp/tolvo-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    StartHooks hooks = app::start_hooks();
    std::ostringstream warnings;  // the warning that there are no users yet
    auto state = build_state(dir_, hooks, warnings);
    ASSERT_TRUE(state.has_value()) << state.error().fmt();
    state_ = std::move(*state);
    if (adjust) adjust(*state_);
    for (unsigned i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      busy_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
    std::vector<boost::asio::io_context*> ios;
    for (auto& c : contexts_) ios.push_back(c.get());
    if (background) {
      for (const BackgroundTask& task : hooks.background_tasks) task(state_, *ios.front());
    }
    auto address = SocketAddress::parse("127.0.0.1:0");
    auto http = HttpServer::bind(ios, *address, app::build_router(state_));
    ASSERT_TRUE(http.has_value()) << http.error().fmt();
    http_ = std::move(*http);
    port_ = http_->local_address()->port;
    for (auto* io : ios) runners_.emplace_back([io] { run_reading(*io); });
    http_->start();
  }

  void TearDown() override {
    stop();
    // The engine's listener belongs to the first context: it goes first.
    // The background tasks' coroutines, and their shares of the state, go
    // with their contexts.
    http_.reset();
    contexts_.clear();
    state_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // As serve does on SIGTERM.
  void stop() {
    if (stopped_ || !http_) return;
    stopped_ = true;
    state_->stopping.send(true);
    http_->shutdown();
    http_->wait_drained();
    busy_.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : runners_) t.join();
    state_->blocking->shutdown();
  }

  store::Repo& repo() { return *state_->repo; }

  // A user with one token, whose text is returned.
  std::string add_user(const std::string& name) {
    EXPECT_TRUE(repo().add_user(name));
    std::string token = "token-of-" + name;
    EXPECT_TRUE(repo().add_token(name, token, "test"));
    return token;
  }

  // One request on a connection of its own; headers as "name: value"
  // lines; a body adds its Content-Length.
  std::optional<RawResponse> send(const std::string& method, const std::string& target,
                                  std::vector<std::string> headers = {},
                                  std::optional<std::string> body = std::nullopt) {
    TestClient client(port_, read_timeout_s_);
    if (!client.connected()) return std::nullopt;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    req += "\r\n";
    if (body) req += *body;
    if (!client.send(req)) return std::nullopt;
    return client.read_response(method == "HEAD");
  }

  // The same with a bearer token and, for a body, the JSON content type.
  std::optional<RawResponse> call(const std::string& token, const std::string& method,
                                  const std::string& target,
                                  std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> headers = {"Authorization: Bearer " + token};
    if (body) headers.push_back("Content-Type: application/json");
    return send(method, target, std::move(headers), std::move(body));
  }

  std::filesystem::path dir_;
  std::shared_ptr<AppState> state_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy_;
  std::unique_ptr<HttpServer> http_;
  std::vector<std::thread> runners_;
  uint16_t port_ = 0;
  // How long send() waits for a reply before it gives up.
  int read_timeout_s_ = 10;
  bool stopped_ = false;
};

}  // namespace tolvo::server::testing

#endif  // TOLVO_APP_APP_TESTING_H_
