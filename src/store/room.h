// Room on disk before a rewrite of the metadata database, and the places the
// rewrite writes to.
//
// A shortage of room is never an error here: the compaction skips itself and
// the schema moves turn a shortage into their own refusal. Whether a failure
// was a full disk is Error::is_disk_full() (util/error.h).
#ifndef TOLVO_STORE_ROOM_H_
#define TOLVO_STORE_ROOM_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/saturating.h"

namespace tolvo::store {

inline constexpr uint64_t kMiB = 1024 * 1024;
// What every rewrite keeps spare on top of its estimate.
inline constexpr uint64_t kRoomSpare = 8 * kMiB;

// The bytes an unprivileged process may still write on the file system that
// holds dir: f_bavail times f_frsize (f_bsize when that is 0), at most
// 2^64 - 1. None when statfs fails or the path holds a NUL byte.
std::optional<uint64_t> free_space(const std::string& dir);

// The directory SQLite puts its temporary files in, found the way the
// library finds it on Unix: the first of $SQLITE_TMPDIR, $TMPDIR (each read
// now, used as it is), "/var/tmp", "/usr/tmp", "/tmp" and "." that is a
// directory (following links) this process may write to and search.
std::optional<std::string> sqlite_temp_dir();

// The device number of the file system holding path (following links), or
// none when it cannot be looked up.
std::optional<dev_t> device_of(const std::string& path);

// The parent directory of the database file's path, or "." when the path
// has no parent part.
std::string database_dir(const std::string& db_path);

// How the room checks look at the disks. Tests replace the members to make a
// small or a separate disk without one.
struct RoomProbe {
  std::function<std::optional<uint64_t>(const std::string& dir)> free_space = store::free_space;
  std::function<std::optional<std::string>()> temp_dir = store::sqlite_temp_dir;
  std::function<std::optional<dev_t>(const std::string& path)> device = store::device_of;
};

// Not enough room in dir: need bytes wanted, free bytes there.
struct RoomShortage {
  std::string dir;
  uint64_t need = 0;
  uint64_t free = 0;
};

// The room a rewrite that writes `size` bytes asks for, on the database's
// directory only: size + size/8 + the part of size the free pages do not
// hold (size - page_size * freelist_count, at least 0) + 8 MiB. None when
// that much is free or the free space cannot be learned.
uint64_t room_needed(uint64_t page_size, uint64_t freelist_count, uint64_t size);
std::optional<RoomShortage> check_room(const std::string& db_path, uint64_t page_size,
                                       uint64_t freelist_count, uint64_t size,
                                       const RoomProbe& probe = RoomProbe());

// Where the lines of the compaction and of the schema moves go: one line,
// without its line break. The default writes it to standard error.
using ReportLine = std::function<void(const std::string& line)>;
void report_to_stderr(const std::string& line);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_ROOM_H_
