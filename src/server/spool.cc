/*
 * Disk space for reply spool files is reserved under a bound that is a share of the directory's
 * usable space, split between all parties, anonymous parties and each party. take reserves and
 * opens an unnamed file, reserve grows the reservation, append writes within it, and the
 * destructor returns it. When a reservation does not fit, listed readers that have stopped are
 * asked to cut, largest reservation first, so their space comes back once their replies end.
 */
#include "server/spool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/body_room.h"
#include "server/party.h"
#include "server/reply_room.h"
#include "util/random.h"

namespace tolvo::server {
namespace {

// How often a take that does not fit looks over the listed readers again
// when nothing changed among them: readers stop as time passes.
constexpr std::chrono::milliseconds kReclaimTick(100);

// What have plus more is past most by.
uint64_t over(uint64_t have, uint64_t more, uint64_t most) {
  // With have 90, more 20 and most 100 the result is 10; within the bound it is 0, never an
  // unsigned wrap.
  return have + more > most ? have + more - most : 0;
}

Result<uint64_t> free_bytes_of(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return fail(Error::last_os());
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Removes the files a crash left between a create and its unlink.
Status clear_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(Error::last_os());
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A file already gone is not a failure.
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
  // The written bytes stop counting before the disk has them back: for a
  // moment the bound is lower than it is, never higher.
  spool_->bytes_ -= size_;
  ::close(fd_);
  --spool_->files_;
  if (listed_) {
    // Let go of outside the lock: what the cut holds is the reply's own.
    std::function<void()> cut;
    std::lock_guard lock(spool_->mu_);
    auto it = spool_->readers_.find(this);
    cut = std::move(it->second.cut);
    // A cut reader's reservation is counted as coming back until now.
    if (it->second.cut_asked) spool_->reclaim_due_ = true;
    spool_->readers_.erase(it);
  }
  // The whole reservation comes back, written or not.
  spool_->give_back(party_, reserved_);
}

Status SpoolFile::reserve(uint64_t bytes) {
  // Reservations only grow: a request within what is held is already covered, and only the
  // difference is added.
  if (bytes <= reserved_) return {};
  if (auto s = spool_->add(party_, bytes - reserved_); !s) return s;
  reserved_ = bytes;
  return {};
}

void SpoolFile::list_reader(std::shared_ptr<const ReadProgress> progress, std::function<void()> cut) {
  std::lock_guard lock(spool_->mu_);
  listed_ = true;
  // Listing again replaces the entry, and reserved is copied as it stands now: a later reserve
  // does not show in it.
  spool_->readers_.insert_or_assign(this, Spool::Reader{.progress = std::move(progress),
                                                        .cut = std::move(cut),
                                                        .party = party_,
                                                        .reserved = reserved_});
  // A new reader lets the next take that does not fit look over the readers at once, without
  // waiting out kReclaimTick.
  spool_->reclaim_due_ = true;
}

Status SpoolFile::append(std::span<const char> bytes) {
  // size_ grows only through this check, so reserved_ - size_ never wraps; a write past the
  // reservation fails with ENOSPC before any byte goes out.
  if (bytes.size() > reserved_ - size_) return fail(Error::os(ENOSPC));
  size_t done = 0;
  while (done < bytes.size()) {
    // A process-wide fault code, when set, fails the append before each pwrite.
    if (int fault = Spool::write_fault().load(); fault != 0) return fail(Error::os(fault));
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    done += static_cast<size_t>(n);
  }
  // The sizes grow only once every byte is out, so a failed append counts nothing even if some
  // bytes reached the file.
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

Spool::Spool(std::string dir, Limits limits)
    : dir_(std::move(dir)), limits_(limits), window_(ReplyRoom::kStallWindow), clock_([] { return Clock::now(); }) {
  free_bytes_ = [dir = dir_] { return free_bytes_of(dir); };
}

Result<std::shared_ptr<Spool>> Spool::open(std::string dir, Limits limits) {
  auto failed = [&](Error e) { return fail(std::move(e).context(fmt::format("open the spool {}", dir))); };
  // An existing directory is used again, and its leftover files are cleared first.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(Error::last_os());
  if (auto s = clear_dir(dir); !s) return failed(std::move(s.error()));
  return std::make_shared<Spool>(dir, limits);
}

Result<int> Spool::create_file() {
  bool tmpfile;
  {
    std::lock_guard lock(mu_);
    // The flag is read under the lock, but the open runs outside it.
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
  // The name goes at once, so the file lives only as long as its descriptor.
  if (::unlink(path.c_str()) != 0) {
    Error e = Error::last_os();
    ::close(fd);
    return fail(std::move(e));
  }
  return fd;
}

Result<std::unique_ptr<SpoolFile>> Spool::take(std::string_view party, uint64_t bytes) {
  // The reservation comes first, and is given back if the file cannot be made.
  if (auto s = add(party, bytes); !s) return fail(std::move(s.error()));
  auto fd = create_file();
  if (!fd) {
    give_back(std::string(party), bytes);
    return fail(std::move(fd.error()).context(fmt::format("create a spool file in {}", dir_)));
  }
  ++files_;
  // Each file holds shared_from_this, so the Spool outlives its files; open builds the Spool
  // through make_shared, which this requires.
  return std::unique_ptr<SpoolFile>(new SpoolFile(shared_from_this(), *fd, std::string(party), bytes));
}

Status Spool::add(std::string_view party, uint64_t bytes) {
  // A zero-byte request fits without reading the free space.
  if (bytes == 0) return {};
  std::lock_guard lock(mu_);
  auto free = free_bytes_();
  if (!free) return fail(std::move(free.error()).context("read the spool's free space"));
  // The free space still holds what is reserved and not yet written; what
  // is written is no longer in it. Each byte counts once.
  const uint64_t usable = *free + bytes_.load();
  // With 10 GiB free, 2 GiB written and disk_share 0.5, the bound is 6 GiB.
  const auto bound = static_cast<uint64_t>(limits_.disk_share * static_cast<double>(usable));
  const Lack lack = lack_locked(party, bytes, bound);
  // The take still fails after readers are asked to cut: their space comes back only when their
  // replies end.
  if (lack.any()) {
    reclaim_locked(party, lack);
    return fail(Error::os(ENOSPC).context("the spool is full"));
  }
  reserved_ += bytes;
  if (anonymous_party(party)) anonymous_reserved_ += bytes;
  // A party's entry is made at its first reservation; fresh counts an anonymous party once.
  auto [it, fresh] = parties_.try_emplace(std::string(party), 0);
  it->second += bytes;
  if (fresh && anonymous_party(party)) ++anonymous_parties_;
  return {};
}

Spool::Lack Spool::lack_locked(std::string_view party, uint64_t bytes, uint64_t bound) const {
  Lack lack;
  lack.all = over(reserved_, bytes, bound);
  // Anonymous parties together get bound / BodyRoom::kAnonymousShare, and named parties the rest.
  const uint64_t anonymous_bound = bound / BodyRoom::kAnonymousShare;
  const bool mine_anonymous = anonymous_party(party);
  if (mine_anonymous) lack.anonymous = over(anonymous_reserved_, bytes, anonymous_bound);
  if (auto it = parties_.find(party); it != parties_.end()) {
    const size_t of_kind = mine_anonymous ? anonymous_parties_ : parties_.size() - anonymous_parties_;
    const uint64_t kind_bound = mine_anonymous ? anonymous_bound : bound - anonymous_bound;
    // A party alone of its kind meets only its kind's bound, and with n of its kind each gets a
    // 1/n slice; a party not yet in parties_ meets no per-party limit.
    if (of_kind > 1) lack.party = over(it->second, bytes, kind_bound / of_kind);
  }
  return lack;
}

void Spool::reclaim_locked(std::string_view party, Lack lack) {
  if (readers_.empty()) return;
  const Clock::time_point now = clock_();
  // While nothing changed among the readers, scans run at most once per kReclaimTick.
  if (!reclaim_due_ && now - reclaimed_at_ < kReclaimTick) return;
  reclaim_due_ = false;
  reclaimed_at_ = now;
  const bool mine_anonymous = anonymous_party(party);
  // A cut reader's reservation comes back once its reply ends: it covers
  // what it would under each bound.
  auto relieve = [&](const Reader& r) {
    lack.all -= std::min(lack.all, r.reserved);
    if (mine_anonymous && anonymous_party(r.party)) lack.anonymous -= std::min(lack.anonymous, r.reserved);
    if (r.party == party) lack.party -= std::min(lack.party, r.reserved);
  };
  auto helps = [&](const Reader& r) {
    return lack.all > 0 || (lack.anonymous > 0 && anonymous_party(r.party)) || (lack.party > 0 && r.party == party);
  };
  std::vector<Reader*> candidates;
  for (auto& [file, r] : readers_) {
    // Readers already asked to cut count against the lack first and are never asked again.
    if (r.cut_asked)
      relieve(r);
    else
      candidates.push_back(&r);
  }
  // Largest reservations come first, with ties in readers_' order, so the fewest cuts cover the
  // lack.
  std::ranges::stable_sort(candidates, std::ranges::greater{}, &Reader::reserved);
  for (Reader* r : candidates) {
    if (!lack.any()) break;
    // A reader is cut only if it helps a lack still open and has stopped by the stall window and
    // rate.
    if (!helps(*r) || !r->progress->stopped(now, window_, ReplyRoom::kStallRate)) continue;
    r->cut_asked = true;
    ++cut_count_;
    relieve(*r);
    // The cut runs with mu_ held.
    r->cut();
  }
}

void Spool::give_back(const std::string& party, uint64_t reserved) {
  std::lock_guard lock(mu_);
  // These counters are unsigned: each give_back must match bytes added earlier for the same party.
  reserved_ -= reserved;
  if (anonymous_party(party)) anonymous_reserved_ -= reserved;
  auto it = parties_.find(party);
  if (it != parties_.end()) {
    it->second -= reserved;
    // An entry goes once its reservation reaches zero, so parties_ counts only parties holding
    // space.
    if (it->second == 0) {
      parties_.erase(it);
      if (anonymous_party(party)) --anonymous_parties_;
    }
  }
}

void Spool::set_free_bytes(FreeBytes free_bytes) {
  std::lock_guard lock(mu_);
  free_bytes_ = std::move(free_bytes);
}

void Spool::set_stall_window(Clock::duration window) {
  std::lock_guard lock(mu_);
  window_ = window;
  // A new window or clock lets the next take that does not fit rescan at once.
  reclaim_due_ = true;
}

void Spool::set_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
  reclaim_due_ = true;
}

uint64_t Spool::reserved() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

uint64_t Spool::readers_cut() const {
  std::lock_guard lock(mu_);
  return cut_count_;
}

size_t Spool::readers_stopped() const {
  std::lock_guard lock(mu_);
  const Clock::time_point now = clock_();
  return static_cast<size_t>(std::ranges::count_if(readers_, [&](const auto& entry) {
    return entry.second.progress->stopped(now, window_, ReplyRoom::kStallRate);
  }));
}

std::atomic<int>& Spool::write_fault() {
  // One fault code per process, shared by every Spool; 0 means none.
  static std::atomic<int> fault{0};
  return fault;
}

std::atomic<int>& Spool::send_fault() {
  static std::atomic<int> fault{0};
  return fault;
}

}  // namespace tolvo::server
