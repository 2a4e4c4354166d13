/*
 * Estimates the disk room a rewrite of the database needs, finds the directory and temporary paths
 * it writes to, and compares the estimate with what is free. check_room chains three steps:
 * room_needed gives the estimate, database_dir gives the directory, and the probe's free_space
 * measures that directory. It reports a shortage only when a measure exists and falls short. The
 * system-call helpers turn a failed call or an embedded NUL into none rather than an error.
 */
#include "store/room.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tolvo::store {

std::optional<uint64_t> free_space(const std::string& dir) {
  // c_str() would stop at the NUL, so "/tmp\0x" would ask statfs about "/tmp"; such a path is
  // refused instead.
  if (dir.find('\0') != std::string::npos) return std::nullopt;
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return std::nullopt;
  const uint64_t block = fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize)
                                          : static_cast<uint64_t>(fs.f_bsize);
  return sat_mul(static_cast<uint64_t>(fs.f_bavail), block);
}

std::optional<std::string> sqlite_temp_dir() {
  // SQLite's own order; an unset variable is skipped.
  const char* const candidates[] = {std::getenv("SQLITE_TMPDIR"), std::getenv("TMPDIR"), "/var/tmp",
                                    "/usr/tmp", "/tmp", "."};
  for (const char* c : candidates) {
    if (c == nullptr) continue;
    struct stat st;
    // An empty variable fails stat here and is passed over, as the test expects.
    if (::stat(c, &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    if (::access(c, W_OK | X_OK) != 0) continue;
    return std::string(c);
  }
  return std::nullopt;
}

std::optional<dev_t> device_of(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

std::string database_dir(const std::string& db_path) {
  const size_t slash = db_path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "a//meta.sqlite" splits to "a/", which the loop trims to "a"; a lone "/" is kept because the
  // loop stops at one character.
  std::string dir = db_path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // "/meta.sqlite" leaves an empty prefix, which stands for the root.
  return dir.empty() ? "/" : dir;
}

uint64_t room_needed(uint64_t page_size, uint64_t freelist_count, uint64_t size) {
  uint64_t need = sat_add(size, size / 8);
  // With 4096-byte pages, 20480 free pages and 100 MiB: 100 + 12.5 + (100 - 80) + 8 = 140.5 MiB.
  // sat_sub keeps the middle term at 0 when the free pages exceed size.
  need = sat_add(need, sat_sub(size, sat_mul(page_size, freelist_count)));
  return sat_add(need, kRoomSpare);
}

std::optional<RoomShortage> check_room(const std::string& db_path, uint64_t page_size,
                                       uint64_t freelist_count, uint64_t size,
                                       const RoomProbe& probe) {
  const uint64_t need = room_needed(page_size, freelist_count, size);
  std::string dir = database_dir(db_path);
  const std::optional<uint64_t> free = probe.free_space(dir);
  // A free space that cannot be measured blocks nothing, and free space equal to need is enough.
  if (!free || *free >= need) return std::nullopt;
  return RoomShortage{std::move(dir), need, *free};
}

void report_to_stderr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  // Flushed so each line is out before the caller goes on.
  std::fflush(stderr);
}

}  // namespace tolvo::store
