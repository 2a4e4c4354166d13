#include "store/chunks.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "protocol/blake3.h"
#include "protocol/utf8.h"
#include "store/fs.h"
#include "store/parallel.h"
#include "util/random.h"

namespace tolvo::store {
namespace {

using protocol::Hash;

Error damaged(const Hash& hash) {
  return Error::msg(
      fmt::format("chunk {} is damaged on disk: its content does not match its hash", hash.fmt()));
}

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// Bytes that are not UTF-8 become U+FFFD, one for each maximal ill-formed
// subpart, as Unicode recommends.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    if (auto c = protocol::next_utf8_char(bytes.substr(i))) {
      out.append(bytes.substr(i, c->len));
      i += c->len;
      continue;
    }
    protocol::append_utf8(out, 0xFFFD);
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    size_t len = 1;
    uint8_t lo = 0x80, hi = 0xBF;
    if (in(b0, 0xC2, 0xDF)) {
      len = 2;
    } else if (in(b0, 0xE0, 0xEF)) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (in(b0, 0xF0, 0xF4)) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    if (len > 1 && j < bytes.size() && in(static_cast<uint8_t>(bytes[j]), lo, hi)) {
      ++j;
      while (j < i + len && j < bytes.size() && in(static_cast<uint8_t>(bytes[j]), 0x80, 0xBF)) ++j;
    }
    i = j;
  }
  return out;
}

// A planned write: the temporary path, the chunk's bytes, the final path.
struct ChunkWrite {
  std::string tmp;
  std::string_view bytes;
  std::string final_path;
};

std::string fan_out_dir(const std::string& chunk_path) { return parent_dir(chunk_path); }

void remove_temps(const std::vector<ChunkWrite>& writes, size_t from) {
  for (size_t i = from; i < writes.size(); ++i) {
    // A temporary file that was never created is simply not there.
    (void)remove_file(writes[i].tmp);
  }
}

// Reads up to n bytes at offset, all of them unless the file ends first:
// their count, or -1 with errno. With nowait only from the page cache,
// failing with EAGAIN where a byte is not there.
ssize_t read_full(int fd, char* out, size_t n, uint64_t offset, bool nowait) {
  size_t used = 0;
  while (used < n) {
    ssize_t got;
    if (nowait) {
      struct iovec iov{out + used, n - used};
      got = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset + used), RWF_NOWAIT);
    } else {
      got = ::pread(fd, out + used, n - used, static_cast<off_t>(offset + used));
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(used);
}

// What checked_part found.
struct PartRead {
  enum class Kind { kRead, kDamaged, kUnchecked, kFailed };
  Kind kind = Kind::kFailed;
  // For kRead: the file's length (as far as it could be read), out holding
  // the part when it is the length asked for. For kFailed: errno.
  uint64_t length = 0;
};

// The part [offset, offset + out.size()) of the open chunk file fd (whose
// fstat is st), once the file is known to hash to hash: remembered in
// checked for this very file, or read whole in pieces and hashed (when it
// is at most max_check bytes, else kUnchecked), the part copied on the
// way, and then remembered.
PartRead checked_part(CheckedChunks& checked, int fd, const struct stat& st, const Hash& hash, uint64_t length,
                      uint64_t offset, std::span<char> out, bool nowait, uint64_t max_check) {
  using Kind = PartRead::Kind;
  if (offset + out.size() > length) fatal("a part read past its chunk's end");
  const auto file_length = static_cast<uint64_t>(st.st_size);
  if (file_length != length) return PartRead{Kind::kRead, file_length};
  const FileStamp stamp = FileStamp::of(st);
  if (checked.holds(hash, stamp)) {
    const ssize_t got = read_full(fd, out.data(), out.size(), offset, nowait);
    if (got < 0) return PartRead{Kind::kFailed, static_cast<uint64_t>(errno)};
    // Shorter than it was a moment ago: report the length found.
    return PartRead{Kind::kRead, static_cast<size_t>(got) < out.size() ? offset + static_cast<uint64_t>(got) : length};
  }
  if (length > max_check) return PartRead{Kind::kUnchecked, 0};
  // Pieces of this size hash at full speed and fit any thread's stack.
  constexpr size_t kPiece = 65'536;
  char piece[kPiece];
  protocol::Blake3Hasher hasher;
  const uint64_t part_end = offset + out.size();
  uint64_t pos = 0;
  while (pos < length) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, length - pos));
    // A piece wholly inside the part is read where it goes.
    const bool inside = pos >= offset && pos + n <= part_end;
    char* into = inside ? out.data() + (pos - offset) : piece;
    const ssize_t got = read_full(fd, into, n, pos, nowait);
    if (got < 0) return PartRead{Kind::kFailed, static_cast<uint64_t>(errno)};
    const auto used = static_cast<size_t>(got);
    hasher.update(std::string_view(into, used));
    if (!inside) {
      const uint64_t lo = std::max(offset, pos);
      const uint64_t hi = std::min(part_end, pos + used);
      if (lo < hi) std::memcpy(out.data() + (lo - offset), piece + (lo - pos), static_cast<size_t>(hi - lo));
    }
    if (used < n) return PartRead{Kind::kRead, pos + used};
    pos += n;
  }
  if (hasher.finalize() != hash) return PartRead{Kind::kDamaged, length};
  checked.add(hash, stamp);
  return PartRead{Kind::kRead, length};
}

