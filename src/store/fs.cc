/*
 * Wraps the POSIX calls behind the store's durable writes: opening, whole-buffer writing, fsync,
 * rename, directory creation and listing, each retried on EINTR where it loops. Before open_file,
 * each write step, sync_fd and rename_file act, they ask the installed FileFaults, if any, whether
 * to fail with an errno instead. Write and sync calls name their file to the faults through
 * /proc/self/fd. write_file_synced chains open, write and sync, and write_new_file also closes the
 * file and syncs its directory through parent_dir and sync_dir.
 */
#include "store/fs.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "protocol/hex.h"

namespace tolvo::store {
namespace {

// The store uses release and the loads use acquire, so a thread that sees the pointer also sees
// the object as it was built before install_file_faults.
std::atomic<FileFaults*> installed_faults{nullptr};

// The refusal of the installed faults, as the error of the call: none
// (nearly always) lets it go on.
std::optional<Error> refused(FileCall call, const std::string& path) {
  FileFaults* faults = installed_faults.load(std::memory_order_acquire);
  // With nothing installed the check costs one atomic load.
  if (faults == nullptr) return std::nullopt;
  const int err = faults->refuse(call, path);
  if (err == 0) return std::nullopt;
  return Error::os(err);
}

std::optional<Error> refused(FileCall call, int fd) {
  // Checked before building the path, so the readlink of /proc/self/fd happens only while faults
  // are installed.
  if (installed_faults.load(std::memory_order_acquire) == nullptr) return std::nullopt;
  std::string path(4096, '\0');
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  // readlink writes no terminating NUL and returns the length, so the string is cut to n; on
  // failure it becomes empty and the faults see an empty path.
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  path.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return refused(call, path);
}

}  // namespace

void install_file_faults(FileFaults* faults) { installed_faults.store(faults, std::memory_order_release); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self check keeps a = std::move(a) from closing the descriptor it would then take back.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  // Gives up ownership without closing; the caller must close the returned descriptor.
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried.
    ::close(fd_);
    fd_ = -1;
  }
}

Result<UniqueFd> open_file(const std::string& path, int flags, mode_t mode) {
  if (auto e = refused(FileCall::kOpen, path)) return fail(std::move(*e));
  // The fault check runs once, before this loop, so an EINTR retry does not ask the faults again.
  for (;;) {
    // O_CLOEXEC is added to every caller's flags, so no descriptor opened here survives exec.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(Error::last_os());
  }
}

namespace {

// Writes all of bytes through write_some(data, size, done so far), one of
// write(2) or pwrite(2).
template <typename WriteSome>
Status write_whole(int fd, std::string_view bytes, WriteSome write_some) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Asked on every pass, so a buffer taking three partial writes consults the faults three
    // times, and a refusal mid-buffer leaves the earlier bytes written.
    if (auto e = refused(FileCall::kWrite, fd)) return fail(std::move(*e));
    ssize_t n = write_some(bytes.data() + done, bytes.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // Without this a write returning 0 would loop forever without progress.
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  return write_whole(fd, bytes, [fd](const char* p, size_t n, size_t) { return ::write(fd, p, n); });
}

Status write_all_at(int fd, std::string_view bytes, uint64_t offset) {
  return write_whole(fd, bytes, [fd, offset](const char* p, size_t n, size_t done) {
    // The offset advances by done, so after 4 of 10 bytes are written at offset 100 the next
    // pwrite starts at 104.
    return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
  });
}

Status sync_fd(int fd) {
  if (auto e = refused(FileCall::kSync, fd)) return fail(std::move(*e));
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

Result<std::string> read_all(int fd) {
  std::string out;
  struct stat st;
  // The size is a hint only: the file may change while it is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte beyond the size: for a 10-byte file the buffer is 11, the first read fills 10, and
    // the read that returns 0 still has room, so no doubling happens.
    out.resize(static_cast<size_t>(st.st_size) + 1);
  } else {
    // Pipes and files reporting no size start at 64 KiB.
    out.resize(64 * 1024);
  }
  size_t used = 0;
  for (;;) {
    // Doubling when full keeps the number of resizes logarithmic in the length read.
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

Result<std::string> read_file(const std::string& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  return read_all(fd->get());
}

Status write_file_synced(const std::string& path, std::string_view bytes, mode_t mode) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fail(std::move(fd.error()));
  // A failed write leaves the file truncated and partly written; it is not removed.
  if (auto st = write_all(fd->get(), bytes); !st) return st;
  return sync_fd(fd->get());
}

Status rename_file(const std::string& from, const std::string& to) {
  // The faults see only the source path.
  if (auto e = refused(FileCall::kRename, from)) return fail(std::move(*e));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
  return {};
}

Status sync_dir(const std::string& path) {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY);
  // An open failure, an injected kOpen refusal included, gets the same context as a sync failure.
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("fsync directory {}", path)));
  if (auto st = sync_fd(fd->get()); !st) {
    return fail(std::move(st.error()).context(fmt::format("fsync directory {}", path)));
  }
  return {};
}

Result<std::vector<std::string>> create_dirs(const std::string& path, mode_t mode) {
  std::vector<std::string> created;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    size_t end = slash == std::string::npos ? path.size() : slash;
    // Empty components (a leading or doubled slash) name nothing to create.
    if (end > pos) {
      // The prefix keeps the path's own slashes, so the created names read "a//b" as given.
      std::string prefix = path.substr(0, end);
      // True when only slashes follow: for "a//b/c/" only "c" gets mode, while "a" and "a//b" get
      // 0777.
      bool leaf = path.find_first_not_of('/', end) == std::string::npos;
      if (::mkdir(prefix.c_str(), leaf ? mode : 0777) == 0) {
        created.push_back(std::move(prefix));
      } else {
        int err = errno;
        // EEXIST is accepted only once stat shows a directory; a file at the prefix fails with
        // EEXIST.
        if (err != EEXIST) return fail(Error::os(err));
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0) return fail(Error::last_os());
        if (!S_ISDIR(st.st_mode)) return fail(Error::os(EEXIST));
      }
    }
    // When no slash is left, end is path.size(), so pos passes the end and the loop stops.
    pos = end + 1;
  }
  return created;
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(Error::last_os());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell them
    // apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(Error::os(err));
      return names;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(Error::last_os());
  return {};
}

std::string parent_dir(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  // For "a//b/": end is 3, the slash before it is at 2, and the last non-slash before that is at
  // 0, so "a"; with only slashes before it, as in "/a", the result is "/".
  size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

Result<std::string> temp_name(std::string_view stem, Random& random) {
  std::array<uint8_t, 8> suffix;
  if (auto st = random.fill(suffix); !st) return fail(std::move(st.error()));
  // 8 random bytes give the 16 hex digits.
  return fmt::format("{}.{}", stem, protocol::hex_lower(suffix));
}

Status write_new_file(const std::string& path, std::string_view bytes) {
  // O_EXCL with O_NOFOLLOW fails on anything already at the path, a symbolic link included, rather
  // than reusing or following it.
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("create {}", path)));
  if (auto st = write_all(fd->get(), bytes); !st) return st;
  if (auto st = sync_fd(fd->get()); !st) return st;
  // The file is closed before its directory is synced; only the create failure carries context.
  fd->reset();
  return sync_dir(parent_dir(path));
}

}  // namespace tolvo::store
