/*
 * Builds a stored ZIP archive in one forward pass. ZipOutput::write_header checks the name, builds
 * an entry's local header and its central record together, keeps the record in a CentralDirectory
 * and writes the header; write_data and add_data advance offset_, so each later header's position
 * is known. finish must come last: it copies the kept records through the same writer, so offset_
 * counts them too, then appends the end records and flushes. CentralDirectory keeps records in a
 * string and, when a spill directory is set, moves them to an unnamed file once the string would
 * outgrow its limit.
 */
#include "web/zip_writer.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "protocol/utf8.h"

namespace tolvo::web {

namespace {

// This is the largest 32-bit field value and also, written as 0xFFFFFFFF, the marker that sends a
// reader to the Zip64 copy, so a value equal to it needs Zip64 too.
constexpr uint64_t k32 = 0xFFFFFFFF;
constexpr uint16_t kMadeBy = 0x032D;  // Unix, format 4.5
constexpr uint16_t kUtf8Names = 0x0800;

// Fields are little-endian, low byte first, as the ZIP format stores them.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The central directory is copied out in pieces of this size.
constexpr size_t kCopyPiece = 65'536;

// Example: a size of 0x100000001 is written as 0xFFFFFFFF, and the real value goes in the Zip64
// field.
uint32_t cap32(uint64_t v) { return static_cast<uint32_t>(std::min(v, k32)); }

// The extended timestamp field is id 0x5455, 5 data bytes, a flags byte whose bit 0 says a
// modification time follows, then the 32-bit Unix time. That is 9 bytes in all, or nothing when
// has_time is false.
void put_timestamp_field(std::string& out, bool has_time, uint32_t mtime32) {
  if (!has_time) return;
  put16(out, 0x5455);
  put16(out, 5);
  out.push_back(0x01);
  put32(out, mtime32);
}

// Days since 1970-01-01 to a proleptic Gregorian date, for any count.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Adding 719468 puts day 0 on 0000-03-01, so each computed year runs from March to February and
  // a leap day is its last. 146097 is the days in a 400-year era, and the floored division keeps
  // negative counts in the right era.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0 = March, 11 = February), so January and February belong to the
  // next calendar year, hence the increment below.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

// libdeflate_crc32 continues from the running value, so the pieces give the CRC-32 of their
// concatenation; an empty piece leaves it unchanged.
Status Crc32Writer::write_all(std::string_view bytes) {
  crc_ = ::libdeflate_crc32(crc_, bytes.data(), bytes.size());
  return {};
}

DosTime dos_time(int64_t unix_seconds) {
  // 315,532,800 is 1980-01-01 00:00:00, the first DOS time, so earlier and negative times become
  // it. secs is then positive, and the division and remainder need no floor handling.
  const int64_t secs = std::max<int64_t>(unix_seconds, 315'532'800);
  const int64_t days = secs / 86400;
  const int64_t rem = secs % 86400;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  // The DOS year is 7 bits counted from 1980, so 2107 is its last year; month and day are kept.
  year = std::min<int64_t>(year, 2107);
  const auto hour = static_cast<unsigned>(rem / 3600);
  const auto minute = static_cast<unsigned>(rem % 3600 / 60);
  const auto second = static_cast<unsigned>(rem % 60);
  // Example: 1,700,000,000 is day 19,675 with 80,000 seconds left, i.e. 2023-11-14 22:13:20. The
  // time is 22<<11 | 13<<5 | 20/2 = 0xB1AA and the date is 43<<9 | 11<<5 | 14 = 0x576E.
  return DosTime{static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2),
                 static_cast<uint16_t>(static_cast<unsigned>(year - 1980) << 9 | month << 5 | day)};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (auto ch = protocol::next_utf8_char(bytes.substr(i))) {
      out.append(bytes.substr(i, ch->len));
      i += ch->len;
      continue;
    }
    // The ill-formed sequence is the longest prefix that could still have
    // begun a character, at least one byte.
    const auto b = static_cast<unsigned char>(bytes[i]);
    // need is how many continuation bytes the lead byte asks for. A byte that cannot lead a
    // character keeps need at 0 and is replaced alone. lo and hi narrow the first continuation
    // byte to exclude overlong forms (after 0xE0 or 0xF0), surrogates (after 0xED) and code points
    // past U+10FFFF (after 0xF4).
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    size_t len = 1;
    // Example: \xED\xA0\x80 stops at once because 0xA0 is above 0x9F, so each of its three bytes
    // gets a replacement. \xE2\x82x takes two bytes into one replacement and keeps the x. The size
    // check lets a sequence cut off by the end count as one.
    for (size_t k = 0; k < need && i + len < bytes.size(); ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + len]);
      if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) break;
      ++len;
    }
    out.append("\xEF\xBF\xBD");
    i += len;
  }
  return out;
}

std::string zip_name_component(std::string_view raw) {
  std::string part = lossy_utf8(raw);
  // '\\' is ASCII, so lossy_utf8 never alters it and the replacement can run afterwards.
  std::replace(part.begin(), part.end(), '\\', '_');
  return part;
}

