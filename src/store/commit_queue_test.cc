#include "store/commit_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::store {
namespace {

using namespace std::chrono_literals;

// A writer that answers each commit with its own time as the seq and keeps
// the groups it was given (as the times of their commits).
class Recorder {
 public:
  CommitQueue::Writer writer() {
    return [this](std::span<const GroupedCommit> group) -> Result<std::vector<Result<CommitOutcome>>> {
      if (writing_.exchange(true)) ADD_FAILURE() << "two groups written at once";
      std::vector<int64_t> times;
      std::vector<Result<CommitOutcome>> outcomes;
      for (const GroupedCommit& c : group) {
        times.push_back(c.time);
        outcomes.push_back(Committed{static_cast<uint64_t>(c.time), false});
      }
      bool first;
      {
        std::lock_guard lock(mu_);
        groups_.push_back(times);
        first = groups_.size() == 1;
      }
      if (hold_first_ && first) release_.wait();
      writing_ = false;
      if (fail_) return fail("disk I/O error");
      return outcomes;
    };
  }

  std::vector<std::vector<int64_t>> groups() {
    std::lock_guard lock(mu_);
    return groups_;
  }

  bool hold_first_ = false;
  bool fail_ = false;
  std::latch release_{1};

 private:
  std::atomic<bool> writing_ = false;
  std::mutex mu_;
  std::vector<std::vector<int64_t>> groups_;
};

CommitRequest request(size_t ops) {
  CommitRequest r;
  r.ops.resize(ops, protocol::Op{protocol::OpNote{}});
  return r;
}

// Waits until n commits are in the queue; the test fails by its own
// timeout if they never come.
void await_queued(CommitQueue& queue, size_t n) {
  while (queue.queued() != n) std::this_thread::sleep_for(1ms);
}

// A submitted commit's outcome: how many times it came and on which thread.
struct Answer {
  int calls = 0;
  std::thread::id on;
  uint64_t seq = 0;
};
CommitQueue::Done answer_into(Answer& a) {
  return [&a](Result<CommitOutcome> o) {
    ++a.calls;
    a.on = std::this_thread::get_id();
    if (o) a.seq = std::get<Committed>(*o).seq;
  };
}

// Commits that come while a group is being written wait, then go together
// in the next group, each with its own outcome; a group stops before the
// commit that would take it past its bound of operations, unless it is the
// first.
TEST(CommitQueueTest, CommitsThatWaitGoTogether) {
  Recorder rec;
  rec.hold_first_ = true;
  CommitQueue queue(rec.writer(), 10);
  const CommitRequest small = request(3), large = request(11);
  std::vector<std::thread> threads;
  std::vector<Result<CommitOutcome>> outcomes(7, fail("not answered"));
  auto start = [&](int i, const CommitRequest* r) {
    threads.emplace_back([&, i, r] { outcomes[i] = queue.commit({"f", r, i, std::nullopt}); });
  };
  start(0, &small);
  await_queued(queue, 1);
  // One at a time, so that the queue's order is known.
  for (int i = 1; i <= 3; ++i) {
    start(i, &small);
    await_queued(queue, i + 1);
  }
  start(4, &large);
  await_queued(queue, 5);
  start(5, &small);
  await_queued(queue, 6);
  rec.release_.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec.groups(), (std::vector<std::vector<int64_t>>{{0}, {1, 2, 3}, {4}, {5}}));
  for (int i = 0; i <= 5; ++i) {
    ASSERT_TRUE(outcomes[i]) << i;
    EXPECT_EQ(std::get<Committed>(*outcomes[i]).seq, static_cast<uint64_t>(i));
  }
  EXPECT_EQ(queue.queued(), 0u);
}

