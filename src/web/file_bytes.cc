#include "web/file_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tolvo::web {

using protocol::ChunkRef;
using protocol::Hash;
using protocol::Manifest;

Error chunk_missing_context(const ChunkRef& chunk) {
  return Error::msg(fmt::format("chunk {} is not on the server", chunk.hash.fmt()));
}

Result<Manifest> load_manifest(const store::ChunkStore& chunks, const Hash& hash) {
  auto bytes = chunks.read(hash);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return fail(fmt::format("manifest {} is not on the server", hash.fmt()));
  auto manifest = Manifest::from_json(**bytes);
  if (!manifest) {
    return fail(Error::msg(manifest.error().fmt()).context(fmt::format("manifest {}", hash.fmt())));
  }
  return std::move(*manifest);
}

namespace {

// Writes n zero bytes from one block made on first need.
class Zeros {
 public:
  Status write(uint64_t n, ByteWriter& out) {
    if (n == 0) return {};
    if (block_.empty()) block_.assign(kZeroBlock, '\0');
    while (n > 0) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kZeroBlock));
      if (auto st = out.write_all(std::string_view(block_).substr(0, piece)); !st) return st;
      n -= piece;
    }
    return {};
  }

 private:
  std::string block_;
};

}  // namespace

Status write_file_bytes(const store::ChunkStore& chunks, const Manifest& manifest, uint64_t start,
                        uint64_t end, ByteWriter& out) {
  std::string chunk_buffer;
  return write_file_bytes(chunks, manifest, start, end, out, chunk_buffer);
}

Status write_file_bytes(const store::ChunkStore& chunks, const Manifest& manifest, uint64_t start,
                        uint64_t end, ByteWriter& out, std::string& buffer) {
  Zeros zeros;
  uint64_t pos = start;
  for (const auto& segment : manifest.segments) {
    uint64_t chunk_start = segment.offset;
    for (const ChunkRef& chunk : segment.chunks) {
      const uint64_t chunk_end = chunk_start + chunk.len;
      const uint64_t begin = chunk_start;
      chunk_start = chunk_end;
      if (chunk_end <= pos) continue;
      if (begin >= end) return zeros.write(end - pos, out);
      if (pos < begin) {
        if (auto st = zeros.write(begin - pos, out); !st) return st;
        pos = begin;
      }
      // One buffer for every chunk: a fresh one per chunk would cost the
      // allocator's page faults on every megabyte served.
      if (buffer.size() < chunk.len) buffer.resize(chunk.len);
      auto length = chunks.read_into(chunk.hash, std::span<char>(buffer.data(), chunk.len));
      if (!length) return fail(std::move(length.error()));
      if (!*length) return fail(chunk_missing_context(chunk));
      if (**length != chunk.len) {
        return fail(
            fmt::format("chunk {} is not the length its manifest says", chunk.hash.fmt()));
      }
      const uint64_t stop = std::min(chunk_end, end);
      const std::string_view part = std::string_view(buffer.data(), chunk.len)
                                        .substr(static_cast<size_t>(pos - begin),
                                                static_cast<size_t>(stop - pos));
      if (auto st = out.write_all(part); !st) return st;
      pos = stop;
    }
  }
  return pos < end ? zeros.write(end - pos, out) : Status{};
}

Status write_content(const store::ChunkStore& chunks, const Hash& manifest_hash, uint64_t size,
                     uint64_t start, uint64_t end, ByteWriter& out) {
  auto manifest = load_manifest(chunks, manifest_hash);
  if (!manifest) return fail(std::move(manifest.error()));
  if (manifest->size != size) {
    return fail(fmt::format("manifest {} says {} bytes, its revision {}", manifest_hash.fmt(),
                            manifest->size, size));
  }
  if (auto st = write_file_bytes(chunks, *manifest, start, end, out); !st) return st;
  return out.flush();
}

}  // namespace tolvo::web
