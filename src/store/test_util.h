// Helpers for the store's tests: a scratch directory and a database brought
// to the current schema the way a new data directory gets there (the three
// base scripts, the schema-4 tables on empty data, then schema 5).
#ifndef TOLVO_STORE_TEST_UTIL_H_
#define TOLVO_STORE_TEST_UTIL_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/db.h"
#include "store/pragma.h"
#include "store/schema.h"
#include "util/error.h"

namespace tolvo::store::testing {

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

inline constexpr char kSchema4Tables[] =
    "\n"
    "CREATE TABLE revisions_4 (\n"
    "    ns INTEGER NOT NULL, id BLOB NOT NULL, object BLOB NOT NULL, base BLOB, seq INTEGER NOT NULL, body BLOB NOT NULL,\n"
    "    PRIMARY KEY (ns, id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE journal_4 (\n"
    "    ns INTEGER NOT NULL, seq INTEGER NOT NULL, op_id BLOB NOT NULL, device BLOB NOT NULL,\n"
    "    device_name TEXT NOT NULL, time INTEGER NOT NULL, user TEXT, ops BLOB NOT NULL, json_len INTEGER NOT NULL,\n"
    "    PRIMARY KEY (ns, seq)\n"
    ") WITHOUT ROWID;\n";

inline constexpr char kSwapTo4[] =
    "DROP TABLE journal;\n"
    "         DROP TABLE revisions;\n"
    "         ALTER TABLE journal_4 RENAME TO journal;\n"
    "         ALTER TABLE revisions_4 RENAME TO revisions;\n"
    "         CREATE UNIQUE INDEX journal_op ON journal (ns, op_id);\n"
    "         CREATE INDEX revisions_object ON revisions (ns, object, seq);";

inline constexpr char kSchema5Batch[] =
    "\n"
    "ALTER TABLE namespaces ADD COLUMN dir TEXT;\n"
    "CREATE TABLE former_names (\n"
    "    name TEXT PRIMARY KEY, ns INTEGER NOT NULL REFERENCES namespaces (id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX former_names_ns ON former_names (ns);\n"
    "CREATE TABLE folder_names (\n"
    "    ns INTEGER NOT NULL REFERENCES namespaces (id), user INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,\n"
    "    name TEXT NOT NULL,\n"
    "    PRIMARY KEY (ns, user)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX folder_names_user ON folder_names (user);\n";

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

// Opens a new database file at path and brings it to the current schema.
inline Result<Connection> open_current_schema(const std::string& path) {
  auto conn = Connection::open(path);
  if (!conn) return conn;
  if (auto st = run_base_scripts(*conn, 3); !st) return fail(std::move(st.error()));
  for (const char* batch : {kSchema4Tables, kSwapTo4}) {
    if (auto st = conn->exec(batch); !st) return fail(std::move(st.error()));
  }
  if (auto st = set_user_version(*conn, 4); !st) return fail(std::move(st.error()));
  if (auto st = conn->exec(kSchema5Batch); !st) return fail(std::move(st.error()));
  if (auto st = set_user_version(*conn, 5); !st) return fail(std::move(st.error()));
  return conn;
}

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_TEST_UTIL_H_
