// Spool: temporary files on the data directory's disk for what would
// otherwise wait in memory on a slow peer (a request body while it arrives,
// the rest of a built reply that its reader does not take at once).
//
// Every file is unlinked from the moment it exists: opened with O_TMPFILE in
// the spool directory (<data>/spool) where the file system has it, otherwise
// created under a random name and unlinked at once. Nothing new stands
// among the stored files, a file's blocks go back when its last descriptor
// closes, and a crash leaves nothing behind (open() removes what a crash
// between the create and the unlink of the second way may have left).
//
// The spool is bounded, so that the disk keeps its room for the database
// and the chunk files: its files reserve at most disk_share of what the
// spool could use, the disk's free space as reported plus what the spool
// has written (a byte reserved and not yet written is still free on the
// disk, and counted there only). Files of parties with no user (party.h: a
// sign-in, a public link's) reserve together at most one
// BodyRoom::kAnonymousShare-th of that, as their bodies hold of the body
// room, however many addresses they come from; signed-in parties share the
// rest. While other parties of its kind
// hold files, a party that holds some takes no more than its share: what
// its kind may hold divided among the parties of that kind holding files.
//
// A file is taken with a reservation (what it may ever hold, or a first
// part of it that it grows with reserve()). A take or a growth that does
// not fit is refused at once, ENOSPC under "the spool is full": the caller
// keeps its bytes in memory instead, as it would without a spool, and the
// request goes on. What a file reserved never fails for the bound, only for
// the disk itself.
//
// A file that holds the rest of a reply may be listed with its reader's
// progress (list_reader). When a take does not fit, listed files whose
// readers stopped (took less than ReplyRoom::kStallRate a second over its
// stall window, the reply room's rule) are cut, those reserving the most
// first, until what they reserve covers what the take lacked: the take is
// refused all the same, and later ones find the room. A reader that keeps
// taking bytes above that rate is never cut.
//
// Thread-safe; a SpoolFile is used by one thread at a time.
#ifndef TOLVO_SERVER_SPOOL_H_
#define TOLVO_SERVER_SPOOL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "server/read_progress.h"
#include "util/error.h"

namespace tolvo::server {

class Spool;

// One unlinked file of the spool and its reservation, both given back when
// it is destroyed. Holds its spool alive.
class SpoolFile {
 public:
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Grows the reservation to bytes in all (nothing when it is that large
  // already), within the spool's bound as a take is; ENOSPC under "the
  // spool is full", keeping what it reserved, when that does not fit.
  Status reserve(uint64_t bytes);
  uint64_t reserved() const { return reserved_; }
  // Lists the file as the rest of a reply that a reader takes, whose
  // progress is progress, until the file is destroyed. cut ends that reply;
  // it is called at most once, under the spool's lock, so it must only hand
  // the cut to the reply's own thread (post) and never call back into the
  // spool. Once per file; the file reserves no more after.
  void list_reader(std::shared_ptr<const ReadProgress> progress, std::function<void()> cut);

  // Writes bytes at the end. Past the reservation: ENOSPC, writing nothing.
  // A failure leaves the file's length unknown: drop the file after one.
  Status append(std::span<const char> bytes);
  // Fills into from offset; a file shorter than that is an error.
  Status read_at(uint64_t offset, std::span<char> into) const;
  // The bytes appended.
  uint64_t size() const { return size_; }
  // For sending with sendfile.
  int fd() const { return fd_; }

 private:
  friend class Spool;
  SpoolFile(std::shared_ptr<Spool> spool, int fd, std::string party, uint64_t reserved)
      : spool_(std::move(spool)), fd_(fd), party_(std::move(party)), reserved_(reserved) {}

  std::shared_ptr<Spool> spool_;
  int fd_;
  std::string party_;
  uint64_t reserved_;
  uint64_t size_ = 0;
  bool listed_ = false;
};

struct SpoolLimits {
  // The spool's share of the disk it could use: the free space as reported
  // plus what it has written.
  double disk_share = 0.5;
};

class Spool : public std::enable_shared_from_this<Spool> {
 public:
  using Limits = SpoolLimits;
  // The free bytes of the spool's file system (statvfs), or a test's own.
  using FreeBytes = std::function<Result<uint64_t>()>;
  using Clock = std::chrono::steady_clock;

