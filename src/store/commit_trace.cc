/*
 * Collects per-commit stage timestamps into one process-wide summary and renders it as a table.
 * Each CommitTrace fills its own array through mark or mark_at. finish then adds that commit's
 * step durations and group size to the shared Summary, under its mutex. Whether tracing is on
 * comes from the environment, read on the first call to on(). The Summary's destructor writes
 * report() to the named file at exit. note_group_applied keeps a thread-local time that
 * last_group_applied_ns returns on the same thread.
 */
#include "store/commit_trace.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace tolvo::store {
namespace {

constexpr std::array<const char*, kCommitStages> kStageNames = {
    "arrived", "body_read", "job_started", "checked", "group_start",
    "applied", "durable",   "answered",    "resumed",
};

struct Summary {
  std::mutex mu;
  std::string path;
  // Per step i (stage i to stage i+1), then the whole (first to last).
  std::array<std::vector<int64_t>, kCommitStages> steps;
  // Maps a group size to the number of finished commits that were in a group of that size; size 0
  // is a commit whose set_group was never called.
  std::map<size_t, size_t> commits_by_group;

  // Writes only when read_state stored a path; if fopen fails, the report is dropped without
  // notice.
  ~Summary() {
    if (path.empty()) return;
    std::string text = CommitTrace::report();
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      (void)std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
};

// Made on first use and destroyed at exit, when the report is written.
Summary& summary() {
  // A function-local static, so it is built on first use and destroyed at exit after that.
  static Summary s;
  return s;
}

// 0 not yet read, 1 off, 2 on.
std::atomic<int> state{0};

bool read_state() {
  const char* path = std::getenv("TOLVO_COMMIT_TRACE");
  // Tracing is on only for a non-empty value, and the path is stored before the state is
  // published.
  bool on = path != nullptr && *path != '\0';
  if (on) {
    Summary& s = summary();
    std::lock_guard lock(s.mu);
    s.path = path;
  }
  state.store(on ? 2 : 1, std::memory_order_release);
  return on;
}

// Per thread, so each writer keeps its own note; on a thread that never noted one it reads 0.
thread_local int64_t group_applied_ns = 0;

}  // namespace

bool CommitTrace::on() {
  int s = state.load(std::memory_order_relaxed);
  if (s == 0) return read_state();
  return s == 2;
}

int64_t CommitTrace::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CommitTrace::mark(CommitStage stage) {
  if (on()) at_[static_cast<size_t>(stage)] = now_ns();
}

void CommitTrace::mark_at(CommitStage stage, int64_t ns) {
  if (on()) at_[static_cast<size_t>(stage)] = ns;
}

void CommitTrace::finish() const {
  if (!on()) return;
  // A zero time means that stage was never marked, and such a commit is left out rather than
  // adding a wild difference.
  for (int64_t t : at_) {
    if (t == 0) return;
  }
  Summary& s = summary();
  std::lock_guard lock(s.mu);
  // Step i is at_[i+1] - at_[i], filling steps[0] to steps[7]; steps[8] holds resumed minus
  // arrived.
  for (size_t i = 0; i + 1 < kCommitStages; ++i) s.steps[i].push_back(at_[i + 1] - at_[i]);
  s.steps[kCommitStages - 1].push_back(at_[kCommitStages - 1] - at_[0]);
  s.commits_by_group[group_] += 1;
}

std::string CommitTrace::report() {
  Summary& s = summary();
  std::lock_guard lock(s.mu);
  std::string out;
  out += fmt::format("{:<26} {:>8} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "step (us)", "count", "mean",
                     "p50", "p90", "p99", "max");
  for (size_t i = 0; i < kCommitStages; ++i) {
    // A copy, so sorting leaves the stored samples in arrival order.
    std::vector<int64_t> v = s.steps[i];
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (int64_t x : v) sum += static_cast<double>(x);
    // Takes index q·n, clamped to n-1, and converts ns to µs: with 10 samples p50 is v[5], p90 is
    // v[9], and at(1.0) clamps 10 to v[9].
    auto at = [&](double q) {
      return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]) / 1e3;
    };
    std::string name = i + 1 < kCommitStages
                           ? fmt::format("{}->{}", kStageNames[i], kStageNames[i + 1])
                           : std::string("whole (arrived->resumed)");
    out += fmt::format("{:<26} {:>8} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f}\n", name, v.size(),
                       sum / static_cast<double>(v.size()) / 1e3, at(0.5), at(0.9), at(0.99),
                       at(1.0));
  }
  size_t commits = 0;
  size_t groups = 0;
  for (auto [size, n] : s.commits_by_group) {
    commits += n;
    // Each group of size k adds k commits, so n/k groups: 12 commits seen in groups of 4 is 3
    // groups; size 0 adds commits but no groups.
    groups += size == 0 ? 0 : n / size;
  }
  out += fmt::format("groups: {} for {} commits, {:.2f} commits a group\n", groups, commits,
                     groups == 0 ? 0.0 : static_cast<double>(commits) / static_cast<double>(groups));
  out += "commits by the size of their group:";
  for (auto [size, n] : s.commits_by_group) out += fmt::format(" {}:{}", size, n);
  out += "\n";
  return out;
}

void note_group_applied() {
  if (CommitTrace::on()) group_applied_ns = CommitTrace::now_ns();
}

int64_t last_group_applied_ns() { return group_applied_ns; }

}  // namespace tolvo::store
