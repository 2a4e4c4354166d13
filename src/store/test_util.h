// Helpers for the store's tests: a scratch directory and a database brought
// to the current schema the way a new data directory gets there.
#ifndef TOLVO_STORE_TEST_UTIL_H_
#define TOLVO_STORE_TEST_UTIL_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store/db.h"
#include "store/open.h"
#include "store/pragma.h"
#include "store/schema.h"
#include "util/error.h"

namespace tolvo::store::testing {

// The process's resident kilobytes mapped from files whose path ends in
// name, from /proc/self/smaps: what the database's memory maps hold.
inline size_t mapped_kib(const std::string& name) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_file = false;
  size_t kib = 0;
  while (std::getline(smaps, line)) {
    const std::string first = line.substr(0, line.find(' '));
    if (first.empty()) continue;
    if (first.back() != ':') {
      // A mapping's heading: "start-end perms offset dev inode path".
      in_file = line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
    } else if (first == "Rss:" && in_file) {
      std::istringstream fields(line.substr(first.size()));
      size_t n = 0;
      fields >> n;
      kib += n;
    }
  }
  return kib;
}

// A directory under the system's temporary directory, removed with all it
// holds when dropped.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvo-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fatal("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the base scripts 1 to `upto` (at most 3) on a connection to a new
// database, each step with its user_version.
inline Status run_base_scripts(Connection& conn, int upto) {
  const char* scripts[] = {kBaseScript1, kBaseScript2, kBaseScript3};
  for (int i = 0; i < upto && i < 3; ++i) {
    if (auto st = conn.exec(scripts[i]); !st) return st;
    if (auto st = set_user_version(conn, i + 1); !st) return st;
  }
  return {};
}

// Opens a new database file at path and brings it to the current schema the
// way the store's opening does, without the first folder.
inline Result<Connection> open_current_schema(const std::string& path) {
  return open_database(path, StoreOptions{});
}

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_TEST_UTIL_H_
