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
// The spool is bounded. A file is taken with the most bytes it may ever
// hold, reserved for its whole life: the spool as a whole holds at most
// disk_share of the disk's free space (counting what the spool reserved as
// free), and one party (party.h) at most party_share of that. A file whose
// reservation does not fit is refused at once, as a full disk would refuse
// it; one taken never fails for the bound, only for the disk itself.
//
// Thread-safe; a SpoolFile is used by one thread at a time.
#ifndef TOLVO_SERVER_SPOOL_H_
#define TOLVO_SERVER_SPOOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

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
};

struct SpoolLimits {
  // The spool's share of the disk's free space.
  double disk_share = 0.5;
  // One party's share of the spool's bound.
  double party_share = 0.25;
};

class Spool : public std::enable_shared_from_this<Spool> {
 public:
  using Limits = SpoolLimits;
  // The free bytes of the spool's file system (statvfs), or a test's own.
  using FreeBytes = std::function<Result<uint64_t>()>;

  // The name of the spool's directory inside the data directory.
  static constexpr std::string_view kDirName = "spool";

  // Opens the spool in dir, creating it (mode 0700) when missing and
  // removing every file left in it. Errors: the OS error under "open the
  // spool {dir}".
  static Result<std::shared_ptr<Spool>> open(std::string dir, Limits limits = {});

  // A new empty file with room for bytes reserved against party. Errors:
  // ENOSPC under "the spool is full" when the reservation does not fit; the
  // OS error under "create a spool file in {dir}".
  Result<std::unique_ptr<SpoolFile>> take(std::string_view party, uint64_t bytes);

  // For tests: what the spool's bound is computed from.
  void set_free_bytes(FreeBytes free_bytes);
  // For tests: files open, and bytes written into them.
  size_t files() const { return files_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  uint64_t reserved() const;

  // Faults for tests: while set to an errno, every append, and every
  // sendfile of spool_sendfile (reply_spool.h), fails with it.
  static std::atomic<int>& write_fault();
  static std::atomic<int>& send_fault();

  // Through open().
  Spool(std::string dir, Limits limits);

 private:
  friend class SpoolFile;
  Result<int> create_file();
  void give_back(const std::string& party, uint64_t reserved);

  const std::string dir_;
  const Limits limits_;
  mutable std::mutex mu_;
  FreeBytes free_bytes_;        // under mu_
  uint64_t reserved_ = 0;       // under mu_
  std::map<std::string, uint64_t, std::less<>> parties_;  // under mu_: reserved by party
  bool tmpfile_ = true;         // under mu_: O_TMPFILE worked, or was not tried yet
  std::atomic<size_t> files_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_SPOOL_H_