// Opens path only when it resolves from the kernel's caches: the
// descriptor, or -1 with errno (ENOENT for a file known to be missing).
int open_cached(const std::string& path) {
  struct open_how how = {};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  for (;;) {
    const int raw = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (raw >= 0 || errno != EINTR) return raw;
  }
}

// The chunk file at path opened to read; nothing when there is none.
Result<std::optional<UniqueFd>> open_chunk(const std::string& path) {
  auto fd = open_file(path, O_RDONLY);
  if (fd) return std::optional<UniqueFd>(std::move(*fd));
  if (fd.error().kind() == Error::Kind::kOs && fd.error().code() == ENOENT) return std::optional<UniqueFd>();
  return fail(std::move(fd.error()));
}

}  // namespace

std::string ChunkStore::chunk_path(const Hash& hash) const {
  std::string hex = hash.fmt();
  return fmt::format("{}/chunks/{}/{}", dir_, std::string_view(hex).substr(0, 2), hex);
}

Status ChunkStore::store(std::span<const Chunk> batch) const {
  // 1. Check every chunk before anything touches the disk.
  if (auto st = run_parallel(batch.size(),
                             [&](size_t i) -> Status {
                               if (protocol::blake3(batch[i].bytes) != batch[i].hash) {
                                 return fail(fmt::format("chunk {} does not match its hash",
                                                         batch[i].hash.fmt()));
                               }
                               return {};
                             });
      !st) {
    return st;
  }
  return write_checked(batch);
}

Status ChunkStore::store(std::span<const protocol::VerifiedChunk> batch) const {
  std::vector<Chunk> chunks;
  chunks.reserve(batch.size());
  for (const protocol::VerifiedChunk& c : batch) chunks.push_back(Chunk{c.hash(), c.bytes()});
  return write_checked(chunks);
}

