#include "server/frame.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "store/repo.h"

namespace tolvo::server {
namespace {

class RunJobTest : public testing::AppTest {
 protected:
  // Runs body on an io_context of the test's own until it is done. The
  // context outlives the pool's shutdown in TearDown: a worker may still be
  // inside its post to the context when the coroutine has already finished.
  template <typename T>
  T run(Task<T> body) {
    io_.restart();
    auto done = boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
    io_.run();
    return done.get();
  }

  boost::asio::io_context io_;
};

// A job that takes the store runs on the writer, holding it for all its
// calls; one that takes nothing holds nothing, so it may take the store
// itself for a part of its work (it would wait for ever on a wrapper that
// held it).
TEST_F(RunJobTest, AJobTakingTheStoreGetsTheWriterAndOneTakingNothingHoldsNothing) {
  store::Store* writer = &**state_->repo->store();
  auto state = state_;
  auto body = [state, writer]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto held = [writer](store::Store& store) -> Result<std::string> {
      if (auto st = store.add_user("zoe", 0); !st) return fail(std::move(st.error()));
      return std::string(&store == writer ? "writer" : "elsewhere");
    };
    auto a = co_await run_job(state, std::move(held));
    out.push_back(a ? *a : a.error().fmt());
    auto free = [state]() -> Result<std::string> {
      auto users = state->repo->with_store([](store::Store& store) { return store.users(); });
      if (!users) return fail(std::move(users.error()));
      return std::to_string(users->size());
    };
    auto b = co_await run_job(state, std::move(free));
    out.push_back(b ? *b : b.error().fmt());
    co_return out;
  };
  EXPECT_EQ(run(body()), (std::vector<std::string>{"writer", "1"}));
}

// The reply form answers with the job's Response, or with internal_error's
// 500 and the chain when the job failed or threw.
TEST_F(RunJobTest, JobReplyAnswersWithTheResponseOrTheFailure) {
  auto state = state_;
  auto body = [state]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ok = [](store::Store&) -> Result<Response> { return plain_text(201, "made"); };
    auto failed = []() -> Result<Response> { return fail("no room"); };
    auto threw = []() -> Result<Response> { throw std::runtime_error("boom"); };
    Response a = co_await job_reply(state, ok);
    Response b = co_await job_reply(state, failed);
    Response c = co_await job_reply(state, threw);
    for (const Response* r : {&a, &b, &c}) out.push_back(std::to_string(r->status) + " " + r->body);
    co_return out;
  };
  EXPECT_EQ(run(body()), (std::vector<std::string>{"201 made", "500 no room", "500 a blocking job failed: boom"}));
}

}  // namespace
}  // namespace tolvo::server
