/*
 * Starts one upload, ages it past its lifetime on the fake clock, runs the sweep task every
 * millisecond on its own thread until both the record and the part file are gone, then stops the
 * task and waits for it.
 */
#include "web/upload_sweep.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/blocking_pool.h"
#include "store/test_util.h"
#include "util/eventually_testing.h"
#include "web/uploads.h"
#include "web/web_state.h"

namespace tolvo::web {
namespace {

using namespace std::chrono_literals;

TEST(UploadSweepTest, SweepsUntilTheServerStops) {
  store::testing::TempDir dir;
  FakeClock clock;
  FakeRandom random;
  auto state = std::make_shared<server::AppState>();
  set_web_state(*state, std::make_shared<WebState>());
  state->blocking = std::make_shared<server::BlockingPool>();
  web_state(*state).uploads = UploadRegistry::open(dir.path(), &clock, &random).value();
  const server::View view{"docs", "ann", {}, protocol::Access::kWrite, server::ViewVia::folder()};
  const std::string id =
      web_state(*state).uploads->start(view, UploadPlan{{}, protocol::Name::make("a").value(), 1, std::nullopt, std::nullopt})
          .value();
  // upload_expired compares with a strict `>`, so exactly kReceivingLifetime of idleness would not
  // expire it.
  clock.advance(kReceivingLifetime + 1ns);

  boost::asio::io_context io;
  std::promise<void> ended;
  // The completion handler lets the test wait until the coroutine has returned.
  boost::asio::co_spawn(io, upload_sweep_task(state, 1ms), [&](std::exception_ptr) { ended.set_value(); });
  std::thread runner([&] { io.run(); });
  // Not a measure of speed: the test only waits for the sweep to happen.
  // The part file goes on the pool after the upload has left the registry.
  const std::string part = web_state(*state).uploads->dir() + "/" + id;
  tolvo::testing::eventually(
      [&] { return !web_state(*state).uploads->get(id, view) && !std::filesystem::exists(part); });
  EXPECT_EQ(web_state(*state).uploads->get(id, view), nullptr);
  EXPECT_FALSE(std::filesystem::exists(part));

  // Wakes the task's waiter so it returns at its next check.
  state->stopping.send(true);
  ended.get_future().wait();
  runner.join();
  // Shut down only after the task has ended, so no sweep is still on the pool.
  state->blocking->shutdown();
}

}  // namespace
}  // namespace tolvo::web
