// The few file-system calls the data directory and the chunk stores build
// their durability on. A file that must survive a crash is written under a
// temporary name, synced, renamed into place, and its directory synced;
// these are the steps, each retried while a signal interrupts it.
//
// Errors are the operating system's error alone ("plain") unless a function
// says otherwise; callers add their own context.
//
// Every open, write, fsync and rename of the files the server writes itself
// (chunks, part files, key and token files; the database's go through
// SQLite) is made here, so that tests can make any of them fail (FileFaults
// below): a failing disk cannot be had on demand otherwise.
#ifndef TOLVO_STORE_FS_H_
#define TOLVO_STORE_FS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/random.h"

namespace tolvo::store {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes the descriptor now; its close error is of no use once the data
  // has been synced, so it is dropped.
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, so that no descriptor (the lock file's
// above all) leaks into a child process.
Result<UniqueFd> open_file(const std::string& path, int flags, mode_t mode = 0);

// Writes all of bytes; a write that accepts no bytes fails with "failed to
// write whole buffer".
Status write_all(int fd, std::string_view bytes);

// The same with positioned writes from offset on (pwrite(2)): the file
// offset is left as it was.
Status write_all_at(int fd, std::string_view bytes, uint64_t offset);

// fsync(2).
Status sync_fd(int fd);

// The whole rest of the file.
Result<std::string> read_all(int fd);

// The whole file at path.
Result<std::string> read_file(const std::string& path);

// Creates (or truncates) path with mode (before the umask), writes bytes,
// syncs and closes it.
Status write_file_synced(const std::string& path, std::string_view bytes, mode_t mode);

// rename(2), replacing whatever file is at to.
Status rename_file(const std::string& from, const std::string& to);

// Opens the directory read-only, syncs it and closes it. A failure gives
// "fsync directory {path}" over the operating system's error.
Status sync_dir(const std::string& path);

// Creates path and its missing ancestors: path itself with mode, the
// ancestors with 0777 (both before the umask). A directory that exists is
// fine. Returns the directories it created, outermost first, so that the
// caller can sync the parent of each.
Result<std::vector<std::string>> create_dirs(const std::string& path, mode_t mode);

// The names in a directory, "." and ".." left out, in listing order.
Result<std::vector<std::string>> list_dir(const std::string& path);

// unlink(2).
Status remove_file(const std::string& path);

// The directory part of path ("." when it has none).
std::string parent_dir(const std::string& path);

// "{stem}.{16 lower-case hex digits}" from 8 fresh random bytes: a
// temporary name that no concurrent writer of the same stem will draw.
Result<std::string> temp_name(std::string_view stem, Random& random);

// Creates path as a new file of mode 0600 (before the umask): it fails when
// anything is at the path, a dangling link included, with "create {path}"
// over the OS error. Writes bytes, syncs the file, closes it and syncs its
// directory, so that a secret handed out is still there after a crash;
// those later errors are plain (or "fsync directory {}") and the file stays
// as far as it got.
Status write_new_file(const std::string& path, std::string_view bytes);

// --- the seam for file faults ---

// The calls a FileFaults may refuse: open_file, the writes of write_all and
// write_all_at, sync_fd (and so sync_dir), rename_file.
enum class FileCall { kOpen, kWrite, kSync, kRename };

// For tests (file_faults_testing.h), as the failing VFS is for the
// database: while one is installed, each of the calls above asks it first.
class FileFaults {
 public:
  virtual ~FileFaults() = default;

  // 0 lets the call go on; an errno value makes it fail with that error,
  // as the operating system's, without being made. path is the file opened
  // or renamed (a rename's source), or for a write or a sync the file the
  // descriptor refers to, as /proc/self/fd names it. Called on the thread
  // of the call, by any number of threads at once.
  virtual int refuse(FileCall call, const std::string& path) = 0;
};

// Installs faults for every thread (nullptr removes them); production code
// never installs any. They must outlive every call that may still ask them.
void install_file_faults(FileFaults* faults);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_FS_H_
