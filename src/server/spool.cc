#include "server/spool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "util/random.h"

namespace tolvo::server {
namespace {

Result<uint64_t> free_bytes_of(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return fail(Error::last_os());
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Removes the files a crash left between a create and its unlink.
Status clear_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(Error::last_os());
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
      Error err = Error::last_os();
      ::closedir(d);
      return fail(std::move(err));
    }
  }
  ::closedir(d);
  return {};
}

std::string random_name() {
  std::array<uint8_t, 12> bytes{};
  if (!Random::system().fill(bytes)) fatal("read random bytes for a spool file's name");
  std::string name = ".spool-";
  for (uint8_t b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

}  // namespace

SpoolFile::~SpoolFile() {
  ::close(fd_);
  spool_->bytes_ -= size_;
  --spool_->files_;
  spool_->give_back(party_, reserved_);
}

Status SpoolFile::append(std::span<const char> bytes) {
  if (bytes.size() > reserved_ - size_) return fail(Error::os(ENOSPC));
  size_t done = 0;
  while (done < bytes.size()) {
    if (int fault = Spool::write_fault().load(); fault != 0) return fail(Error::os(fault));
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    done += static_cast<size_t>(n);
  }
  size_ += done;
  spool_->bytes_ += done;
  return {};
}

Status SpoolFile::read_at(uint64_t offset, std::span<char> into) const {
  size_t done = 0;
  while (done < into.size()) {
    ssize_t n = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    if (n == 0) return fail("the spool file is shorter than what was written into it");
    done += static_cast<size_t>(n);
  }
  return {};
}

Spool::Spool(std::string dir, Limits limits) : dir_(std::move(dir)), limits_(limits) {
  free_bytes_ = [dir = dir_] { return free_bytes_of(dir); };
}

Result<std::shared_ptr<Spool>> Spool::open(std::string dir, Limits limits) {
  auto failed = [&](Error e) { return fail(std::move(e).context(fmt::format("open the spool {}", dir))); };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(Error::last_os());
  if (auto s = clear_dir(dir); !s) return failed(std::move(s.error()));
  return std::make_shared<Spool>(dir, limits);
}

Result<int> Spool::create_file() {
  bool tmpfile;
  {
    std::lock_guard lock(mu_);
    tmpfile = tmpfile_;
  }
  if (tmpfile) {
    int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // The file system has no unnamed files: named ones from now on.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(Error::last_os());
    std::lock_guard lock(mu_);
    tmpfile_ = false;
  }
  const std::string path = dir_ + "/" + random_name();
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::last_os());
  if (::unlink(path.c_str()) != 0) {
    Error e = Error::last_os();
    ::close(fd);
    return fail(std::move(e));
  }
  return fd;
}

Result<std::unique_ptr<SpoolFile>> Spool::take(std::string_view party, uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    auto free = free_bytes_();
    if (!free) return fail(std::move(free.error()).context("read the spool's free space"));
    // What the spool reserved is counted as free: it is the spool's to
    // hand out, whether or not it was written yet.
    const double bound = limits_.disk_share * static_cast<double>(*free + reserved_);
    const auto it = parties_.find(party);
    const uint64_t mine = it == parties_.end() ? 0 : it->second;
    if (static_cast<double>(reserved_ + bytes) > bound ||
        static_cast<double>(mine + bytes) > limits_.party_share * bound)
      return fail(Error::os(ENOSPC).context("the spool is full"));
    reserved_ += bytes;
    if (it == parties_.end())
      parties_.emplace(std::string(party), bytes);
    else
      it->second += bytes;
  }
  auto fd = create_file();
  if (!fd) {
    give_back(std::string(party), bytes);
    return fail(std::move(fd.error()).context(fmt::format("create a spool file in {}", dir_)));
  }
  ++files_;
  return std::unique_ptr<SpoolFile>(new SpoolFile(shared_from_this(), *fd, std::string(party), bytes));
}

void Spool::give_back(const std::string& party, uint64_t reserved) {
  std::lock_guard lock(mu_);
  reserved_ -= reserved;
  auto it = parties_.find(party);
  if (it != parties_.end()) {
    it->second -= reserved;
    if (it->second == 0) parties_.erase(it);
  }
}

void Spool::set_free_bytes(FreeBytes free_bytes) {
  std::lock_guard lock(mu_);
  free_bytes_ = std::move(free_bytes);
}

uint64_t Spool::reserved() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

std::atomic<int>& Spool::write_fault() {
  static std::atomic<int> fault{0};
  return fault;
}

std::atomic<int>& Spool::send_fault() {
  static std::atomic<int> fault{0};
  return fault;
}

}  // namespace tolvo::server
