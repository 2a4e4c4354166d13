/*
 * Checks the writer byte for byte against hand-built records, and through python_listing and
 * unzip_tests_ok, which read the finished archive. The cases cover a small archive laid out in
 * full, DOS times, the timestamp field's range, each Zip64 trigger (a big size, an offset past 4
 * GiB, 65,535 entries), the name limit, lossy UTF-8 names and CRC-32. Sink stands in for the
 * output, while Le and the *_at readers build and read little-endian fields at the offsets the
 * format fixes.
 */
#include "web/zip_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "web/zip_testing.h"

namespace tolvo::web {
namespace {

using testing::python_listing;
using testing::unzip_tests_ok;

// Keeps every piece it is given up to 64 KiB; of larger pieces (synthetic
// file data) only their length, so that gigabytes cost nothing.
class Sink : public ByteWriter {
 public:
  Status write_all(std::string_view bytes) override {
    // finish copies the directory in pieces of at most 65,536 bytes, so headers and the whole
    // directory are kept, while the 1 MiB data blocks are only counted.
    if (bytes.size() <= 65536) {
      kept.append(bytes);
    } else {
      skipped += bytes.size();
    }
    return {};
  }
  Status flush() override {
    // Counted so a test can check that finish flushes exactly once.
    ++flushes;
    return {};
  }
  std::string kept;
  uint64_t skipped = 0;
  int flushes = 0;
};

// Little-endian fields, for laying out expected records by hand.
struct Le {
  // Each method appends low byte first and returns *this for chaining.
  std::string s;
  Le& u16(uint16_t v) {
    for (int i = 0; i < 2; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Le& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Le& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Le& bytes(std::string_view b) {
    s.append(b);
    return *this;
  }
};

// Example: the bytes 0x50 0x4B read as 0x4B50.
uint16_t u16_at(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t u32_at(const std::string& s, size_t at) {
  return static_cast<uint32_t>(u16_at(s, at)) | static_cast<uint32_t>(u16_at(s, at + 2)) << 16;
}
uint64_t u64_at(const std::string& s, size_t at) {
  return static_cast<uint64_t>(u32_at(s, at)) | static_cast<uint64_t>(u32_at(s, at + 4)) << 32;
}

TEST(ZipWriter, SmallArchiveIsByteExact) {
  Sink sink;
  ZipOutput zip(sink);
  // The folder has CRC-32 and size 0 and no data; 1,700,000,000 is DOS 0xB1AA / 0x576E.
  ASSERT_TRUE(zip.write_header("top/", true, 040755, 1700000000, 0, 0));
  ASSERT_TRUE(zip.write_header("top/a.txt", false, 0100644, 1700000001, 0x3610A686, 5));
  ASSERT_TRUE(zip.write_data("hello"));
  // A negative mtime gives DOS date 0x21 (1980-01-01) and extra length 0.
  ASSERT_TRUE(zip.write_header("top/e", false, 0600, -5, 0, 0));
  ASSERT_TRUE(zip.finish());
  EXPECT_EQ(sink.flushes, 1);

  // The records as the format lays them out; times: 2023-11-14 22:13:20
  // (and :21) is DOS 0xB1AA / 0x576E; a negative time is 1980-01-01 and
  // has no extended timestamp.
  auto ut = [](uint32_t t) { return Le().u16(0x5455).u16(5).bytes("\x01").u32(t).s; };
  Le want;
  // Local header fields in order: signature, version needed, flags, method, time, date, CRC-32,
  // both sizes, name length and extra length, then the name and the 9-byte timestamp field.
  want.u32(0x04034B50).u16(20).u16(0x0800).u16(0).u16(0xB1AA).u16(0x576E).u32(0).u32(0).u32(0)
      .u16(4).u16(9).bytes("top/").bytes(ut(1700000000));
  // The offset of each local header, which the central records must repeat.
  const uint32_t a_at = static_cast<uint32_t>(want.s.size());
  want.u32(0x04034B50).u16(20).u16(0x0800).u16(0).u16(0xB1AA).u16(0x576E).u32(0x3610A686)
      .u32(5).u32(5).u16(9).u16(9).bytes("top/a.txt").bytes(ut(1700000001)).bytes("hello");
  const uint32_t e_at = static_cast<uint32_t>(want.s.size());
  want.u32(0x04034B50).u16(20).u16(0x0800).u16(0).u16(0).u16(0x21).u32(0).u32(0).u32(0)
      .u16(5).u16(0).bytes("top/e");
  const uint32_t cd_at = static_cast<uint32_t>(want.s.size());
  // Central fields: signature, made by, version needed, flags, method, time, date, CRC-32, sizes,
  // name, extra and comment lengths, disk, internal and external attributes, then the header
  // offset.
  want.u32(0x02014B50).u16(0x032D).u16(20).u16(0x0800).u16(0).u16(0xB1AA).u16(0x576E).u32(0)
      .u32(0).u32(0).u16(4).u16(9).u16(0).u16(0).u16(0).u32((040755u << 16) | 0x10).u32(0)
      .bytes("top/").bytes(ut(1700000000));
  want.u32(0x02014B50).u16(0x032D).u16(20).u16(0x0800).u16(0).u16(0xB1AA).u16(0x576E)
      .u32(0x3610A686).u32(5).u32(5).u16(9).u16(9).u16(0).u16(0).u16(0).u32(0100644u << 16)
      .u32(a_at).bytes("top/a.txt").bytes(ut(1700000001));
  want.u32(0x02014B50).u16(0x032D).u16(20).u16(0x0800).u16(0).u16(0).u16(0x21).u32(0).u32(0)
      .u32(0).u16(5).u16(0).u16(0).u16(0).u16(0).u32(0100600u << 16).u32(e_at).bytes("top/e");
  const uint32_t cd_size = static_cast<uint32_t>(want.s.size()) - cd_at;
  // Disks 0, 3 entries on this disk and in all, directory size and offset, and no comment.
  want.u32(0x06054B50).u16(0).u16(0).u16(3).u16(3).u32(cd_size).u32(cd_at).u16(0);
  EXPECT_EQ(sink.kept, want.s);
  // offset() counts every byte sent, so it equals the archive's length.
  EXPECT_EQ(zip.offset(), want.s.size());

  // The listing lines repeat the names, sizes, CRC-32s and modes written above.
  EXPECT_EQ(python_listing(sink.kept),
            "testzip None\n"
            "'top/' 0 00000000 0o40755 \n"
            "'top/a.txt' 5 3610a686 0o100644 68656c6c6f\n"
            "'top/e' 0 00000000 0o100600 \n");
  std::string out;
  EXPECT_TRUE(unzip_tests_ok(sink.kept, &out)) << out;
}

TEST(ZipWriter, DosTimes) {
  struct Case {
    int64_t t;
    uint16_t time, date;
  } cases[] = {
      {315532800, 0, 0x21},                    // 1980-01-01 00:00:00
      {315532799, 0, 0x21},                    // a second earlier
      {-1, 0, 0x21},                           //
      {INT64_MIN, 0, 0x21},                    //
      {1709251199, 0xBF7D, 0x585D},            // 2024-02-29 23:59:59: seconds halved down
      {1700000000, 0xB1AA, 0x576E},            //
      {4354819198, 0xBF7D, 0xFF9F},            // 2107-12-31 23:59:58, the last DOS date
      {7274061045, 0x63D6, (127 << 9) | (7 << 5) | 4},  // 2200-07-04 12:30:45 as 2107
  };
  // Example: 1,709,251,199 gives 23<<11 | 59<<5 | 59/2 = 0xBF7D and 44<<9 | 2<<5 | 29 = 0x585D,
  // and 2107-12-31 gives 127<<9 | 12<<5 | 31 = 0xFF9F.
  for (const auto& c : cases) {
    EXPECT_EQ(dos_time(c.t), (DosTime{c.time, c.date})) << c.t;
  }
  // The far future still gives a date, with the year held at 2107.
  EXPECT_EQ(dos_time(INT64_MAX).date >> 9, 127);
}

TEST(ZipWriter, TimestampFieldOnlyForTimesThatFit32Bits) {
  // Both ends of 0..4,294,967,295, and one step past each.
  for (int64_t t : {int64_t{-1}, int64_t{4294967296}, int64_t{0}, int64_t{4294967295}}) {
    Sink sink;
    ZipOutput zip(sink);
    ASSERT_TRUE(zip.write_header("f", false, 0644, t, 0, 0));
    const bool has = t >= 0 && t <= 4294967295;
    // Offset 28 holds the local extra length and offset 30 the central one: 9 with the field, 0
    // without.
    EXPECT_EQ(u16_at(sink.kept, 28), has ? 9 : 0) << t;
    std::string central;
    ASSERT_TRUE(zip.central().read(0, central, 1000));
    EXPECT_EQ(u16_at(central, 30), has ? 9 : 0) << t;
    if (has) {
      // The one-byte name "f" ends at 31, and the time follows the field's 4-byte id and length
      // and its flags byte.
      EXPECT_EQ(u32_at(sink.kept, 30 + 1 + 5), static_cast<uint32_t>(t));
    }
  }
}

TEST(ZipWriter, Zip64ForABigSize) {
  // 0xFFFFFFFE still fits, but 0xFFFFFFFF is itself the marker and needs Zip64 like anything
  // larger.
  for (uint64_t size : {uint64_t{0xFFFFFFFE}, uint64_t{0xFFFFFFFF}, uint64_t{0x100000001}}) {
    Sink sink;
    ZipOutput zip(sink);
    ASSERT_TRUE(zip.write_header("big", false, 0644, 1700000000, 0x12345678, size));
    const bool zip64 = size >= 0xFFFFFFFF;
    const std::string& l = sink.kept;
    EXPECT_EQ(u16_at(l, 4), zip64 ? 45 : 20);
    EXPECT_EQ(u32_at(l, 18), zip64 ? 0xFFFFFFFF : size);
    EXPECT_EQ(u32_at(l, 22), zip64 ? 0xFFFFFFFF : size);
    // 20 bytes of Zip64 field (a 4-byte header and two sizes) come before the 9-byte timestamp
    // field; the three-byte name puts the extra at 33.
    EXPECT_EQ(u16_at(l, 28), zip64 ? 20 + 9 : 9);
    if (zip64) {
      EXPECT_EQ(u16_at(l, 33), 0x0001);
      EXPECT_EQ(u16_at(l, 35), 16);
      EXPECT_EQ(u64_at(l, 37), size);
      EXPECT_EQ(u64_at(l, 45), size);
      EXPECT_EQ(u16_at(l, 53), 0x5455);
    }
    const size_t local_len = l.size();
    // The data is not written: only the central record is looked at.
    ASSERT_TRUE(zip.finish());
    const std::string c = l.substr(local_len);
    EXPECT_EQ(u32_at(c, 0), 0x02014B50u);
    EXPECT_EQ(u16_at(c, 6), zip64 ? 45 : 20);
    EXPECT_EQ(u32_at(c, 20), zip64 ? 0xFFFFFFFF : size);
    EXPECT_EQ(u32_at(c, 24), zip64 ? 0xFFFFFFFF : size);
    EXPECT_EQ(u16_at(c, 30), zip64 ? 20 + 9 : 9);
    // The only header is at offset 0, which needs no Zip64.
    EXPECT_EQ(u32_at(c, 42), 0u);
    // In the central record the name starts at 46, so the extra starts at 49.
    if (zip64) {
      EXPECT_EQ(u16_at(c, 49), 0x0001);
      EXPECT_EQ(u16_at(c, 51), 16);
      EXPECT_EQ(u64_at(c, 53), size);
      EXPECT_EQ(u64_at(c, 61), size);
      EXPECT_EQ(u16_at(c, 69), 0x5455);
    }
  }
}

// An archive whose last entry starts past 4 GiB, written for real through a
// sink that drops the big data: the entry gets an offset-only Zip64 field,
// and the central directory's offset needs the Zip64 end records.
TEST(ZipWriter, Zip64ForOffsetsPast4GiB) {
  Sink sink;
  ZipOutput zip(sink);
  const std::string mib(1 << 20, 'x');
  // 4096 blocks of 1 MiB make exactly 0x100000000 bytes, so pad's size needs Zip64 and late's
  // header lands past 0xFFFFFFFF.
  const uint64_t pieces = 4096;  // 4 GiB
  ASSERT_TRUE(zip.write_header("pad", false, 0644, 0, 0, pieces * mib.size()));
  for (uint64_t i = 0; i < pieces; ++i) ASSERT_TRUE(zip.write_data(mib));
  const uint64_t late_at = zip.offset();
  ASSERT_GE(late_at, 0xFFFFFFFFu);
  ASSERT_TRUE(zip.write_header("late", false, 0644, 0, 0, 0));
  // Sink dropped the data blocks, so everything kept after late's header is the directory and the
  // end records.
  const size_t cd_in_kept = sink.kept.size();
  const uint64_t cd_at = zip.offset();
  ASSERT_TRUE(zip.finish());
  const std::string tail = sink.kept.substr(cd_in_kept);

  // First central record: size needs Zip64 (sizes only, 16 bytes).
  EXPECT_EQ(u16_at(tail, 30), 4 + 16 + 9);
  // pad's Zip64 length field sits past the 46 fixed bytes, the 3-byte name and the 2-byte id.
  EXPECT_EQ(u16_at(tail, 46 + 3 + 2), 16);
  // late's record begins after pad's 46 fixed bytes, name, 4-byte field header, two sizes and
  // timestamp field.
  const size_t second = 46 + 3 + 4 + 16 + 9;
  // Second: offset only, 8 bytes.
  EXPECT_EQ(u32_at(tail, second), 0x02014B50u);
  EXPECT_EQ(u16_at(tail, second + 6), 45);
  EXPECT_EQ(u32_at(tail, second + 20), 0u);
  // The 32-bit offset holds the marker; the real offset is in the 8-byte Zip64 field.
  EXPECT_EQ(u32_at(tail, second + 42), 0xFFFFFFFFu);
  EXPECT_EQ(u16_at(tail, second + 30), 4 + 8 + 9);
  EXPECT_EQ(u16_at(tail, second + 46 + 4), 0x0001);
  EXPECT_EQ(u16_at(tail, second + 46 + 4 + 2), 8);
  EXPECT_EQ(u64_at(tail, second + 46 + 4 + 4), late_at);
  // 12 is the offset-only Zip64 field: its 4-byte header and one 8-byte value.
  const size_t cd_len = second + 46 + 4 + 12 + 9;

  const std::string end = tail.substr(cd_len);
  // 56 bytes of Zip64 end record and a 20-byte locator, then the 22-byte classic record.
  ASSERT_EQ(end.size(), 76u + 22u);
  EXPECT_EQ(u32_at(end, 0), 0x06064B50u);
  EXPECT_EQ(u64_at(end, 4), 44u);
  EXPECT_EQ(u16_at(end, 12), 0x032D);
  EXPECT_EQ(u16_at(end, 14), 45);
  // Entries on this disk and in all, then directory size and offset; the locator points at cd_at +
  // cd_len, where the Zip64 end record begins.
  EXPECT_EQ(u64_at(end, 24), 2u);
  EXPECT_EQ(u64_at(end, 32), 2u);
  EXPECT_EQ(u64_at(end, 40), cd_len);
  EXPECT_EQ(u64_at(end, 48), cd_at);
  EXPECT_EQ(u32_at(end, 56), 0x07064B50u);
  EXPECT_EQ(u32_at(end, 60), 0u);
  EXPECT_EQ(u64_at(end, 64), cd_at + cd_len);
  EXPECT_EQ(u32_at(end, 72), 1u);
  EXPECT_EQ(u32_at(end, 76), 0x06054B50u);
  EXPECT_EQ(u16_at(end, 76 + 8), 2);
  // The directory is small, so only its offset is capped in the classic record.
  EXPECT_EQ(u32_at(end, 76 + 12), cd_len);
  EXPECT_EQ(u32_at(end, 76 + 16), 0xFFFFFFFFu);
}

TEST(ZipWriter, Zip64EndRecordsFrom65535Entries) {
  // 0xFFFF is the count field's marker, so 65,535 entries is the first count that needs the Zip64
  // end records.
  for (size_t count : {size_t{65534}, size_t{65535}}) {
    Sink sink;
    ZipOutput zip(sink);
    for (size_t i = 0; i < count; ++i) {
      // mtime -1 leaves out the timestamp field, and folders have no data, so each entry costs
      // only its two headers.
      ASSERT_TRUE(zip.write_header("d" + std::to_string(i) + "/", true, 0755, -1, 0, 0));
    }
    ASSERT_TRUE(zip.finish());
    const std::string& s = sink.kept;
    const std::string eocd = s.substr(s.size() - 22);
    EXPECT_EQ(u32_at(eocd, 0), 0x06054B50u);
    EXPECT_EQ(u16_at(eocd, 8), std::min<size_t>(count, 0xFFFF));
    const bool zip64 = count >= 0xFFFF;
    // The Zip64 end record and its locator take the 76 bytes before the classic record, and the
    // total entry count sits 32 bytes into it.
    EXPECT_EQ(u32_at(s, s.size() - 22 - 76) == 0x06064B50u, zip64);
    if (zip64) {
      EXPECT_EQ(u64_at(s, s.size() - 22 - 76 + 32), count);
    }
    const std::string listing = python_listing(s);
    EXPECT_TRUE(listing.starts_with("testzip None\n")) << listing.substr(0, 300);
    size_t lines = 0;
    for (char ch : listing) lines += ch == '\n';
    // One line per entry after the testzip line.
    EXPECT_EQ(lines, count + 1);
    std::string out;
    EXPECT_TRUE(unzip_tests_ok(s, &out)) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  }
}

TEST(ZipWriter, ANameTooLongFailsBeforeAnythingIsWritten) {
  Sink sink;
  ZipOutput zip(sink);
  // 65,535 bytes is the longest name that fits.
  ASSERT_TRUE(zip.write_header(std::string(kZipMaxName, 'n'), false, 0644, 0, 0, 0));
  const size_t before = sink.kept.size();
  auto st = zip.write_header(std::string(kZipMaxName + 1, 'n'), false, 0644, 0, 0, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), "an entry name of 65536 bytes is longer than a zip archive allows");
  // Nothing reaches the output, and the failed entry is not counted.
  EXPECT_EQ(sink.kept.size(), before);
  EXPECT_EQ(zip.entry_count(), 1u);
}

TEST(ZipWriter, LossyUtf8AndEntryNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"f\xff", "f\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},                  // a cut 3-byte character is one
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},      // overlong: two
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: three
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // Traced: \xC0 cannot lead any character, so \xC0\xAF becomes two replacements. After \xF4 the
  // next byte must be at most 0x8F, so \xF4\x90\x80\x80 splits into four. \xF0\x9F\x98 is a valid
  // start cut off by the end, so it becomes one.
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.want) << c.in;

  EXPECT_EQ(zip_entry_name({"top"}, true), "top/");
  // '\\' becomes '_' and invalid bytes are replaced in each component before the join.
  EXPECT_EQ(zip_entry_name({"top", "a\\b", "c\xff"}, false), "top/a_b/c\xef\xbf\xbd");
  EXPECT_EQ(zip_entry_name({"t\\", "sub"}, true), "t_/sub/");
}

TEST(ZipWriter, Crc32OfZip) {
  Crc32Writer none;
  // No bytes give 0.
  EXPECT_EQ(none.crc(), 0u);
  Crc32Writer parts;
  // Three pieces, one of them empty, give the CRC-32 of "hello", the value the small archive test
  // writes.
  ASSERT_TRUE(parts.write_all("hel"));
  ASSERT_TRUE(parts.write_all(""));
  ASSERT_TRUE(parts.write_all("lo"));
  EXPECT_EQ(parts.crc(), 0x3610A686u);
}

}  // namespace
}  // namespace tolvo::web
