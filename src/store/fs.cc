#include "store/fs.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "protocol/hex.h"

namespace tolvo::store {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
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
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(Error::last_os());
  }
}

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail("failed to write whole buffer");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status sync_fd(int fd) {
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
    out.resize(static_cast<size_t>(st.st_size) + 1);
  } else {
    out.resize(64 * 1024);
  }
  size_t used = 0;
  for (;;) {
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
  if (auto st = write_all(fd->get(), bytes); !st) return st;
  return sync_fd(fd->get());
}

Status rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
  return {};
}

Status sync_dir(const std::string& path) {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY);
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
      std::string prefix = path.substr(0, end);
      bool leaf = path.find_first_not_of('/', end) == std::string::npos;
      if (::mkdir(prefix.c_str(), leaf ? mode : 0777) == 0) {
        created.push_back(std::move(prefix));
      } else {
        int err = errno;
        if (err != EEXIST) return fail(Error::os(err));
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0) return fail(Error::last_os());
        if (!S_ISDIR(st.st_mode)) return fail(Error::os(EEXIST));
      }
    }
    pos = end + 1;
  }
  return created;
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(Error::last_os());
  std::vector<std::string> names;
  for (;;) {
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
  size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

Result<std::string> temp_name(std::string_view stem, Random& random) {
  std::array<uint8_t, 8> suffix;
  if (auto st = random.fill(suffix); !st) return fail(std::move(st.error()));
  return fmt::format("{}.{}", stem, protocol::hex_lower(suffix));
}

Status write_new_file(const std::string& path, std::string_view bytes) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("create {}", path)));
  if (auto st = write_all(fd->get(), bytes); !st) return st;
  if (auto st = sync_fd(fd->get()); !st) return st;
  fd->reset();
  return sync_dir(parent_dir(path));
}

}  // namespace tolvo::store
