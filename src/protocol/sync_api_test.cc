/*
 * Checks the JSON forms of the sync API's replies and requests. Replies are written with text and
 * compared against exact strings. Requests are read with each type's from_json_body, and refusals
 * are compared against kShape or kSyntax followed by the message, which names a path, the fault,
 * and the line and column where reading stopped. Requests are accepted either as objects with
 * named fields in any order or as positional arrays. The commit tests add the rejection shapes and
 * the length bounds known before rows are read, checked against the exact lengths the writers
 * produce.
 */
#include "protocol/sync_api.h"

#include "protocol/op_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/json_writer.h"

#include "protocol/api_testing.h"

namespace tolvo::protocol {
namespace {

using namespace api_testing;

// A valid hash written as 64 hex digits; written hashes are compared against this exact text.
constexpr const char* kHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Dereferences the parse result without a check, so it is only for hex text known to parse, such
// as kHash.
Hash hash(const char* hex) { return *Hash::from_hex(hex); }

// The first four keys are always written, in this order. access, note_groups and folder follow
// only when set, and an Info with nothing set still writes head as 0, as folder_only shows.
TEST(SyncReplies, InfoOptionalKeys) {
  Info bare;
  bare.head = 0;
  EXPECT_EQ(text(bare),
            R"({"protocol":1,"server_version":"0.1.19","head":0,"max_batch_bytes":67108864})");
  Info full;
  full.head = 42;
  full.access = Access::kManage;
  full.note_groups = true;
  // The expected text shows the quotes in the folder escaped with a backslash, while bytes above
  // 0x7F are written unescaped.
  full.folder = "Ph\xc3\xb6tos \"x\"";
  EXPECT_EQ(text(full), "{\"protocol\":1,\"server_version\":\"0.1.19\",\"head\":42,"
                        "\"max_batch_bytes\":67108864,\"access\":\"manage\",\"note_groups\":true,"
                        "\"folder\":\"Ph\xc3\xb6tos \\\"x\\\"\"}");
  Info folder_only;
  folder_only.folder = "a";
  EXPECT_EQ(text(folder_only), R"({"protocol":1,"server_version":"0.1.19","head":0,)"
                               R"("max_batch_bytes":67108864,"folder":"a"})");
}

TEST(SyncReplies, FoldersNamesAndAccess) {
  // An empty folder list is written as [] rather than left out, and a folder's name key is left
  // out when it is nullopt.
  EXPECT_EQ(text(Me{"ann", {}}), R"({"user":"ann","folders":[]})");
  Me me{"ann", {{"docs", Access::kWrite, std::nullopt}, {"photos", Access::kRead, "Mine"}}};
  EXPECT_EQ(text(me), R"({"user":"ann","folders":[{"folder":"docs","access":"write"},)"
                      R"({"folder":"photos","access":"read","name":"Mine"}]})");
  // if_none is written only when true.
  EXPECT_EQ(text(FolderName{"n", false}), R"({"name":"n"})");
  EXPECT_EQ(text(FolderName{"n", true}), R"({"name":"n","if_none":true})");
  EXPECT_EQ(text(FolderRename{"new"}), R"({"folder":"new"})");
  EXPECT_EQ(text(UserAccess{"bob", Access::kWrite}), R"({"user":"bob","access":"write"})");

  // For both the empty and the filled list, the length function must equal the written size
  // exactly, not merely bound it.
  std::string out;
  user_access_list_to_json({}, out);
  EXPECT_EQ(out, "[]");
  std::vector<UserAccess> users = {{"a", Access::kRead}, {"b", Access::kManage}};
  out.clear();
  user_access_list_to_json(users, out);
  EXPECT_EQ(out, R"([{"user":"a","access":"read"},{"user":"b","access":"manage"}])");
  EXPECT_EQ(user_access_list_json_len(users), out.size());
}

TEST(SyncReplies, HashesAndConflicts) {
  EXPECT_EQ(text(HashList{}), R"({"hashes":[]})");
  // Duplicate hashes are written twice, in order; the doubled braces are fmt's escape for a
  // literal brace.
  HashList twice{{hash(kHash), hash(kHash)}};
  EXPECT_EQ(text(twice), fmt::format(R"({{"hashes":["{0}","{0}"]}})", kHash));

  std::string out;
  conflict_rows_to_json({}, out);
  EXPECT_EQ(out, "[]");
  // Fields are written in the order seq, copy, object, competing_revision, device_name, time, and
  // a negative time keeps its sign.
  std::vector<ConflictRow> rows = {{7, id(kId), id(kId2), id(kId), "laptop", -5}};
  out.clear();
  conflict_rows_to_json(rows, out);
  EXPECT_EQ(out, fmt::format(R"([{{"seq":7,"copy":"{0}","object":"{1}","competing_revision":"{0}",)"
                             R"("device_name":"laptop","time":-5}}])",
                             kId, kId2));
  EXPECT_EQ(conflict_rows_json_len(rows), out.size());
}

// Each request type reads both an object with named fields and a positional array, and a trailing
// optional field may be left off the array.
TEST(SyncRequests, SimpleRecords) {
  // A null name reads as absent, the same as omitting the key.
  auto nf = NewFolder::from_json_body(R"({"folder":"f","name":null})");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->folder, "f");
  EXPECT_FALSE(nf->name);
  EXPECT_EQ(NewFolder::from_json_body(R"(["f"])")->folder, "f");
  EXPECT_EQ(*NewFolder::from_json_body(R"(["f","mine"])")->name, "mine");