Status ChunkStore::write_checked(std::span<const Chunk> batch) const {
  // 2. Plan, in batch order.
  std::unordered_set<Hash> seen;
  std::set<std::string> to_sync;
  std::vector<ChunkWrite> writes;
  for (const Chunk& chunk : batch) {
    if (!seen.insert(chunk.hash).second) continue;
    std::string final_path = chunk_path(chunk.hash);
    auto existing = read_file(final_path);
    if (existing && *existing == chunk.bytes) {
      to_sync.insert(fan_out_dir(final_path));
      continue;
    }
    auto tmp = temp_name(fmt::format("{}/incoming/{}", dir_, chunk.hash.fmt()), Random::system());
    if (!tmp) return fail(std::move(tmp.error()));
    writes.push_back(ChunkWrite{std::move(*tmp), chunk.bytes, std::move(final_path)});
  }

  // 3.1 Fan-out directories exist, and a new one's entry is on disk, before
  // any chunk is renamed into it.
  bool made_dir = false;
  for (const ChunkWrite& w : writes) {
    std::string fan_out = fan_out_dir(w.final_path);
    struct stat st;
    if (::stat(fan_out.c_str(), &st) == 0) continue;
    auto created = create_dirs(fan_out, 0777);
    if (!created) return fail(std::move(created.error()));
    // Also when another writer made it in between: its sync of chunks may
    // not be done by the time this batch returns.
    made_dir = true;
  }
  if (made_dir) {
    if (auto st = sync_dir(dir_ + "/chunks"); !st) return st;
  }

  // 3.2 Temporary files, each synced.
  if (auto st = run_parallel(writes.size(),
                             [&](size_t i) {
                               return write_file_synced(writes[i].tmp, writes[i].bytes, 0666);
                             });
      !st) {
    remove_temps(writes, 0);
    return st;
  }

  // 4. Renames, in plan order.
  std::optional<Error> rename_error;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (auto st = rename_file(writes[i].tmp, writes[i].final_path); !st) {
      rename_error = std::move(st.error());
      remove_temps(writes, i);
      break;
    }
    to_sync.insert(fan_out_dir(writes[i].final_path));
  }

  // 5. Each directory that received or holds a chunk of the batch, once.
  std::vector<std::string> dirs(to_sync.begin(), to_sync.end());
  Status synced = run_parallel(dirs.size(), [&](size_t i) { return sync_dir(dirs[i]); });

  // 6. The rename error is the one the caller can act on.
  if (rename_error) return fail(std::move(*rename_error));
  return synced;
}

Result<std::optional<std::string>> ChunkStore::read(const Hash& hash) const {
  auto bytes = read_file(chunk_path(hash));
  if (!bytes) {
    if (bytes.error().kind() == Error::Kind::kOs && bytes.error().code() == ENOENT) {
      return std::optional<std::string>();
    }
    return fail(std::move(bytes.error()));
  }
  if (protocol::blake3(*bytes) != hash) return fail(damaged(hash));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<uint64_t>> ChunkStore::read_into(const Hash& hash, std::span<char> out) const {
  auto opened = open_chunk(chunk_path(hash));
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return std::optional<uint64_t>();
  const UniqueFd& fd = **opened;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length != out.size()) return std::optional<uint64_t>(length);
  size_t used = 0;
  while (used < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // Shorter than it was a moment ago: report the length found.
    if (n == 0) return std::optional<uint64_t>(used);
    used += static_cast<size_t>(n);
  }
  if (protocol::blake3(std::string_view(out.data(), out.size())) != hash) return fail(damaged(hash));
  return std::optional<uint64_t>(length);
}

Result<std::optional<uint64_t>> ChunkStore::read_checked_at(const Hash& hash, uint64_t length, uint64_t offset,
                                                            std::span<char> out) const {
  auto opened = open_chunk(chunk_path(hash));
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return std::optional<uint64_t>();
  const UniqueFd& fd = **opened;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  const PartRead got = checked_part(checked_, fd.get(), st, hash, length, offset, out, false, UINT64_MAX);
  switch (got.kind) {
    case PartRead::Kind::kRead:
      return std::optional<uint64_t>(got.length);
    case PartRead::Kind::kDamaged:
      return fail(damaged(hash));
    case PartRead::Kind::kFailed:
      return fail(Error::os(static_cast<int>(got.length)));
    case PartRead::Kind::kUnchecked:
      break;
  }
  fatal("a chunk of any length is checked");
}

ChunkStore::CachedRead ChunkStore::read_cached_checked_at(const Hash& hash, uint64_t length, uint64_t offset,
                                                         std::span<char> out, uint64_t max_check) const {
  using Kind = CachedRead::Kind;
  const int raw = open_cached(chunk_path(hash));
  if (raw < 0) return CachedRead{errno == ENOENT ? Kind::kMissing : Kind::kNotCached, 0, {}};
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return CachedRead{Kind::kNotCached, 0, {}};
  const PartRead got = checked_part(checked_, fd.get(), st, hash, length, offset, out, true, max_check);
  switch (got.kind) {
    case PartRead::Kind::kRead:
      return CachedRead{Kind::kRead, got.length, FileStamp::of(st)};
    case PartRead::Kind::kDamaged:
      return CachedRead{Kind::kDamaged, got.length, {}};
    case PartRead::Kind::kUnchecked:
    case PartRead::Kind::kFailed:
      break;
  }
  return CachedRead{Kind::kNotCached, 0, {}};
}