  // The name of the spool's directory inside the data directory.
  static constexpr std::string_view kDirName = "spool";

  // Opens the spool in dir, creating it (mode 0700) when missing and
  // removing every file left in it. Errors: the OS error under "open the
  // spool {dir}".
  static Result<std::shared_ptr<Spool>> open(std::string dir, Limits limits = {});

  // A new empty file with room for bytes reserved against party (party.h).
  // Errors: ENOSPC under "the spool is full" when the reservation does not
  // fit; the OS error under "create a spool file in {dir}".
  Result<std::unique_ptr<SpoolFile>> take(std::string_view party, uint64_t bytes);

  // For tests: what the spool's bound is computed from, the window over
  // which a listed reader's progress is judged (zero: every listed reader
  // counts as stopped) and the clock it is judged by.
  void set_free_bytes(FreeBytes free_bytes);
  void set_stall_window(Clock::duration window);
  void set_clock(std::function<Clock::time_point()> clock);
  // For tests: files open, bytes written into them, bytes reserved,
  // listed files cut so far, and listed files whose reader would be judged
  // stopped now.
  size_t files() const { return files_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  uint64_t reserved() const;
  uint64_t readers_cut() const;
  size_t readers_stopped() const;

  // Faults for tests: while set to an errno, every append, and every
  // sendfile of send_spooled (reply_spool.h), fails with it.
  static std::atomic<int>& write_fault();
  static std::atomic<int>& send_fault();

  // Through open().
  Spool(std::string dir, Limits limits);

 private:
  friend class SpoolFile;
  // A listed file's reader (list_reader).
  struct Reader {
    std::shared_ptr<const ReadProgress> progress;
    std::function<void()> cut;
    std::string party;
    uint64_t reserved = 0;  // what the file reserves
    bool cut_asked = false;
  };
  // What a take of bytes lacks under each of the bounds: the whole
  // spool's, the anonymous parties' together, the party's share.
  struct Lack {
    uint64_t all = 0;
    uint64_t anonymous = 0;
    uint64_t party = 0;
    bool any() const { return all > 0 || anonymous > 0 || party > 0; }
  };

  Result<int> create_file();
  // Reserves bytes more against party when they fit; otherwise cuts the
  // readers it may (see above) and fails.
  Status add(std::string_view party, uint64_t bytes);
  Lack lack_locked(std::string_view party, uint64_t bytes, uint64_t bound) const;
  void reclaim_locked(std::string_view party, Lack lack);
  void give_back(const std::string& party, uint64_t reserved);

  const std::string dir_;
  const Limits limits_;
  mutable std::mutex mu_;
  FreeBytes free_bytes_;        // under mu_
  uint64_t reserved_ = 0;       // under mu_
  uint64_t anonymous_reserved_ = 0;  // under mu_: by parties with no user
  std::map<std::string, uint64_t, std::less<>> parties_;  // under mu_: reserved by party
  size_t anonymous_parties_ = 0;  // under mu_: parties in parties_ with no user
  std::map<const SpoolFile*, Reader> readers_;  // under mu_: the listed files
  Clock::duration window_;      // under mu_
  std::function<Clock::time_point()> clock_;  // under mu_
  // The readers are looked over at most once a tick, unless they changed
  // since. Under mu_.
  Clock::time_point reclaimed_at_;
  bool reclaim_due_ = true;
  uint64_t cut_count_ = 0;      // under mu_
  bool tmpfile_ = true;         // under mu_: O_TMPFILE worked, or was not tried yet
  std::atomic<size_t> files_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_SPOOL_H_