  auto fn = FolderName::from_json_body(R"({"name":"n"})");
  ASSERT_TRUE(fn);
  EXPECT_FALSE(fn->if_none);
  EXPECT_TRUE(FolderName::from_json_body(R"(["n",true])")->if_none);
  EXPECT_FALSE(FolderName::from_json_body(R"(["n"])")->if_none);

  // Keys are case-sensitive: Folder is an unknown key and is skipped, so only folder sets the
  // field.
  auto fr = FolderRename::from_json_body(R"({"Folder":"x","folder":"y"})");
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->folder, "y");

  // The second hash differs from kHash only in letter case and reads as the same Hash. The
  // repeated first hash is kept, giving three entries.
  auto hl = HashList::from_json_body(fmt::format(R"({{"hashes":["{0}","{1}","{0}"]}})", kHash,
                                                 "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"));
  ASSERT_TRUE(hl);
  ASSERT_EQ(hl->hashes.size(), 3u);
  EXPECT_EQ(hl->hashes[1], hash(kHash));
  EXPECT_TRUE(HashList::from_json_body(R"({"hashes":[]})")->hashes.empty());
}

TEST(SyncRequests, Refusals) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Columns count from 1 and point at the last character read when the fault was found. In the
  // first case that is the duplicate key's closing quote, column 19; for ["f",null,1] it is the
  // extra 1 at column 11. Too many array elements is a syntax fault, while too few is a shape
  // fault naming the expected count. An empty body stops at column 0.
  const Case cases[] = {
      {refusal<NewFolder>(R"({"name":null,"name":"x","folder":"f"})"),
       kShape + "duplicate field `name` at line 1 column 19"},
      {refusal<NewFolder>(R"({"name":"x"})"), kShape + "missing field `folder` at line 1 column 12"},
      {refusal<NewFolder>("[]"),
       kShape + "invalid length 0, expected struct NewFolder with 2 elements at line 1 column 2"},
      {refusal<NewFolder>(R"(["f",null,1])"), kSyntax + "trailing characters at line 1 column 11"},
      {refusal<FolderName>(R"({"name":"n","if_none":null})"),
       kShape + "if_none: invalid type: null, expected a boolean at line 1 column 26"},
      {refusal<FolderName>(R"(["n",null])"),
       kShape + "[1]: invalid type: null, expected a boolean at line 1 column 9"},
      {refusal<FolderRename>(R"({"Folder":"x"})"),
       kShape + "missing field `folder` at line 1 column 14"},
      {refusal<FolderRename>(R"({"folder":"x","folder":"y"})"),
       kShape + "duplicate field `folder` at line 1 column 22"},
      {refusal<FolderRename>("{}"), kShape + "missing field `folder` at line 1 column 2"},
      {refusal<FolderRename>("null"),
       kShape + "invalid type: null, expected struct FolderRename at line 1 column 4"},
      {refusal<HashList>("true"),
       kShape + "invalid type: boolean `true`, expected struct HashList at line 1 column 4"},
      {refusal<HashList>(R"({"hashes":["ab"]})"),
       kShape + "hashes[0]: Invalid string length at line 1 column 15"},
      {refusal<HashList>("[[],[]]"), kSyntax + "trailing characters at line 1 column 5"},
      {refusal<HashList>("[[],]"), kSyntax + "trailing comma at line 1 column 5"},
      {refusal<Grant>("\"write\""),
       kShape + "invalid type: string \"write\", expected struct Grant at line 1 column 7"},
      {refusal<Grant>(""), kSyntax + "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Access reads as a bare string, a positional array, or a one-key object whose key is the level
// and whose value is null. Whitespace inside is allowed, and level names are case-sensitive.
TEST(SyncRequests, AccessForms) {
  struct Case {
    const char* body;
    std::string want;  // empty: reads as write
  };
  // A value that is neither a string nor an object is a syntax fault at column 11, where the value
  // starts. So is an object with no key (column 12, its closing brace) or a second key (column 24,
  // the comma before it). An unknown level key is a shape fault, and a non-string key gets the
  // path access.?.
  const Case cases[] = {
      {R"({"access":"write"})", ""},
      {R"(["write"])", ""},
      {R"({"access":{"write":null}})", ""},
      {R"({"access": { "write" : null } })", ""},
      {R"({"access":"Write"})",
       kShape + "access: unknown variant `Write`, expected one of `read`, `write`, `manage` at "
                "line 1 column 17"},
      {R"({"access":2})", kSyntax + "access: expected value at line 1 column 11"},
      {R"({"access":null})", kSyntax + "access: expected value at line 1 column 11"},
      {R"({"access":true})", kSyntax + "access: expected value at line 1 column 11"},
      {R"({"access":[]})", kSyntax + "access: expected value at line 1 column 11"},
      {R"({"access":{}})", kSyntax + "access: expected value at line 1 column 12"},
      {R"({"access":{"write":null,"x":1}})", kSyntax + "access: expected value at line 1 column 24"},
      // The level's key is a path step: every fault inside its value is placed under it.
      {R"({"access":{"write":1}})",
       kShape + "access.write: invalid type: integer `1`, expected unit at line 1 column 20"},
      {R"({"access":{"write":[]}})",
       kShape + "access.write: invalid type: sequence, expected unit at line 1 column 19"},
      {R"({"access":{"read":{}}})",
       kShape + "access.read: invalid type: map, expected unit at line 1 column 18"},
      {R"({"access":{"manage":"x"}})",
       kShape + "access.manage: invalid type: string \"x\", expected unit at line 1 column 23"},
      {R"({"access":{"write":)", kSyntax + "access.write: EOF while parsing a value at line 1 column 19"},
      {R"({"access":{"write":nul})", kSyntax + "access.write: expected ident at line 1 column 23"},
      {R"({"access":{"write":"x)", kSyntax + "access.write: EOF while parsing a string at line 1 column 21"},
      {R"({"access":{"write":-})", kSyntax + "access.write: invalid number at line 1 column 21"},
      {R"({"access":{"write":})", kSyntax + "access.write: expected value at line 1 column 20"},
      {R"([{"write":)", kSyntax + "[0].write: EOF while parsing a value at line 1 column 10"},
      {R"([{"read":1}])",
       kShape + "[0].read: invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({"access":{"admin":null}})",
       kShape + "access: unknown variant `admin`, expected one of `read`, `write`, `manage` at "
                "line 1 column 18"},
      {R"({"access":{"write":null)", kSyntax + "access: EOF while parsing an object at line 1 column 23"},
      {R"({"access":{1:null}})", kSyntax + "access.?: key must be a string at line 1 column 12"},
      {R"({"access":"write","access":"read"})",
       kShape + "duplicate field `access` at line 1 column 26"},
  };
  // An empty want means the body must parse, and parse to kWrite; otherwise the refusal text must
  // match in full.
  for (const Case& c : cases) {
    auto g = Grant::from_json_body(c.body);
    if (c.want.empty()) {
      ASSERT_TRUE(g) << c.body << ": " << g.error().text();
      EXPECT_EQ(g->access, Access::kWrite) << c.body;
    } else {
      EXPECT_EQ(refusal<Grant>(c.body), c.want) << c.body;
    }
  }
  // The parsed-value entry keeps the classes of the text entry.
  JsonValue empty_map = JsonValue::object({});
  // An object with no member fails as kSyntax here too, matching the text case that stops at
  // column 12.
  auto r = access_from_json(JsonIn::value(empty_map));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cls, JsonError::Class::kSyntax);
  // A single member named manage, whose value is a default JsonValue, reads as kManage.
  JsonValue one = JsonValue::object({JsonMember{"manage", JsonValue()}});
  EXPECT_EQ(*access_from_json(JsonIn::value(one)), Access::kManage);
}

}  // namespace
}  // namespace tolvo::protocol