// A commit that finds a group being written is only queued: submit returns
// at once, and the thread writing goes on with the next group and hands
// each member its outcome, once, before it is done.
TEST(CommitQueueTest, TheWritingThreadWritesTheGroupsQueuedBehindIt) {
  Recorder rec;
  rec.hold_first_ = true;
  CommitQueue queue(rec.writer());
  const CommitRequest r = request(1);
  std::thread::id writer;
  std::thread first([&] {
    writer = std::this_thread::get_id();
    auto o = queue.commit({"f", &r, 0, std::nullopt});
    ASSERT_TRUE(o);
    EXPECT_EQ(std::get<Committed>(*o).seq, 0u);
  });
  await_queued(queue, 1);
  std::vector<Answer> answers(4);
  for (int i = 1; i <= 3; ++i) {
    queue.submit({"f", &r, i, std::nullopt}, answer_into(answers[i]));
    EXPECT_EQ(queue.queued(), static_cast<size_t>(i + 1));
  }
  rec.release_.count_down();
  first.join();
  EXPECT_EQ(rec.groups(), (std::vector<std::vector<int64_t>>{{0}, {1, 2, 3}}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(answers[i].calls, 1) << i;
    EXPECT_EQ(answers[i].on, writer) << i;
    EXPECT_EQ(answers[i].seq, static_cast<uint64_t>(i)) << i;
  }
  EXPECT_EQ(queue.queued(), 0u);
}

// After a group, the writer waits for the commits in play (those queued
// and those just answered) to fill the next one; the commit that fills it
// writes it on its own thread, and the waiting writer leaves. When the
// wait runs out, what came is written.
TEST(CommitQueueTest, TheNextGroupWaitsToFill) {
  for (bool fills : {true, false}) {
    SCOPED_TRACE(fills ? "filled" : "ran out");
    Recorder rec;
    rec.hold_first_ = true;
    // Filled: a wait that never runs out before the test's own timeout.
    CommitQueue queue(rec.writer(), CommitQueue::kMaxGroupOps,
                      fills ? std::chrono::microseconds(std::chrono::hours(1)) : 1000us);
    const CommitRequest r = request(1);
    std::vector<Answer> answers(3);
    std::thread writer([&] { queue.submit({"f", &r, 0, std::nullopt}, answer_into(answers[0])); });
    await_queued(queue, 1);
    queue.submit({"f", &r, 1, std::nullopt}, answer_into(answers[1]));
    rec.release_.count_down();
    if (fills) {
      while (queue.filling_to() != 2) std::this_thread::sleep_for(1ms);
      // Waiting, so that this thread's writing does not wait to fill.
      auto o = queue.commit({"f", &r, 2, std::nullopt});
      answer_into(answers[2])(std::move(o));
      EXPECT_EQ(answers[1].on, std::this_thread::get_id());
      writer.join();
      EXPECT_EQ(rec.groups(), (std::vector<std::vector<int64_t>>{{0}, {1, 2}}));
    } else {
      writer.join();
      EXPECT_EQ(rec.groups(), (std::vector<std::vector<int64_t>>{{0}, {1}}));
    }
    for (size_t i = 0; i < (fills ? 3u : 2u); ++i) {
      EXPECT_EQ(answers[i].calls, 1) << i;
      EXPECT_EQ(answers[i].seq, i) << i;
    }
    EXPECT_EQ(queue.queued(), 0u);
    EXPECT_EQ(queue.filling_to(), 0u);
  }
}

TEST(CommitQueueTest, AFailedGroupFailsEveryMember) {
  Recorder rec;
  rec.hold_first_ = true;
  CommitQueue queue(rec.writer());
  const CommitRequest r = request(1);
  std::vector<std::thread> threads;
  std::vector<Result<CommitOutcome>> outcomes(4, Committed{});
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = queue.commit({"f", &r, i, std::nullopt}); });
    await_queued(queue, i + 1);
  }
  rec.fail_ = true;
  rec.release_.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec.groups().size(), 2u);
  for (const auto& o : outcomes) {
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().fmt(), "disk I/O error");
  }
}

// Many threads at once: every commit is written exactly once, no two groups
// at the same time, and each thread gets its own outcome.
TEST(CommitQueueTest, ManyThreads) {
  Recorder rec;
  CommitQueue queue(rec.writer());
  constexpr int kThreads = 16, kEach = 100;
  const CommitRequest r = request(1);
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int64_t id = t * kEach + i;
        auto o = queue.commit({"f", &r, id, std::nullopt});
        if (!o || std::get<Committed>(*o).seq != static_cast<uint64_t>(id)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  std::vector<int> seen(kThreads * kEach);
  for (const auto& g : rec.groups()) {
    for (int64_t id : g) ++seen[id];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kEach);
}

}  // namespace
}  // namespace tolvo::store
