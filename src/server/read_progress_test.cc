#include "server/read_progress.h"

#include <chrono>
#include <cstdint>
#include <optional>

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

// A reader at 9 KiB/s behind a kernel holding 256 KiB unsent: the socket
// takes a 208 KiB block only every 23 s or so, and in a window that falls
// between two, it took nothing handed over.
// Judged by what it acknowledged (read at every write and every look) it
// is never stopped; it stops a window after it last acknowledged more.
TEST(ReadProgressTest, AReaderIsJudgedByWhatItAcknowledged) {
  const auto t0 = ReadProgress::Clock::time_point() + seconds(1000);
  constexpr uint64_t kPace = 9216;
  constexpr uint64_t kBefore = 5'000'000;  // a reply before this one
  uint64_t acked = kBefore;
  int reads = 0;
  ReadProgress by_acks(t0, [&]() -> std::optional<uint64_t> {
    ++reads;
    return acked;
  });
  ReadProgress by_hands(t0);
  bool hands_stopped = false;
  uint64_t handed = 256 << 10;
  for (int tenth = 1; tenth <= 1200; ++tenth) {
    const auto now = t0 + tenth * seconds(1) / 10;
    acked = kBefore + uint64_t(tenth) * kPace / 10;
    // The socket takes a block once what it holds unacknowledged falls
    // under 256 KiB.
    if (handed - (acked - kBefore) < (256 << 10)) {
      handed += 208 << 10;
      by_acks.handed(handed, now);
      by_hands.handed(handed, now);
    }
    // The room looks ten times a second.
    EXPECT_FALSE(by_acks.stopped(now, kWindow, kRate)) << tenth;
    hands_stopped = hands_stopped || by_hands.stopped(now, kWindow, kRate);
  }
  EXPECT_TRUE(hands_stopped);
  // Read once a second at most, whatever the looks; plus the writes (one
  // every 23 s) and the start.
  EXPECT_LE(reads, 120 + 6 + 1);
  // It stops: nothing more acknowledged after 120 s. Its last window then
  // holds less than 8 KiB/s's worth within a few seconds.
  const auto last = t0 + seconds(120);
  EXPECT_FALSE(by_acks.stopped(last + seconds(1), kWindow, kRate));
  EXPECT_TRUE(by_acks.stopped(last + seconds(6), kWindow, kRate));
}

// A reader whose end acknowledges in lumps (its window reopens only every
// 11 s, 100 KB at a time: 9 KB/s) is not stopped by a window that holds
// one lump; one that stops after its last lump is, a window on; and lumps
// too small for the rate even counted twice are stopped.
TEST(ReadProgressTest, ProgressInLumpsIsReadAtItsMostFavourable) {
  const auto t0 = ReadProgress::Clock::time_point() + seconds(1000);
  const auto run = [&](uint64_t lump, int every_s, int lumps, int judged_at_s) {
    uint64_t acked = 0;
    ReadProgress progress(t0, [&] { return std::optional<uint64_t>(acked); });
    bool stopped = false;
    for (int s = 1; s <= judged_at_s; ++s) {
      if (s % every_s == 0 && s / every_s <= lumps) acked += lump;
      stopped = progress.stopped(t0 + seconds(s), kWindow, kRate);
      if (s < judged_at_s && stopped) return true;
    }
    return stopped;
  };
  EXPECT_FALSE(run(100'000, 11, 100, 300));
  // The last lump at 275 s: the window past 296 s holds none.
  EXPECT_TRUE(run(100'000, 11, 25, 300));
  // 64 KiB every 20 s: half the rate, twice counted still short.
  EXPECT_TRUE(run(64 << 10, 20, 100, 300));
}

// What was acknowledged before the reply is not counted as taken of it,
// what the reader took before it was first judged counts in its first
// window, and a source that can no longer tell (its connection closing) leaves
// what was read before standing; one that never could leaves the reader
// noted by what was handed over.
TEST(ReadProgressTest, ASourceCountsFromTheStartAndKeepsItsLastReading) {
  const auto t0 = ReadProgress::Clock::time_point() + seconds(1000);
  std::optional<uint64_t> acked = 1u << 30;
  ReadProgress progress(t0, [&] { return acked; });
  EXPECT_EQ(progress.total(), 0u);
  EXPECT_TRUE(progress.stopped(t0 + kWindow, kWindow, kRate));
  *acked += 1 << 20;
  progress.handed(1, t0 + kWindow + seconds(1));
  EXPECT_EQ(progress.total(), 1u << 20);
  acked.reset();
  progress.handed(3 << 20, t0 + kWindow + seconds(2));
  EXPECT_EQ(progress.total(), 1u << 20);

  // A reader whose buffers the reply's start filled (192 KiB taken before
  // it was first listed) reads those first, acknowledging 96 KiB more over
  // its first window: 288 KiB in all, not stopped.
  acked = 7u << 20;
  ReadProgress filled(t0, [&] { return acked; }, 192 << 10);
  *acked += 96 << 10;
  EXPECT_FALSE(filled.stopped(t0 + kWindow, kWindow, kRate));
  EXPECT_EQ(filled.total(), 288u << 10);

  ReadProgress blind(t0, [] { return std::optional<uint64_t>(); });
  blind.handed(12345, t0 + seconds(1));
  EXPECT_EQ(blind.total(), 12345u);
}

}  // namespace
}  // namespace tolvo::server
