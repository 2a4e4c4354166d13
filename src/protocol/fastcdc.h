// Content-defined chunking with FastCDC 2020 (normalisation level 1, two
// bytes per step), fixed to the sizes the server cuts uploads with: at least
// 512 KiB, about 2 MiB on average, at most 8 MiB per chunk.
//
// The cut points are those of the published algorithm over the whole input,
// used exactly as published, off-by-one of its odd steps included: chunks of
// the same bytes come out the same in every file and every run, which is
// what lets an upload share chunks with earlier ones. Changing anything here
// (table, masks, sizes, the order of the steps) silently stops that sharing.
#ifndef TOLVO_PROTOCOL_FASTCDC_H_
#define TOLVO_PROTOCOL_FASTCDC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace tolvo::protocol {

struct FastCdc {
  static constexpr size_t kMin = 524288;
  static constexpr size_t kAvg = 2097152;
  static constexpr size_t kMax = 8388608;

  // 22 one bits, used before the average point; 20 one bits after it.
  static constexpr uint64_t kMaskS = 0x0000d93767537000;
  static constexpr uint64_t kMaskL = 0x0000d91747537000;

  // GEAR[i]: the first 8 bytes, big-endian, of MD5 of 64 bytes equal to i.
  static const std::array<uint64_t, 256>& gear();

  // The length of the chunk that starts at data[0], data being the input
  // from there on (or at least its next kMax bytes): all of data when it
  // holds at most kMin bytes, otherwise between kMin and min(size, kMax).
  static size_t cut(std::span<const uint8_t> data);
};

// Where a chunker reads from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes (out is never empty) into out: how many,
  // 0 only at the end; any smaller count is allowed anywhere.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

// Cuts a stream into the chunks FastCdc::cut gives over the whole stream,
// whatever sizes the source's reads return: before each cut the buffer of
// kMax bytes is refilled completely, or up to the end.
class FastCdcReader {
 public:
  explicit FastCdcReader(ByteSource& source);

  // The next chunk's bytes, valid until the next call; empty at the end.
  // A read error of the source unchanged (the reader is then done with).
  Result<std::span<const uint8_t>> next();

  // Bytes handed out in chunks so far.
  uint64_t consumed() const { return consumed_; }

 private:
  Status refill();

  ByteSource& source_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of the bytes read
  bool at_end_ = false;
  uint64_t consumed_ = 0;
};

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_FASTCDC_H_