ChunkStore::CachedRead ChunkStore::read_cached_at(const Hash& hash, uint64_t offset, std::span<char> out) const {
  using Kind = CachedRead::Kind;
  const CachedRead not_cached{Kind::kNotCached, 0, {}};
  const int raw = open_cached(chunk_path(hash));
  if (raw < 0) return errno == ENOENT ? CachedRead{Kind::kMissing, 0, {}} : not_cached;
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return not_cached;
  const auto length = static_cast<uint64_t>(st.st_size);
  const FileStamp stamp = FileStamp::of(st);
  if (offset + out.size() > length) return CachedRead{Kind::kRead, length, stamp};
  size_t used = 0;
  while (used < out.size()) {
    struct iovec iov{out.data() + used, out.size() - used};
    const ssize_t n = ::preadv2(fd.get(), &iov, 1, static_cast<off_t>(offset + used), RWF_NOWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return not_cached;
    }
    // Shorter than it was a moment ago: report the length found.
    if (n == 0) return CachedRead{Kind::kRead, offset + used, stamp};
    used += static_cast<size_t>(n);
  }
  return CachedRead{Kind::kRead, length, stamp};
}

Result<std::optional<uint64_t>> ChunkStore::size(const Hash& hash) const {
  struct stat st;
  if (::stat(chunk_path(hash).c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<uint64_t>();
    return fail(Error::last_os());
  }
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

Result<bool> ChunkStore::is_intact(const Hash& hash) const {
  auto bytes = read_file(chunk_path(hash));
  if (!bytes) {
    if (bytes.error().kind() == Error::Kind::kOs && bytes.error().code() == ENOENT) return false;
    return fail(std::move(bytes.error()));
  }
  return protocol::blake3(*bytes) == hash;
}

Result<bool> ChunkStore::verify(const Hash& hash) const {
  auto opened = open_chunk(chunk_path(hash));
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return false;
  const UniqueFd& fd = **opened;
  auto bytes = read_all(fd.get());
  if (!bytes) return fail(std::move(bytes.error()));
  // Only advice: a kernel that ignores it costs page cache, not correctness.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  if (protocol::blake3(*bytes) != hash) return fail(damaged(hash));
  return true;
}

Result<std::vector<Hash>> ChunkStore::walk() const {
  const std::string chunks = dir_ + "/chunks";
  auto fan_outs = list_dir(chunks);
  if (!fan_outs) return fail(std::move(fan_outs.error()));
  std::vector<Hash> hashes;
  for (const std::string& fan_out : *fan_outs) {
    auto names = list_dir(chunks + "/" + fan_out);
    if (!names) return fail(std::move(names.error()));
    for (const std::string& name : *names) {
      std::string text = lossy_utf8(name);
      auto hash = Hash::from_hex(text);
      if (!hash) {
        return fail(Error::msg(std::move(hash.error()))
                        .context(fmt::format("stray file in chunk store: {}", text)));
      }
      hashes.push_back(*hash);
    }
  }
  return hashes;
}

Status prepare_store_dir(const std::string& dir) {
  const std::string chunks = dir + "/chunks";
  const std::string incoming = dir + "/incoming";
  if (auto made = create_dirs(chunks, 0777); !made) return fail(std::move(made.error()));
  if (auto made = create_dirs(incoming, 0777); !made) return fail(std::move(made.error()));
  // A crash may have left a fan-out directory's entries unsynced.
  auto fan_outs = list_dir(chunks);
  if (!fan_outs) return fail(std::move(fan_outs.error()));
  for (const std::string& fan_out : *fan_outs) {
    if (auto st = sync_dir(chunks + "/" + fan_out); !st) return st;
  }
  auto leftovers = list_dir(incoming);
  if (!leftovers) return fail(std::move(leftovers.error()));
  for (const std::string& name : *leftovers) {
    if (auto st = remove_file(incoming + "/" + name); !st) return st;
  }
  return sync_dir(dir);
}

}  // namespace tolvo::store
