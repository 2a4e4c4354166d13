#include "server/socket_pace.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

using namespace std::chrono_literals;
using Clock = SocketPace::Clock;

constexpr uint64_t kMiB = 1 << 20;

// A reader whose end acknowledges what the test says it took.
struct Reader {
  std::shared_ptr<uint64_t> acked = std::make_shared<uint64_t>(0);
  std::unique_ptr<SocketPace> pace;
  Reader(SocketShare& share) : pace(std::make_unique<SocketPace>(share, [a = acked] { return *a; })) {}
};

// Among thousands of slow writers, a reader that takes its bytes as fast as
// they come gets the most a mark may be, and its blocks with it; readers at
// 10 KiB/s keep the least, the first bytes their receive buffers took at
// once included; one that cannot be read keeps the common mark.
TEST(SocketPaceTest, AFastReaderAmongManySlowWritersGetsTheMostAndTheSlowKeepTheirs) {
  SocketShare share(375 * kMiB);
  std::vector<SocketShare::Writer> crowd;
  for (int i = 0; i < 10000; ++i) crowd.push_back(share.writing());
  ASSERT_EQ(share.low_water(), SocketShare::kLeast);

  Reader fast(share);
  std::vector<Reader> slow;
  for (int i = 0; i < 50; ++i) slow.emplace_back(share);
  SocketPace blind(share, [] { return std::optional<uint64_t>(); });
  Clock::time_point now{};
  // The slow ones' buffers take their first 300 KiB at once.
  for (Reader& r : slow) *r.acked = 300 * 1024;
  for (int ms = 0; ms <= 1000; ms += 5) {
    now = Clock::time_point{} + std::chrono::milliseconds(ms);
    *fast.acked += 4 * kMiB / 4;  // 4 MiB each 20 ms: 200 MB/s
    for (Reader& r : slow) *r.acked += 10240 * 5 / 1000;
    const size_t mark = fast.pace->mark(now);
    if (ms >= 40) {
      EXPECT_EQ(mark, SocketShare::kMost) << ms << " ms";
    }
    for (Reader& r : slow) EXPECT_EQ(r.pace->mark(now), SocketShare::kLeast) << ms << " ms";
    EXPECT_EQ(blind.mark(now), SocketShare::kLeast);
  }
  EXPECT_TRUE(fast.pace->fast());
  EXPECT_EQ(share.fast_writers(), 1u);
  for (Reader& r : slow) EXPECT_FALSE(r.pace->fast());
}

// A fast reader that slows goes back to the common mark, and gives its part
// back; one that slows only a little keeps its mark; a connection between
// replies holds no part, and takes it again when the next reply comes within
// a window; one idle for longer is judged by what it took meanwhile.
TEST(SocketPaceTest, AReaderThatSlowsOrGoesIdleGivesItsPartBack) {
  SocketShare share(256 * kMiB);
  std::vector<SocketShare::Writer> writers;
  for (int i = 0; i < 2000; ++i) writers.push_back(share.writing());
  constexpr size_t kCommon = 64 * 1024;
  ASSERT_EQ(share.low_water(), kCommon);
  Reader r(share);
  Clock::time_point now{};
  const auto step = [&](Clock::duration d, uint64_t bytes) {
    now += d;
    *r.acked += bytes;
    return r.pace->mark(now);
  };
  EXPECT_EQ(step(0ms, 0), kCommon);
  EXPECT_EQ(step(20ms, 2 * kMiB), SocketShare::kMost);
  EXPECT_EQ(share.fast_writers(), 1u);
  // Half the fast rate: still fast.
  EXPECT_EQ(step(20ms, kMiB / 2), SocketShare::kMost);
  // A reply ends and the next comes within the window.
  r.pace->idle();
  EXPECT_EQ(share.fast_writers(), 0u);
  EXPECT_FALSE(r.pace->fast());
  EXPECT_EQ(step(1ms, 64 * 1024), SocketShare::kMost);
  EXPECT_EQ(share.fast_writers(), 1u);
  // A second's pause between replies: judged slow at the next reply.
  r.pace->idle();
  EXPECT_EQ(step(1s, 0), kCommon);
  EXPECT_EQ(share.fast_writers(), 0u);
  EXPECT_FALSE(r.pace->fast());
  // Fast again, then taking a tenth of the rate: back to the common mark.
  EXPECT_EQ(step(20ms, 2 * kMiB), SocketShare::kMost);
  EXPECT_EQ(step(20ms, kMiB / 10), kCommon);
  EXPECT_FALSE(r.pace->fast());
  EXPECT_EQ(share.fast_writers(), 0u);
  // Destroyed while fast: its part goes back.
  EXPECT_EQ(step(20ms, 2 * kMiB), SocketShare::kMost);
  EXPECT_EQ(share.fast_writers(), 1u);
  r.pace.reset();
  EXPECT_EQ(share.fast_writers(), 0u);
}

// Fast readers together hold at most their part of the budget; one that
// finds it full writes by the common mark until a part comes free. What
// they hold comes out of what the others share.
TEST(SocketPaceTest, FastReadersHoldAtMostTheirPartOfTheBudget) {
  // A part of 2 MiB: four fast readers.
  SocketShare share(8 * kMiB);
  std::vector<SocketShare::Writer> writers;
  for (int i = 0; i < 16; ++i) writers.push_back(share.writing());
  EXPECT_EQ(share.low_water(), SocketShare::kMost);
  std::vector<Reader> readers;
  for (int i = 0; i < 5; ++i) readers.emplace_back(share);
  Clock::time_point now{};
  for (Reader& r : readers) r.pace->mark(now);
  now += 20ms;
  std::vector<size_t> marks;
  for (Reader& r : readers) {
    *r.acked += 2 * kMiB;
    marks.push_back(r.pace->mark(now));
  }
  EXPECT_EQ(share.fast_writers(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(marks[i], SocketShare::kMost);
  // 8 MiB less 2 MiB held, between 16 writers.
  EXPECT_EQ(marks[4], SocketShare::kMost / 2);
  EXPECT_EQ(share.low_water(), SocketShare::kMost / 2);
  readers[0].pace->idle();
  EXPECT_EQ(readers[4].pace->mark(now), SocketShare::kMost);
  EXPECT_EQ(share.fast_writers(), 4u);
}

}  // namespace
}  // namespace tolvo::server
