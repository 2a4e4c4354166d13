#include "web/zip_writer.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

#include "protocol/utf8.h"

namespace tolvo::web {

namespace {

constexpr uint64_t k32 = 0xFFFFFFFF;
constexpr uint16_t kMadeBy = 0x032D;  // Unix, format 4.5
constexpr uint16_t kUtf8Names = 0x0800;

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
uint32_t cap32(uint64_t v) { return static_cast<uint32_t>(std::min(v, k32)); }

void put_timestamp_field(std::string& out, const CentralEntry& e) {
  if (!e.has_time) return;
  put16(out, 0x5455);
  put16(out, 5);
  out.push_back(0x01);
  put32(out, e.mtime32);
}

// Days since 1970-01-01 to a proleptic Gregorian date, for any count.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

Status Crc32Writer::write_all(std::string_view bytes) {
  // zlib's length is 32 bits wide: feed it in pieces.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc_ = static_cast<uint32_t>(
        ::crc32(crc_, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
    bytes.remove_prefix(n);
  }
  return {};
}

DosTime dos_time(int64_t unix_seconds) {
  const int64_t secs = std::max<int64_t>(unix_seconds, 315'532'800);
  const int64_t days = secs / 86400;
  const int64_t rem = secs % 86400;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  year = std::min<int64_t>(year, 2107);
  const auto hour = static_cast<unsigned>(rem / 3600);
  const auto minute = static_cast<unsigned>(rem % 3600 / 60);
  const auto second = static_cast<unsigned>(rem % 60);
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

std::string zip_entry_name(const std::vector<std::string>& components, bool folder) {
  std::string name;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) name.push_back('/');
    std::string part = lossy_utf8(components[i]);
    std::replace(part.begin(), part.end(), '\\', '_');
    name += part;
  }
  if (folder) name.push_back('/');
  return name;
}

Status check_zip_name(std::string_view name) {
  if (name.size() <= kZipMaxName) return {};
  return fail(fmt::format("an entry name of {} bytes is longer than a zip archive allows",
                          name.size()));
}

Status ZipOutput::write_all(std::string_view bytes) {
  if (auto st = out_.write_all(bytes); !st) return st;
  offset_ += bytes.size();
  return {};
}

Status ZipOutput::write_header(std::string name, bool is_folder, uint32_t mode, int64_t mtime,
                               uint32_t crc, uint64_t size) {
  if (auto st = check_zip_name(name); !st) return st;
  CentralEntry e;
  e.has_time = mtime >= 0 && mtime <= static_cast<int64_t>(k32);
  e.mtime32 = static_cast<uint32_t>(mtime);
  e.size = size;
  e.header_offset = offset_;
  e.mode = mode;
  e.dos = dos_time(mtime);
  e.crc = crc;
  e.is_folder = is_folder;

  const bool zip64 = size >= k32;
  std::string extra;
  if (zip64) {
    put16(extra, 0x0001);
    put16(extra, 16);
    put64(extra, size);
    put64(extra, size);
  }
  put_timestamp_field(extra, e);

  std::string h;
  h.reserve(30 + name.size() + extra.size());
  put32(h, 0x04034B50);
  put16(h, zip64 ? 45 : 20);
  put16(h, kUtf8Names);
  put16(h, 0);
  put16(h, e.dos.time);
  put16(h, e.dos.date);
  put32(h, crc);
  put32(h, cap32(size));
  put32(h, cap32(size));
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, static_cast<uint16_t>(extra.size()));
  h += name;
  h += extra;
  e.name = std::move(name);
  entries_.push_back(std::move(e));
  return write_all(h);
}

Status ZipOutput::finish() {
  const uint64_t cd_offset = offset_;
  std::string h;
  for (const CentralEntry& e : entries_) {
    const bool big_size = e.size >= k32;
    const bool big_offset = e.header_offset >= k32;
    std::string extra;
    if (big_size || big_offset) {
      put16(extra, 0x0001);
      put16(extra, static_cast<uint16_t>((big_size ? 16 : 0) + (big_offset ? 8 : 0)));
      if (big_size) {
        put64(extra, e.size);
        put64(extra, e.size);
      }
      if (big_offset) put64(extra, e.header_offset);
    }
    put_timestamp_field(extra, e);

    h.clear();
    put32(h, 0x02014B50);
    put16(h, kMadeBy);
    put16(h, big_size || big_offset ? 45 : 20);
    put16(h, kUtf8Names);
    put16(h, 0);
    put16(h, e.dos.time);
    put16(h, e.dos.date);
    put32(h, e.crc);
    put32(h, cap32(e.size));
    put32(h, cap32(e.size));
    put16(h, static_cast<uint16_t>(e.name.size()));
    put16(h, static_cast<uint16_t>(extra.size()));
    put16(h, 0);
    put16(h, 0);
    put16(h, 0);
    const uint32_t perm = e.mode & 0777;
    put32(h, e.is_folder ? ((0040000 | perm) << 16) | 0x10 : (0100000 | perm) << 16);
    put32(h, cap32(e.header_offset));
    h += e.name;
    h += extra;
    if (auto st = write_all(h); !st) return st;
  }
  const uint64_t cd_end = offset_;
  const uint64_t cd_size = cd_end - cd_offset;
  const uint64_t count = entries_.size();

  h.clear();
  if (cd_offset >= k32 || count >= 0xFFFF || cd_size >= k32) {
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
    put32(h, 0x07064B50);
    put32(h, 0);
    put64(h, cd_end);
    put32(h, 1);
    if (auto st = write_all(h); !st) return st;
    h.clear();
  }
  put32(h, 0x06054B50);
  put16(h, 0);
  put16(h, 0);
  put16(h, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  put16(h, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  put32(h, cap32(cd_size));
  put32(h, cap32(cd_offset));
  put16(h, 0);
  if (auto st = write_all(h); !st) return st;
  return out_.flush();
}

}  // namespace tolvo::web