std::string zip_entry_name(const std::vector<std::string>& components, bool folder) {
  std::string name;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) name.push_back('/');
    name += zip_name_component(components[i]);
  }
  // An empty component list gives an empty name, or "/" for a folder.
  if (folder) name.push_back('/');
  return name;
}

Status check_zip_name(std::string_view name) {
  // Exactly 65,535 bytes still fits the 16-bit name length field.
  if (name.size() <= kZipMaxName) return {};
  return fail(fmt::format("an entry name of {} bytes is longer than a zip archive allows",
                          name.size()));
}

Status CentralDirectory::spill() {
  // O_TMPFILE makes a file with no name in spill_dir_, so nothing is left behind once the
  // descriptor closes.
  int fd = ::open(spill_dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // open reports unsupported unnamed files with these errors; any other failure goes straight to
  // the error below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, gone at once.
    std::string path = spill_dir_ + "/zip-directory.XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    // Unlinking at once leaves only the descriptor, as with O_TMPFILE; if mkostemp failed, fd
    // stays negative.
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return fail(Error::last_os().context(fmt::format("keep a zip archive's directory in {}", spill_dir_)));
  file_ = store::UniqueFd(fd);
  return {};
}

// Writes all of memory_ at the file's end, looping over short writes and retrying on EINTR.
// file_size_ grows and memory_ empties only after every byte is written.
Status CentralDirectory::write_out() {
  size_t used = 0;
  while (used < memory_.size()) {
    const ssize_t n = ::pwrite(file_.get(), memory_.data() + used, memory_.size() - used,
                               static_cast<off_t>(file_size_ + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os().context(fmt::format("keep a zip archive's directory in {}", spill_dir_)));
    }
    used += static_cast<size_t>(n);
  }
  file_size_ += used;
  memory_.clear();
  return {};
}

Status CentralDirectory::append(std::string_view record) {
  // Spilled before the memory would grow past the limit (a string grows
  // by doubling).
  const size_t need = memory_.size() + record.size();
  // Spills only when a directory is set, nothing is spilled yet, and this append would reallocate
  // past memory_limit_. Example with the 4 MiB limit: growing from 2 MiB to 4 MiB is allowed, but
  // at 4 MiB the next growth, to 8 MiB, spills first.
  if (!spill_dir_.empty() && !spilled() && need > memory_.capacity() &&
      std::max(need, 2 * memory_.capacity()) > memory_limit_) {
    if (auto st = spill(); !st) return st;
    if (auto st = write_out(); !st) return st;
    // Assigning a new string frees the large buffer, which clear() would keep. The small reserve
    // is the batch collected before each write_out.
    memory_ = std::string();
    memory_.reserve(kWriteBuffer);
  }
  memory_.append(record);
  // After a spill, records collect into batches of at least kWriteBuffer bytes, so the file gets
  // few, large writes.
  if (spilled() && memory_.size() >= kWriteBuffer) return write_out();
  return {};
}

Status CentralDirectory::read(uint64_t at, std::string& out, size_t max) const {
  // Offsets below file_size_ are in the file and the rest are in memory_. A range that crosses the
  // boundary reads its file part here and its memory part on the next pass.
  while (max > 0 && at < size()) {
    if (at >= file_size_) {
      const auto from = static_cast<size_t>(at - file_size_);
      const size_t n = std::min(max, memory_.size() - from);
      out.append(memory_, from, n);
      return {};
    }
    const auto n = static_cast<size_t>(std::min<uint64_t>(max, file_size_ - at));
    const size_t old = out.size();
    out.resize(old + n);
    const ssize_t got = ::pread(file_.get(), out.data() + old, n, static_cast<off_t>(at));
    // A zero return before file_size_ means the file holds fewer bytes than write_out put there.
    // The grown part of out is dropped in either case.
    if (got <= 0) {
      out.resize(old);
      if (got < 0 && errno == EINTR) continue;
      return fail((got < 0 ? Error::last_os() : Error::msg("the file is shorter than was written"))
                      .context(fmt::format("read a zip archive's directory in {}", spill_dir_)));
    }
    out.resize(old + static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
    max -= static_cast<size_t>(got);
  }
  return {};
}

// offset_ advances only after a successful write, so it stays the position of the next byte.
Status ZipOutput::write_all(std::string_view bytes) {
  if (auto st = out_.write_all(bytes); !st) return st;
  offset_ += bytes.size();
  return {};
}

Status ZipOutput::write_header(std::string_view name, bool is_folder, uint32_t mode, int64_t mtime,
                               uint32_t crc, uint64_t size) {
  // The name is checked first, so a name that is too long leaves the output, the directory and
  // count_ untouched.
  if (auto st = check_zip_name(name); !st) return st;
  // A negative or too-large mtime would wrap in the cast below, so such a time gets no timestamp
  // field; dos_time still clamps it for the DOS fields.
  const bool has_time = mtime >= 0 && mtime <= static_cast<int64_t>(k32);
  const auto mtime32 = static_cast<uint32_t>(mtime);
  const uint64_t header_offset = offset_;
  const DosTime dos = dos_time(mtime);

  // The local Zip64 field holds two 8-byte sizes, uncompressed then compressed, which are equal
  // because entries are stored.
  const bool zip64 = size >= k32;
  std::string extra;
  if (zip64) {
    put16(extra, 0x0001);
    put16(extra, 16);
    put64(extra, size);
    put64(extra, size);
  }
  put_timestamp_field(extra, has_time, mtime32);

  std::string h;
  h.reserve(30 + name.size() + extra.size());
  put32(h, 0x04034B50);
  // Version needed is 45 with Zip64 fields and 20 without, followed by the UTF-8 name flag and
  // method 0, stored.
  put16(h, zip64 ? 45 : 20);
  put16(h, kUtf8Names);
  put16(h, 0);
  put16(h, dos.time);
  put16(h, dos.date);
  put32(h, crc);
  put32(h, cap32(size));
  put32(h, cap32(size));
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, static_cast<uint16_t>(extra.size()));
  h += name;
  h += extra;

  // Its central record, made now: everything it repeats is known.
  const bool big_size = size >= k32;
  const bool big_offset = header_offset >= k32;
  std::string cextra;
  if (big_size || big_offset) {
    put16(cextra, 0x0001);
    // The central Zip64 field holds only the values that overflow, sizes first and then the
    // offset: 16, 8 or 24 bytes.
    put16(cextra, static_cast<uint16_t>((big_size ? 16 : 0) + (big_offset ? 8 : 0)));
    if (big_size) {
      put64(cextra, size);
      put64(cextra, size);
    }
    if (big_offset) put64(cextra, header_offset);
  }
  put_timestamp_field(cextra, has_time, mtime32);
  std::string c;
  c.reserve(46 + name.size() + cextra.size());
  put32(c, 0x02014B50);
  put16(c, kMadeBy);
  put16(c, big_size || big_offset ? 45 : 20);
  put16(c, kUtf8Names);
  put16(c, 0);
  put16(c, dos.time);
  put16(c, dos.date);
  put32(c, crc);
  put32(c, cap32(size));
  put32(c, cap32(size));
  put16(c, static_cast<uint16_t>(name.size()));
  put16(c, static_cast<uint16_t>(cextra.size()));
  // Comment length, starting disk and internal attributes, all zero.
  put16(c, 0);
  put16(c, 0);
  put16(c, 0);
  // The high 16 bits of the external attributes carry the Unix file type and permission bits, and
  // folders also set 0x10, the MS-DOS directory attribute. Example: a folder of mode 040755 gives
  // (040755 << 16) | 0x10.
  const uint32_t perm = mode & 0777;
  put32(c, is_folder ? ((0040000 | perm) << 16) | 0x10 : (0100000 | perm) << 16);
  put32(c, cap32(header_offset));
  c += name;
  c += cextra;
  if (auto st = central_.append(c); !st) return st;
  ++count_;
  return write_all(h);
}

std::string ZipOutput::end_records(uint64_t cd_offset) const {
  const uint64_t cd_size = central_.size();
  const uint64_t cd_end = cd_offset + cd_size;
  const uint64_t count = count_;
  std::string h;
  // A count of 0xFFFF, like a size or offset of 0xFFFFFFFF, is the marker itself, so 65,535
  // entries already need the Zip64 end records.
  if (cd_offset >= k32 || count >= 0xFFFF || cd_size >= k32) {
    // 44 is the Zip64 end record's length after its own size field (56 bytes in all). Disk numbers
    // are 0, and the count appears twice, for this disk and in total.
    put32(h, 0x06064B50);
    put64(h, 44);
    put16(h, kMadeBy);
    put16(h, 45);
    put32(h, 0);
    put32(h, 0);
    put64(h, count);
    put64(h, count);
    put64(h, cd_size);
    put64(h, cd_offset);
    // The locator points at cd_end because the Zip64 end record directly follows the directory;
    // the final 1 is the total number of disks.
    put32(h, 0x07064B50);
    put32(h, 0);
    put64(h, cd_end);
    put32(h, 1);
  }
  // The classic end record always comes last, with counts, size and offset capped at their markers
  // and no comment.
  put32(h, 0x06054B50);
  put16(h, 0);
  put16(h, 0);
  put16(h, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  put16(h, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  put32(h, cap32(cd_size));
  put32(h, cap32(cd_offset));
  put16(h, 0);
  return h;
}

Status ZipOutput::finish() {
  // The directory starts where the entry data ended.
  const uint64_t cd_offset = offset_;
  std::string piece;
  for (uint64_t at = 0; at < central_.size();) {
    piece.clear();
    if (auto st = central_.read(at, piece, kCopyPiece); !st) return st;
    if (auto st = write_all(piece); !st) return st;
    at += piece.size();
  }
  if (auto st = write_all(end_records(cd_offset)); !st) return st;
  return out_.flush();
}

}  // namespace tolvo::web
