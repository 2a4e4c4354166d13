#include "server/pack_blocks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "protocol/chunk_pack.h"
#include "store/fs.h"

namespace tolvo::server {
namespace {

using protocol::ChunkPack;
using protocol::Hash;

Error gone_error(const Hash& hash) { return Error::msg(fmt::format("chunk {} is gone from the disk", hash.fmt())); }

Error resized_error(const Hash& hash, uint64_t now, uint64_t then) {
  return Error::msg(fmt::format("chunk {} is {} bytes now, {} when the reply began", hash.fmt(), now, then));
}

Error damaged_error(const Hash& hash) {
  return Error::msg(fmt::format("chunk {} is damaged on disk: its content does not match its hash", hash.fmt()));
}

// A record's header: the hash, then the length in four bytes, high first.
void header_of(const Hash& hash, uint64_t size, char (&out)[ChunkPack::kHeaderSize]) {
  std::copy(hash.bytes.begin(), hash.bytes.end(), out);
  const auto len = static_cast<uint32_t>(size);
  out[32] = static_cast<char>(len >> 24);
  out[33] = static_cast<char>(len >> 16);
  out[34] = static_cast<char>(len >> 8);
  out[35] = static_cast<char>(len);
}

// Grows block by n bytes that the caller overwrites at once; gives where
// they start. (The length meant is returned: g++ 12's library passes the
// grown capacity.)
char* grow(std::string& block, size_t n) {
  const size_t old = block.size();
  block.resize_and_overwrite(old + n, [old, n](char*, size_t) { return old + n; });
  return block.data() + old;
}

// out.size() bytes of the chunk file from offset; the file's length must
// still be size.
Status read_at(const store::ChunkStore& chunks, const Hash& hash, uint64_t size, uint64_t offset,
               std::span<char> out) {
  auto fd = store::open_file(chunks.chunk_path(hash), O_RDONLY);
  if (!fd) {
    if (fd.error().kind() == Error::Kind::kOs && fd.error().code() == ENOENT) return fail(gone_error(hash));
    return fail(std::move(fd.error()));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_os());
  if (static_cast<uint64_t>(st.st_size) != size) return fail(resized_error(hash, static_cast<uint64_t>(st.st_size), size));
  size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::pread(fd->get(), out.data() + used, out.size() - used, static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // Shorter than it was a moment ago.
    if (n == 0) return fail(resized_error(hash, offset + used, size));
    used += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

PackBlocks::PackBlocks(std::shared_ptr<const store::ChunkStore> chunks, std::shared_ptr<const std::vector<Hash>> hashes,
                       std::shared_ptr<const std::vector<uint64_t>> sizes, size_t block_bytes,
                       std::shared_ptr<ReplyRoom::Grant> list_room)
    : chunks_(std::move(chunks)),
      hashes_(std::move(hashes)),
      sizes_(std::move(sizes)),
      block_bytes_(std::max<size_t>(block_bytes, 1)),
      list_room_(std::move(list_room)) {
  for (uint64_t size : *sizes_) left_ += ChunkPack::kHeaderSize + size;
}

Status PackBlocks::next(std::string& block, size_t most) {
  Status st = fill(block, std::clamp<size_t>(most, 1, block_bytes_));
  // The block being made goes with the failure: one found within the first
  // block is still the reply's failure, before any byte went out.
  if (!st) block.clear();
  return st;
}

Status PackBlocks::fill(std::string& block, size_t limit) {
  if (left_ == 0) return {};
  const auto want = static_cast<size_t>(std::min<uint64_t>(limit, left_));
  if (block.capacity() < want) block.reserve(want);
  earlier_.fill(0);
  size_t reads = 0;
  while (block.size() < limit && record_ < hashes_->size() && reads < kBlockReads) {
    const size_t room = limit - block.size();
    const Hash& hash = (*hashes_)[record_];
    const uint64_t size = (*sizes_)[record_];
    if (at_ != 0 || ChunkPack::kHeaderSize + size > room) {
      ++reads;
      if (auto st = piece(block, room); !st) return st;
      continue;
    }
    if (copy_earlier(block, hash, size)) {
      left_ -= ChunkPack::kHeaderSize + size;
      ++record_;
      continue;
    }
    ++reads;
    const size_t start = block.size();
    // The whole record: the chunk is checked before any of it is sent.
    char header[ChunkPack::kHeaderSize];
    header_of(hash, size, header);
    block.append(header, sizeof header);
    char* into = grow(block, static_cast<size_t>(size));
    auto found = chunks_->read_into(hash, std::span<char>(into, static_cast<size_t>(size)));
    Status st;
    if (!found) {
      st = fail(std::move(found.error()));
    } else if (!*found) {
      st = fail(gone_error(hash));
    } else if (**found != size) {
      st = fail(resized_error(hash, **found, size));
    }
    if (!st) {
      block.resize(block.size() - size - ChunkPack::kHeaderSize);
      return st;
    }
    earlier_[hash.bytes[0]] = static_cast<uint32_t>(start + 1);
    left_ -= ChunkPack::kHeaderSize + size;
    ++record_;
  }
  return {};
}

bool PackBlocks::copy_earlier(std::string& block, const Hash& hash, uint64_t size) {
  const uint32_t at = earlier_[hash.bytes[0]];
  if (at == 0) return false;
  const size_t start = at - 1;
  // A hash names one size for the whole reply: the same record again.
  if (std::memcmp(block.data() + start, hash.bytes.data(), hash.bytes.size()) != 0) return false;
  const size_t n = ChunkPack::kHeaderSize + static_cast<size_t>(size);
  char* into = grow(block, n);
  std::memcpy(into, block.data() + start, n);
  return true;
}

Status PackBlocks::piece(std::string& block, size_t room) {
  const Hash& hash = (*hashes_)[record_];
  const uint64_t size = (*sizes_)[record_];
  if (at_ < ChunkPack::kHeaderSize) {
    char header[ChunkPack::kHeaderSize];
    header_of(hash, size, header);
    const auto n = static_cast<size_t>(std::min<uint64_t>(room, ChunkPack::kHeaderSize - at_));
    block.append(header + at_, n);
    at_ += n;
    left_ -= n;
    if (at_ == ChunkPack::kHeaderSize) hasher_ = protocol::Blake3Hasher();
    if (at_ < ChunkPack::kHeaderSize || size > 0) return {};
  }
  const uint64_t offset = at_ - ChunkPack::kHeaderSize;
  const auto n = static_cast<size_t>(std::min<uint64_t>(room, size - offset));
  char* into = grow(block, n);
  if (auto st = read_at(*chunks_, hash, size, offset, std::span<char>(into, n)); !st) {
    block.resize(block.size() - n);
    return st;
  }
  hasher_.update(std::string_view(into, n));
  if (offset + n == size) {
    // The last piece goes out only with the whole chunk checked.
    if (hasher_.finalize() != hash) {
      block.resize(block.size() - n);
      return fail(damaged_error(hash));
    }
    ++record_;
    at_ = 0;
  } else {
    at_ += n;
  }
  left_ -= n;
  return {};
}

size_t PackBlocks::held_bytes() const {
  return sizeof(*this) + hashes_->capacity() * sizeof(Hash) + sizes_->capacity() * sizeof(uint64_t);
}

}  // namespace tolvo::server
