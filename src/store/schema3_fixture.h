// For tests: a schema-3 database whose JSON texts are written by hand, not by
// this program's writers, so that a writer and a reader that agree on a
// mistake cannot hide it. One folder (ns 1, "docs") with its root and three
// commits that use every kind of operation and every part of a body.
#ifndef TOLVO_STORE_SCHEMA3_FIXTURE_H_
#define TOLVO_STORE_SCHEMA3_FIXTURE_H_

#include <string>
#include <vector>

#include "store/db.h"
#include "store/test_util.h"

namespace tolvo::store::testing {

// One journal row of the fixture: its seq, the ops JSON exactly as inserted, and the number of
// operations that array holds (2, 2 and 5 below).
struct HandCommit {
  int seq;
  const char* ops;  // the JSON text as stored
  int operations;
};

// Metadata of a file with an owner, a btime, records, a named stream and an
// unknown key holding a list.
#define TOLVO_FIXTURE_FILE_META                                                                  \
  "{\"mode\":420,\"owner\":{\"uid\":1000,\"gid\":100,\"user\":\"YW5u\"},\"mtime\":{\"sec\":" \
  "1700000000,\"nsec\":5},\"btime\":{\"sec\":-3,\"nsec\":0},\"time_precision_ns\":1000,"      \
  "\"records\":[{\"ns\":\"user\",\"name\":\"dGFn\",\"value\":\"eA==\"}],\"streams\":[{\"ns\":"  \
  "\"mac\",\"name\":\"cnNyYw==\",\"manifest\":"                                                \
  "\"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\"}],\"x-tag\":[1,\"two\"]}"
// String-literal concatenation splices the metadata macro into the body at compile time. None of
// these body macros holds a single quote, so each can also sit unchanged inside an SQL string
// literal.
#define TOLVO_FIXTURE_FILE_BODY                                                                 \
  "{\"content\":{\"type\":\"file\",\"manifest\":"                                            \
  "\"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\",\"size\":12},"          \
  "\"metadata\":" TOLVO_FIXTURE_FILE_META "}"
#define TOLVO_FIXTURE_DIR_BODY \
  "{\"content\":{\"type\":\"dir\"},\"metadata\":{\"mode\":493,\"mtime\":{\"sec\":7,\"nsec\":0}}}"
// time_precision_ns is written as 0 here, where the file metadata gives 1000 and the directory
// body leaves it out.
#define TOLVO_FIXTURE_LINK_BODY                                                                   \
  "{\"content\":{\"type\":\"symlink\",\"target\":\"Li4vYQ==\"},\"metadata\":{\"mode\":511,"    \
  "\"mtime\":{\"sec\":9,\"nsec\":1},\"time_precision_ns\":0}}"

// Built once on the first call as a function-local static; every caller gets the same vector.
inline const std::vector<HandCommit>& hand_commits() {
  // The texts differ in key order (object before op in one create, base after link in the unlink),
  // in whitespace and in line breaks. Commit 2 gives its base in capitals while its revision ids
  // are lower case. The last note lists the same object twice in also. Readers are therefore met
  // with more than one layout.
  static const std::vector<HandCommit> commits = {
      {1,
       "[{\"op\":\"create\",\"object\":\"11111111111111111111111111111111\",\"revision\":"
       "\"a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1\",\"body\":" TOLVO_FIXTURE_DIR_BODY
       ",\"link\":{\"parent\":\"00000000000000000000000000000000\",\"name\":\"ZG9jcw==\"}},"
       " {\"object\":\"22222222222222222222222222222222\",\"op\":\"create\",\"revision\":"
       "\"b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1\",\"body\":" TOLVO_FIXTURE_FILE_BODY
       ",\"link\":{\"parent\":\"11111111111111111111111111111111\",\"name\":\"Y2Fmw6k=\"},"
       "\"conflict_of\":{\"object\":\"33333333333333333333333333333333\",\"competing_revision\":"
       "\"44444444444444444444444444444444\"}}]",
       2},
      {2,
       "[{\"op\":\"update\",\"object\":\"22222222222222222222222222222222\",\"base\":"
       "\"B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1\",\"revision\":\"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2\","
       "\"body\":" TOLVO_FIXTURE_FILE_BODY
       ",\"restored_from\":\"b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1\"},"
       "{\"op\":\"link\",\"object\":\"22222222222222222222222222222222\",\"link\":{\"parent\":"
       "\"00000000000000000000000000000000\",\"name\":\"Yg==\"}}]",
       2},
      {3,
       "[\n  {\"op\":\"create\",\"object\":\"55555555555555555555555555555555\",\"revision\":"
       "\"c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1\",\"body\":" TOLVO_FIXTURE_LINK_BODY
       ",\"link\":{\"parent\":\"00000000000000000000000000000000\",\"name\":\"bA==\"}},\n"
       "  {\"op\":\"unlink\",\"object\":\"22222222222222222222222222222222\",\"link\":{\"parent\":"
       "\"11111111111111111111111111111111\",\"name\":\"Y2Fmw6k=\"},\"base\":"
       "\"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2\"},\n"
       "  {\"op\":\"move\",\"object\":\"11111111111111111111111111111111\",\"from\":{\"parent\":"
       "\"00000000000000000000000000000000\",\"name\":\"ZG9jcw==\"},\"to\":{\"parent\":"
       "\"00000000000000000000000000000000\",\"name\":\"cGFwZXJz\"}},\n"
       "  {\"op\":\"note\",\"object\":\"11111111111111111111111111111111\",\"text\":\"caf\xc3\xa9 "
       "\\\"moved\\\"\"},\n"
       "  {\"op\":\"note\",\"object\":\"22222222222222222222222222222222\",\"text\":\"caf\xc3\xa9 "
       "\\\"moved\\\"\",\"also\":[\"11111111111111111111111111111111\","
       "\"11111111111111111111111111111111\"]}\n]",
       5},
  };
  return commits;
}

// Builds the fixture at schema 3 on a new database.
inline Status write_hand_fixture(Connection& conn) {
  // The schema-3 tables must exist before any insert, and a failure here is returned as it is.
  if (auto st = run_base_scripts(conn, 3); !st) return st;
  // The revision rows match the commits: a1 and b1 at seq 1, b2 at seq 2 with base b1, and c1 at
  // seq 3. The namespace head is 3, the last commit. The root row's body is spaced and ordered
  // differently from the macros.
  std::string sql =
      "INSERT INTO namespaces (id, name, head) VALUES (1, 'docs', 3);"
      "INSERT INTO revisions (ns, id, object, base, seq, body) VALUES"
      " (1, zeroblob(16), zeroblob(16), NULL, 0,"
      "  '{ \"content\" : { \"type\" : \"dir\" }, \"metadata\" : { \"mode\" : 0, \"mtime\" : "
      "{ \"nsec\" : 0, \"sec\" : 0 }, \"time_precision_ns\" : 0 } }'),"
      " (1, X'a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1', X'11111111111111111111111111111111', NULL, 1, '" TOLVO_FIXTURE_DIR_BODY "'),"
      " (1, X'b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1', X'22222222222222222222222222222222', NULL, 1, '" TOLVO_FIXTURE_FILE_BODY "'),"
      " (1, X'b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2', X'22222222222222222222222222222222',"
      "  X'b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1', 2, '" TOLVO_FIXTURE_FILE_BODY "'),"
      " (1, X'c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1', X'55555555555555555555555555555555', NULL, 3, '" TOLVO_FIXTURE_LINK_BODY "');";
  if (auto st = conn.exec(sql); !st) return st;
  for (const auto& c : hand_commits()) {
    // Prepared anew for each commit. randomblob gives each row a random op_id, so the three rows
    // do not clash on the unique index over (ns, op_id), while the device, device_name and time
    // are the same in all of them.
    auto stmt = conn.prepare(
        "INSERT INTO journal (ns, seq, op_id, device, device_name, time, ops, user)"
        " VALUES (1, ?1, randomblob(16), zeroblob(16), 'laptop', 1700000000, ?2, 'ann')");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, c.seq); !st) return st;
    // The ops text is bound rather than spliced into the SQL, so its quotes and escapes reach the
    // table as written.
    if (auto st = stmt->bind_text(2, c.ops); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  // An empty Status means success, reached once all three journal rows are in.
  return {};
}

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_SCHEMA3_FIXTURE_H_
