/*
 * Tests the task that refreshes deleted-items indexes. The fixture gives the repo a blocking pool
 * and web state, spawns the task detached on its own io_context run by one thread, and reads a
 * folder's index seq. The test waits for the first refresh to index every folder, seeds an unlink,
 * and expects the index to catch up only after the commit counter moves.
 */
#include "web/deleted_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/blocking_pool.h"
#include "util/eventually_testing.h"
#include "web/deleted_api.h"
#include "web/deleted_index.h"
#include "web/deleted_index_testing.h"
#include "web/web_testing.h"
#include "web/web_state.h"

namespace tolvo::web {
namespace {

using protocol::Id;
namespace t = testing;

class DeletedTaskTest : public t::WebRepoTest {
 protected:
  void SetUp() override {
    t::WebRepoTest::SetUp();
    state_->blocking = std::make_shared<server::BlockingPool>();
    set_web_state(*state_, std::make_shared<WebState>());
  }
  // Order matters: stopping is sent first so the task returns, then dropping the guard lets
  // io_.run() end and the join return.
  void TearDown() override {
    state_->stopping.send(true);
    work_.reset();
    if (runner_.joinable()) runner_.join();
    state_->blocking->shutdown();
    t::WebRepoTest::TearDown();
  }

  void start() {
    boost::asio::co_spawn(io_, deleted_index_task(state_), boost::asio::detached);
    runner_ = std::thread([this] { io_.run(); });
  }

  // Zero while the folder has no index yet, so a wait for seq 1 keeps polling.
  uint64_t seq_of(const std::string& folder) {
    for (auto& [name, index] : deleted_indexes(*state_).entries()) {
      if (name == folder) return index->lock()->seq;
    }
    return 0;
  }

  boost::asio::io_context io_;
  // Keeps io_.run() from returning while the task waits on its waker with nothing queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
};

TEST_F(DeletedTaskTest, BuildsEveryIndexThenFollowsTheCommitCounter) {
  Made f = file(Id::zero(), "f");
  start();
  ASSERT_TRUE(tolvo::testing::eventually([&] { return seq_of("docs") == 1; }));
  EXPECT_EQ(deleted_indexes(*state_).entries().size(), 2u);  // docs and the first folder

  seed({t::unlink(f.object, t::at(Id::zero(), "f"))});
  // Not seen until the counter moves.
  state_->commits.send_modify([](uint64_t& n) { ++n; });
  ASSERT_TRUE(tolvo::testing::eventually([&] { return seq_of("docs") == 2; }));
  EXPECT_TRUE(deleted_indexes(*state_).index_for("docs")->lock()->deleted.contains(f.object));
}

}  // namespace
}  // namespace tolvo::web
