// A ZIP archive written front to back into a ByteWriter, for a download that
// streams while it is made.
//
// Entries are stored (not compressed), names are UTF-8 (flag 0x0800), and
// every entry's CRC-32 and size are known before its local header, so no
// entry has a data descriptor. Zip64 fields appear only where a size, an
// offset or a count needs them: a size of 0xFFFFFFFF or more gets a Zip64
// field in both headers, a local header at or past 0xFFFFFFFF gets one in
// the central directory, and the Zip64 end records come only when the
// central directory's offset or size, or the entry count, overflow the
// classic end record. Readers that predate Zip64 thus read every archive
// that does not need it.
//
// A name longer than a ZIP name field holds (65,535 bytes) fails the
// archive: leaving the entry out would give an archive that looks complete
// but lacks a file.
#ifndef TOLVO_WEB_ZIP_WRITER_H_
#define TOLVO_WEB_ZIP_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/fs.h"
#include "util/error.h"
#include "web/file_bytes.h"

namespace tolvo::web {

// Files up to this size are read once into memory to learn their CRC-32;
// larger ones are read twice, a block at a time (once for the CRC-32, once
// for the data), so that an archive never holds more than this of one file.
inline constexpr uint64_t kZipBufferLimit = 65'536;

// The central directory's records as they are made, in memory up to a few
// MiB and past that in an unnamed temporary file of spill_dir (none: all in
// memory), so that an archive of any tree holds little of it.
class CentralDirectory {
 public:
  static constexpr size_t kMemoryLimit = 4 << 20;
  // Once spilled, records go to the file in writes of about this size.
  static constexpr size_t kWriteBuffer = 65'536;

  explicit CentralDirectory(std::string spill_dir = {}, size_t memory_limit = kMemoryLimit)
      : spill_dir_(std::move(spill_dir)), memory_limit_(memory_limit) {}
  CentralDirectory(const CentralDirectory&) = delete;
  CentralDirectory& operator=(const CentralDirectory&) = delete;

  // Errors: the temporary file's, under "keep a zip archive's directory in {dir}".
  Status append(std::string_view record);
  uint64_t size() const { return file_size_ + memory_.size(); }
  // Appends up to max bytes from at to out.
  Status read(uint64_t at, std::string& out, size_t max) const;
  // Memory held.
  size_t held_bytes() const { return memory_.capacity(); }
  bool spilled() const { return file_.get() >= 0; }

 private:
  Status spill();
  Status write_out();

  std::string spill_dir_;
  size_t memory_limit_;
  // Once spilled, the records not yet written to the file.
  std::string memory_;
  store::UniqueFd file_;
  uint64_t file_size_ = 0;
};

// The largest entry name the format can hold.
inline constexpr size_t kZipMaxName = 65'535;

// The CRC-32 of ZIP and zlib (libdeflate's) over all it is given; 0 for no
// bytes.
class Crc32Writer : public ByteWriter {
 public:
  Status write_all(std::string_view bytes) override;
  uint32_t crc() const { return crc_; }

 private:
  uint32_t crc_ = 0;
};

// Appends to a string the caller owns, so that one buffer serves file after
// file.
class VecWriter : public ByteWriter {
 public:
  explicit VecWriter(std::string& into) : bytes_(into) {}
  Status write_all(std::string_view data) override {
    bytes_.append(data);
    return {};
  }

 private:
  std::string& bytes_;
};

// The MS-DOS time and date of an entry: UTC, seconds halved, times before
// 1980 given as 1980-01-01 00:00:00, years past 2107 as 2107 (month, day and
// time kept).
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0;
  bool operator==(const DosTime&) const = default;
};
DosTime dos_time(int64_t unix_seconds);

// Bytes as UTF-8 text: each ill-formed sequence (its longest well-formed
// prefix, or one byte) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// One raw path component as it is written in entry names: lossy UTF-8
// with every '\' replaced by '_'.
std::string zip_name_component(std::string_view raw);

// An entry's name from raw path components: each made lossy UTF-8 with every
// '\' replaced by '_' (so no reader takes it for a separator), joined by '/',
// and a folder's ending in '/'.
std::string zip_entry_name(const std::vector<std::string>& components, bool folder);

// The archive being written: every byte goes through here, or is counted
// by it (add_data), so offset is where the next byte lands. Each entry's
// central directory record is made with its local header and kept in a
// CentralDirectory.
class ZipOutput : private ByteWriter {
 public:
  explicit ZipOutput(ByteWriter& out, std::string spill_dir = {}) : out_(out), central_(std::move(spill_dir)) {}

  // Records the entry and writes its local header. mtime is in seconds since
  // the Unix epoch; the extended timestamp field is written only when it
  // lies in 0..4,294,967,295. Fails before writing when the name is too
  // long.
  Status write_header(std::string_view name, bool is_folder, uint32_t mode, int64_t mtime, uint32_t crc,
                      uint64_t size);

  // An entry's data, after its header.
  Status write_data(std::string_view bytes) { return write_all(bytes); }
  // Counts n bytes of entry data that were sent around this writer.
  void add_data(uint64_t n) { offset_ += n; }
  // The same as a ByteWriter, for write_file_bytes.
  ByteWriter& data_writer() { return *this; }

  // The central directory, the Zip64 end records when needed, the end
  // record, and a flush of the writer.
  Status finish();

  // For a writer that sends the central directory itself: the records, and
  // the end records that follow them when the directory began at cd_offset.
  const CentralDirectory& central() const { return central_; }
  std::string end_records(uint64_t cd_offset) const;

  uint64_t offset() const { return offset_; }
  uint64_t entry_count() const { return count_; }

 private:
  Status write_all(std::string_view bytes) override;

  ByteWriter& out_;
  uint64_t offset_ = 0;
  uint64_t count_ = 0;
  CentralDirectory central_;
};

// "an entry name of {n} bytes is longer than a zip archive allows" when
// name does not fit.
Status check_zip_name(std::string_view name);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_ZIP_WRITER_H_