namespace tolvo::protocol {
namespace {

// The operation that commit_body_op's JSON describes; RequestForms checks that the two compare
// equal.
Op link_op() { return Op{OpLink{id(kId), Link{id(kId2), *Name::make("a")}}}; }

// The body writes the name in its encoded form, which must read back as the Name in link_op.
std::string commit_body_op() {
  return fmt::format(R"({{"op":"link","object":"{}","link":{{"parent":"{}","name":"YQ=="}}}})", kId,
                     kId2);
}

TEST(SyncCommit, RequestForms) {
  std::string op = commit_body_op();
  // Fields come in any order, the duplicate op is kept, and the unknown key x is skipped however
  // deeply its value nests.
  auto any_order = CommitRequest::from_json_body(fmt::format(
      R"({{"ops":[{0},{0}],"x":{{"y":[1,{{}}]}},"device_name":"Laptop","device":"{1}","op_id":"{2}"}})",
      op, kId2, kId));
  ASSERT_TRUE(any_order) << any_order.error().text();
  EXPECT_EQ(any_order->op_id, id(kId));
  EXPECT_EQ(any_order->device, id(kId2));
  EXPECT_EQ(any_order->device_name, "Laptop");
  ASSERT_EQ(any_order->ops.size(), 2u);
  EXPECT_EQ(any_order->ops[1], link_op());

  // In the positional form the order is op_id, device, device_name, ops, and an empty ops array is
  // accepted.
  auto array = CommitRequest::from_json_body(fmt::format(R"(["{}","{}","d",[]])", kId, kId2));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->ops.empty());

