// CommitTrace: where a commit's time goes, stage by stage, for measuring
// the commit path under load (bench/journal_bench.sh TRACE=1).
//
// Off unless the environment names a file in TOLVO_COMMIT_TRACE when the
// process first asks; off, every call below is one relaxed load and a
// branch. On, each commit notes the time it reaches each stage, the group
// it was written in notes its size, and when the process exits the
// summary (per step between two stages: mean, p50, p90, p99 and max in
// microseconds; the groups' sizes) is written to that file.
#ifndef TOLVO_STORE_COMMIT_TRACE_H_
#define TOLVO_STORE_COMMIT_TRACE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvo::store {

enum class CommitStage : uint8_t {
  kArrived,     // the handler has the request's head
  kBodyRead,    // its body is read and parsed
  kJobStarted,  // a pool worker runs its job
  kChecked,     // its manifests and chunks are checked
  kGroupStart,  // the writer began the group holding it
  kApplied,     // the group's commits are applied, COMMIT not yet run
  kDurable,     // the group's COMMIT returned
  kAnswered,    // the outcome reached the commit's own job
  kResumed,     // the handler resumed on its I/O thread with the outcome
};
inline constexpr size_t kCommitStages = 9;

class CommitTrace {
 public:
  // Whether tracing is on in this process.
  static bool on();

  // Notes the stage's time now. Nothing when tracing is off.
  void mark(CommitStage stage);
  void mark_at(CommitStage stage, int64_t ns);
  void set_group(size_t size) { group_ = size; }

  // Adds this commit to the summary. Nothing when tracing is off or a
  // stage was never reached.
  void finish() const;

  // A steady clock reading in nanoseconds.
  static int64_t now_ns();

  // The summary so far, as it is written at exit.
  static std::string report();

 private:
  std::array<int64_t, kCommitStages> at_{};
  size_t group_ = 0;
};

// The writer's note of when the last group it wrote was applied, read by
// the group's writer right after the group returns (same thread).
void note_group_applied();
int64_t last_group_applied_ns();

}  // namespace tolvo::store

#endif  // TOLVO_STORE_COMMIT_TRACE_H_
