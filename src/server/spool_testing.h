// For tests: an HTTP server whose routes see a spool (spool.h) in a scratch
// directory and a blocking pool, as the pipeline's first layer gives them,
// run on one thread.
#ifndef TOLVO_SERVER_SPOOL_TESTING_H_
#define TOLVO_SERVER_SPOOL_TESTING_H_

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/blocking_pool.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/spool.h"
#include "util/eventually_testing.h"

namespace tolvo::server::testing {

// The entries of dir but "." and "..".
inline size_t entries_in(const std::string& dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

class SpoolServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvo_spool_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto spool = Spool::open(dir_ + "/spool");
    ASSERT_TRUE(spool.has_value()) << spool.error().fmt();
    spool_ = std::move(*spool);
    pool_ = std::make_shared<BlockingPool>();
  }

  // Routes are added to router_ before; every request is given the spool
  // and the pool.
  void start() {
    SocketAddress any = SocketAddress::parse("127.0.0.1:0").value();
    auto app = [this](Request& r) {
      r.spool = spool_.get();
      r.decode_pool = pool_.get();
      return router_.handle(r);
    };
    auto server = HttpServer::bind(io_, any, app);
    ASSERT_TRUE(server.has_value()) << server.error().fmt();
    server_ = std::move(*server);
    port_ = server_->local_address().value().port;
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    Spool::write_fault() = 0;
    Spool::send_fault() = 0;
    if (server_) {
      server_->shutdown();
      server_->wait_drained();
    }
    busy_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    if (pool_) pool_->shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Nothing left in the spool: no file open, no byte written or reserved,
  // and no entry in its directory.
  void expect_spool_empty() {
    EXPECT_TRUE(tolvo::testing::eventually([&] { return spool_->files() == 0; })) << spool_->files() << " files open";
    EXPECT_EQ(spool_->bytes(), 0u);
    EXPECT_EQ(spool_->reserved(), 0u);
    EXPECT_EQ(entries_in(dir_ + "/spool"), 0u);
  }

  std::string dir_;
  std::shared_ptr<Spool> spool_;
  std::shared_ptr<BlockingPool> pool_;
  Router router_;
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy_{
      boost::asio::make_work_guard(io_)};
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace tolvo::server::testing

#endif  // TOLVO_SERVER_SPOOL_TESTING_H_