  struct Case {
    std::string body;
    std::string want;
  };
  // Columns here depend on the lengths of kId and kId2 in the formatted body. A missing field is
  // reported at the closing brace and a duplicate at the second key's closing quote. Op tags are
  // case-sensitive, and a fault inside an op is placed under ops[i].op.
  const Case cases[] = {
      {fmt::format(R"({{"device":"{}","device_name":"d"}})", kId),
       kShape + "missing field `op_id` at line 1 column 63"},
      {fmt::format(R"({{"op_id":"{0}","op_id":"{0}"}})", kId),
       kShape + "duplicate field `op_id` at line 1 column 51"},
      {fmt::format(R"(["{}","{}","d"])", kId, kId2),
       kShape + "invalid length 3, expected struct CommitRequest with 4 elements at line 1 column 75"},
      {fmt::format(R"(["{}","{}","d",[],1])", kId, kId2),
       kSyntax + "trailing characters at line 1 column 79"},
      {"\"commit\"",
       kShape + "invalid type: string \"commit\", expected struct CommitRequest at line 1 column 8"},
      {"5", kShape + "invalid type: integer `5`, expected struct CommitRequest at line 1 column 1"},
      {fmt::format(R"({{"op_id":"{}","device":"{}","device_name":"d","ops":[{},{{"op":"Link"}}]}})",
                   kId, kId2, op),
       kShape + "ops[1].op: unknown variant `Link`, expected one of `create`, `link`, `unlink`, "
                "`move`, `update`, `note` at line 1 column 250"},
      {fmt::format(R"({{"op_id":"{}","device":"{}","device_name":"d","ops":{{}}}})", kId, kId2),
       kShape + "ops: invalid type: map, expected a sequence at line 1 column 112"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal<CommitRequest>(c.body), c.want) << c.body;
}

// A committed result carries only its seq. A rejected one nests the rejection under reject, whose
// kind decides the other keys: op_index and reason for op, hash for missing_chunk, and hash and
// message for bad_manifest.
TEST(SyncCommit, ResultShapes) {
  EXPECT_EQ(text(CommitResult::committed(12)), R"({"result":"committed","seq":12})");
  EXPECT_EQ(text(CommitResult::rejected(
                CommitRejection::op(0, OpReject{OpReject::Kind::kNameTaken, id(kId)}))),
            fmt::format(R"({{"result":"rejected","reject":{{"kind":"op","op_index":0,)"
                        R"("reason":{{"reject":"name_taken","object":"{}"}}}}}})",
                        kId));
  EXPECT_EQ(text(CommitResult::rejected(CommitRejection::missing_chunk(hash(kHash)))),
            fmt::format(R"({{"result":"rejected","reject":{{"kind":"missing_chunk","hash":"{}"}}}})",
                        kHash));
  EXPECT_EQ(text(CommitResult::rejected(
                CommitRejection::bad_manifest(hash(kHash), revision_size_mismatch(5, 6)))),
            fmt::format(R"({{"result":"rejected","reject":{{"kind":"bad_manifest","hash":"{}",)"
                        R"("message":"revision says 5 bytes, manifest says 6"}}}})",
                        kHash));
  // The hash comes first, then the chunk's actual size and then the manifest's.
  EXPECT_EQ(chunk_size_mismatch(hash(kHash), 3, 4),
            fmt::format("chunk {} is 3 bytes, manifest says 4", kHash));
}

TEST(SyncCommit, ChangesPages) {
  // An empty page still writes changes as [] and always writes head.
  EXPECT_EQ(text(ChangesPage{{}, 9}), R"({"changes":[],"head":9})");
  // user is nullopt, so the row ends at ops with no user key.
  Change bare{3, id(kId), id(kId2), "ph\xc3\xb6ne", -1, {}, std::nullopt};
  EXPECT_EQ(text(bare), fmt::format(R"({{"seq":3,"op_id":"{}","device":"{}",)"
                                    "\"device_name\":\"ph\xc3\xb6ne\",\"time\":-1,\"ops\":[]}}",
                                    kId, kId2));
  // When user is set it follows ops, and the operations appear exactly as ops_to_json writes them.
  Change full = bare;
  full.ops = {link_op(), link_op()};
  full.user = "ann";
  std::string ops = ops_to_json(full.ops);
  EXPECT_EQ(text(ChangesPage{{bare, full}, 4}),
            fmt::format(R"({{"changes":[{},{}],"head":4}})", text(bare),
                        fmt::format(R"({{"seq":3,"op_id":"{}","device":"{}",)"
                                    "\"device_name\":\"ph\xc3\xb6ne\",\"time\":-1,\"ops\":{},"
                                    "\"user\":\"ann\"}}",
                                    kId, kId2, ops)));
}

// The bounds known before a page's rows are read hold for the rows that
// escape the most: numbers of the most digits, texts of bytes that each
// take \u00XX, and operations whose JSON is far longer than their stored
// form (one note's text repeated, which the journal keeps once). For the
// worst rows they are reached within the "[]" of each row's operations and
// one comma.
TEST(SyncCommit, BoundsBeforeReading) {
  // Each byte is measured alone. None may exceed two quotes plus kJsonTextExpansion, and the
  // EXPECT_EQ shows some byte reaches it, so the per-byte factor is exact rather than loose.
  uint64_t widest = 0;
  for (int b = 0; b < 256; ++b) {
    const uint64_t len = json_string_len(std::string(1, static_cast<char>(b)));
    EXPECT_LE(len, 2 + kJsonTextExpansion) << b;
    widest = std::max(widest, len);
  }
  EXPECT_EQ(widest, 2 + kJsonTextExpansion);

  // The texts run from empty to every byte value once, and to a thousand copies of one escaped
  // byte, so raw byte counts alone say little about escaped length.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string worst(1000, '\x01');
  const std::string texts[] = {"", "laptop", "\"\\\n", "\xc3\xa9\xf0\x9f\x98\x80\xff", every_byte, worst};
  // Fifty copies of a note with 5000 bytes of text make an ops list whose JSON is far longer than
  // a link's.
  Op note = link_op();
  note.value = OpNote{id(kId), std::string(5000, 'n'), {}};
  const std::vector<Op> op_lists[] = {{}, {link_op()}, std::vector<Op>(50, note)};
  // kMost and the extreme int64 values give seq, head and time their most digits.
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  const uint64_t seqs[] = {0, 7, kMost};
  const int64_t times[] = {0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};

  // head is kMost, so the page's own field is at its widest.
  ChangesPage page{{}, kMost};
  uint64_t ops_json = 0, text_bytes = 0;
  size_t n = 0;
  for (const std::string& name : texts) {
    for (const std::vector<Op>& ops : op_lists) {
      for (uint64_t seq : seqs) {
        // n cycles time through the four values and leaves user out every third row, otherwise
        // picking a text by n, so the 54 rows mix the inputs rather than repeat one pattern.
        const int64_t time = times[n % 4];
        const std::optional<std::string> user =
            n % 3 == 0 ? std::nullopt : std::optional<std::string>(texts[n % std::size(texts)]);
        ++n;
        page.changes.push_back(Change{seq, id(kId), id(kId2), name, time, ops, user});
        // The bound gets only what is known before rows are read: the row count, the operations'
        // JSON length, and the raw bytes of name and user. It is checked after every added row,
        // not only for the full page.
        ops_json += ops_json_len(ops);
        text_bytes += name.size() + (user ? user->size() : 0);
        const uint64_t bound = changes_page_json_bound(page.changes.size(), ops_json, text_bytes);
        ASSERT_LE(page.json_len(), bound) << n;
      }
    }
  }
  for (const std::string& name : texts) {
    // Twenty identical rows with the widest seq and time; the bound takes the row count and the
    // raw bytes of all names.
    std::vector<ConflictRow> rows(20, ConflictRow{kMost, id(kId), id(kId2), id(kId), name,
                                                  std::numeric_limits<int64_t>::min()});
    EXPECT_LE(conflict_rows_json_len(rows), conflict_rows_json_bound(rows.size(), rows.size() * name.size()));
  }

  // The worst rows, and a page without its operations (ops "[]").
  const Change widest_row{kMost, id(kId), id(kId2), worst, std::numeric_limits<int64_t>::min(), {}, worst};
  for (uint64_t rows : {1, 3}) {
    ChangesPage full{std::vector<Change>(rows, widest_row), kMost};
    // With 3 rows, passing 6 as the ops length (each row's []) gives exactly the page length plus
    // 7, and passing 0 gives the length plus 1, the one comma beyond the worst rows.
    EXPECT_EQ(changes_page_json_bound(rows, 2 * rows, rows * 2 * worst.size()), full.json_len() + 2 * rows + 1);
    EXPECT_EQ(changes_page_json_bound(rows, 0, rows * 2 * worst.size()), full.json_len() + 1);
  }
  const ConflictRow widest_conflict{kMost, id(kId), id(kId2), id(kId), worst, std::numeric_limits<int64_t>::min()};
  // For conflict rows the bound is likewise exactly one more than the length of two widest rows.
  EXPECT_EQ(conflict_rows_json_bound(2, 2 * worst.size()), conflict_rows_json_len({widest_conflict, widest_conflict}) + 1);
  // Past what can be counted it saturates instead of wrapping.
  EXPECT_EQ(changes_page_json_bound(1, kMost, 0), kMost);
  // A row count of kMost saturates too, as does a text byte count of kMost for conflict rows.
  EXPECT_EQ(changes_page_json_bound(kMost, 0, 0), kMost);
  EXPECT_EQ(conflict_rows_json_bound(1, kMost), kMost);
}

}  // namespace
}  // namespace tolvo::protocol
