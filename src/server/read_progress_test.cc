#include "server/read_progress.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

using std::chrono::seconds;
constexpr uint64_t kRate = 8 * 1024;
constexpr auto kWindow = seconds(20);

// A steady reader is never stopped, however long it reads or however its
// notes fall; one that stopped, or takes a little now and then to keep its
// reply alive, is stopped a window after its last real progress, and
// stops_at names that moment; nobody is stopped within its first window.
TEST(ReadProgressTest, StoppedOnlyWhenItTookTooLittleOverTheWindow) {
  const auto t0 = ReadProgress::Clock::time_point() + seconds(1000);
  ReadProgress steady(t0), stopped(t0), trickle(t0), fresh(t0);
  for (int i = 1; i <= 600; ++i) {
    // 50 KiB a second, noted several times a second.
    for (int j = 1; j <= 4; ++j)
      steady.took(uint64_t(i - 1) * 51200 + uint64_t(j) * 12800, t0 + seconds(i - 1) + j * seconds(1) / 4);
    EXPECT_FALSE(steady.stopped(t0 + seconds(i), kWindow, kRate)) << i;
  }
  stopped.took(4 << 20, t0 + seconds(5));
  EXPECT_FALSE(stopped.stopped(t0 + seconds(24), kWindow, kRate));
  EXPECT_TRUE(stopped.stopped(t0 + seconds(26), kWindow, kRate));
  EXPECT_EQ(stopped.stops_at(kWindow, kRate), t0 + seconds(25));
  // 64 KiB every 20 s is less than 8 KiB a second.
  for (int i = 1; i <= 10; ++i) trickle.took(uint64_t(i) * 65536, t0 + seconds(20 * i));
  EXPECT_TRUE(trickle.stopped(t0 + seconds(201), kWindow, kRate));
  EXPECT_FALSE(fresh.stopped(t0 + seconds(19), kWindow, kRate));
  EXPECT_TRUE(fresh.stopped(t0 + seconds(20), kWindow, kRate));
  EXPECT_EQ(fresh.stops_at(kWindow, kRate), t0 + kWindow);
  EXPECT_TRUE(fresh.stopped(t0, ReadProgress::Clock::duration::zero(), kRate));
}

// Time the server kept the reader waiting for its next block is not held
// against it: a reader at 9.5 KiB/s whose next block came 8 s late reads on
// unjudged once the wait is noted, and would have been stopped without.
TEST(ReadProgressTest, TimeTheServerKeptTheReaderWaitingIsNotCounted) {
  const auto t0 = ReadProgress::Clock::time_point() + seconds(1000);
  constexpr uint64_t kPace = 9728;
  ReadProgress noted(t0), unnoted(t0);
  for (int i = 1; i <= 30; ++i) {
    noted.took(uint64_t(i) * kPace, t0 + seconds(i));
    unnoted.took(uint64_t(i) * kPace, t0 + seconds(i));
  }
  noted.waited(seconds(8));
  for (int i = 1; i <= 5; ++i) {
    noted.took(uint64_t(30 + i) * kPace, t0 + seconds(38 + i));
    unnoted.took(uint64_t(30 + i) * kPace, t0 + seconds(38 + i));
  }
  EXPECT_FALSE(noted.stopped(t0 + seconds(43), kWindow, kRate));
  EXPECT_TRUE(unnoted.stopped(t0 + seconds(43), kWindow, kRate));
  // Stopping for good after the wait is still seen, a window later.
  EXPECT_TRUE(noted.stopped(t0 + seconds(64), kWindow, kRate));
}

}  // namespace
}  // namespace tolvo::server
