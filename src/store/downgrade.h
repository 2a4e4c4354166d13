// Moving the metadata database one schema back down, from 5 to 4 or from 4
// to 3, so that a binary of the earlier schema can read it. One run makes one
// step, in one transaction; a binary of this schema moves it up again when it
// opens it.
#ifndef TOLVO_STORE_DOWNGRADE_H_
#define TOLVO_STORE_DOWNGRADE_H_

#include <string>
#include <string_view>

#include "store/room.h"
#include "util/clock.h"
#include "util/error.h"

namespace tolvo::store {

// The tables of schema 3, made beside the schema-4 ones and swapped in. The
// text ends up in sqlite_master: it must not change by a byte.
inline constexpr char kSchema3Batch[] =
    "\n"
    "CREATE TABLE revisions_3 (\n"
    "    ns INTEGER NOT NULL, id BLOB NOT NULL, object BLOB NOT NULL, base BLOB, seq INTEGER NOT NULL, body TEXT NOT NULL,\n"
    "    PRIMARY KEY (ns, id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE journal_3 (\n"
    "    ns INTEGER NOT NULL, seq INTEGER NOT NULL, op_id BLOB NOT NULL, device BLOB NOT NULL,\n"
    "    device_name TEXT NOT NULL, time INTEGER NOT NULL, ops TEXT NOT NULL, user TEXT,\n"
    "    PRIMARY KEY (ns, seq)\n"
    ") WITHOUT ROWID;\n";

// What the move to 3 may change on the way, for tests.
struct DowngradeHooks {
  RoomProbe room;
  const Clock* clock = &Clock::system();
};

// Under the data directory's lock: "{data} is no data directory" when it
// holds no meta.sqlite (nothing is created then), the lock's own errors,
// else what downgrade gives. The lock is released on every way out.
Result<std::string> downgrade_data_dir(std::string_view data,
                                       const DowngradeHooks& hooks = DowngradeHooks());

// One step down for the database file at db_path: 5 to 4 here, 4 to 3
// through downgrade_4_to_3; any other schema is refused unchanged. The
// result is the report, one paragraph without a final line break.
//
// 5 to 4 drops the folders' directory column and the tables of former and of
// users' own folder names, and is refused while a folder keeps its chunks
// anywhere but under the hex of its name.
Result<std::string> downgrade(const std::string& db_path,
                              const DowngradeHooks& hooks = DowngradeHooks());

// 4 to 3: revision bodies and operations are written back as compact JSON
// text, every body inside its operation, and json_len goes.
Result<std::string> downgrade_4_to_3(const std::string& db_path,
                                     const DowngradeHooks& hooks = DowngradeHooks());

// A folder name as the refusal of the move to 4 quotes it: between double
// quotes, \" \\ \t \r \n \0 escaped, any other control or unprintable
// character as \u{hex}.
std::string quoted_name(std::string_view name);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_DOWNGRADE_H_
