// The sync application served in-process on 127.0.0.1:0 over a temporary
// data directory, for tests that speak HTTP to it. Header-only, so that it
// stays out of the library.
#ifndef TOLVO_SERVER_APP_TESTING_H_
#define TOLVO_SERVER_APP_TESTING_H_

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "util/socket_address.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "server/routes.h"
#include "server/test_client.h"
#include "store/repo.h"

namespace tolvo::server::testing {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvo-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto repo = store::Repo::open_or_create(dir_.string());
    ASSERT_TRUE(repo.has_value()) << repo.error().fmt();
    state_ = std::make_shared<AppState>();
    state_->repo = std::shared_ptr<store::Repo>(std::move(*repo));
    state_->blocking = std::make_shared<BlockingPool>();
    auto address = SocketAddress::parse("127.0.0.1:0");
    auto http = HttpServer::bind(io_, *address, sync_application(state_));
    ASSERT_TRUE(http.has_value()) << http.error().fmt();
    http_ = std::move(*http);
    port_ = http_->local_address()->port;
    http_->start();
    for (int i = 0; i < 4; ++i) runners_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    stop();
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // As serve does on SIGTERM.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    state_->stopping.send(true);
    http_->shutdown();
    http_->wait_drained();
    io_.stop();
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
    TestClient client(port_);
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
  boost::asio::io_context io_{4};
  std::unique_ptr<HttpServer> http_;
  std::vector<std::thread> runners_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace tolvo::server::testing

#endif  // TOLVO_SERVER_APP_TESTING_H_
