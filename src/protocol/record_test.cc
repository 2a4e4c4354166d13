/*
 * Unit tests for the record types: Metadata defaults, equality, record ordering and the known-key
 * list; the variant order of Content; how each Op maps to its object and kind; and the messages,
 * names and number conversions of OpReject. Small helpers build ids and hashes filled with one
 * byte. sample() builds a Metadata with every field populated, and each equality case changes one
 * field of a fresh copy. Most checks are table-driven, so a failing case is reported by its label.
 */
#include "protocol/record.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolvo::protocol {
namespace {

// Every byte is b, so different b values give different ids; the Op test relies on id_of(i + 1)
// matching the op at index i.
Id id_of(uint8_t b) {
  Id id;
  id.bytes.fill(b);
  return id;
}

Hash hash_of(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// The result of make is dereferenced without a check, so this is only for names that Name::make
// accepts.
Name name_of(std::string s) { return *Name::make(std::move(s)); }

// Members keep the given order and are not normalized, so tests can build the same object in two
// member orders.
JsonValue obj(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonValue::Object o;
  for (auto& [k, v] : members) o.push_back(JsonMember{k, std::move(v)});
  return JsonValue::object(std::move(o));
}

// Every optional field is set, and there are two records and two streams, so each equality case
// can change, drop or reorder exactly one thing. A fresh value is built on each call, so one
// case's mutation never leaks into the next.
Metadata sample() {
  Metadata m;
  // Octal literal, as the mode constants of a file system use.
  m.mode = 0100644;
  m.owner = Owner{1000, 1000, "ann", "staff"};
  m.mtime = Timestamp{1700000000, 5};
  m.btime = Timestamp{-1, 4000000000u};  // nsec is not checked against 10^9
  m.time_precision_ns = 1;
  m.records[{"linux.xattr", "user.a"}] = "1";
  m.records[{"linux.xattr", "user.b"}] = "2";
  m.streams.push_back(NamedStream{"windows.ads", "one", hash_of(1)});
  m.streams.push_back(NamedStream{"windows.ads", "two", hash_of(2)});
  m.extra["color"] = JsonValue::u64(1);
  return m;
}

TEST(Metadata, DefaultIsAllZero) {
  Metadata m;
  EXPECT_EQ(m.time_precision_ns, 0u);
  EXPECT_EQ(m.mode, 0u);
  EXPECT_FALSE(m.owner.has_value());
  EXPECT_FALSE(m.btime.has_value());
  EXPECT_EQ(m.mtime, (Timestamp{0, 0}));
  EXPECT_TRUE(m.records.empty() && m.streams.empty() && m.extra.empty());
}

TEST(Metadata, EqualityTable) {
  struct Case {
    const char* what;
    std::function<void(Metadata&)> change;
    bool equal;
  };
  // Together the cases show that an absent optional string differs from an empty one, that a
  // number's type matters even for equal numeric values, and that stream order and repetition
  // count while record insertion order does not.
  const Case cases[] = {
      {"unchanged", [](Metadata&) {}, true},
      {"extra 1 vs 1.0", [](Metadata& m) { m.extra["color"] = JsonValue::f64(1.0); }, false},
      {"extra 1 vs \"1\"", [](Metadata& m) { m.extra["color"] = JsonValue::string("1"); }, false},
      {"extra strings differ",
       [](Metadata& m) { m.extra["color"] = JsonValue::string("b"); }, false},
      {"extra extra key", [](Metadata& m) { m.extra["z"] = JsonValue::null(); }, false},
      {"extra renamed key",
       [](Metadata& m) {
         // The value stays 1 and only the key changes, which shows keys take part in the
         // comparison.
         m.extra.erase("color");
         m.extra["colour"] = JsonValue::u64(1);
       },
       false},
      {"owner user absent vs present", [](Metadata& m) { m.owner->user.reset(); }, false},
      {"owner group empty vs absent", [](Metadata& m) { m.owner->group = ""; }, false},
      {"owner absent", [](Metadata& m) { m.owner.reset(); }, false},
      {"uid", [](Metadata& m) { m.owner->uid = 1; }, false},
      {"mode", [](Metadata& m) { m.mode = 0100755; }, false},
      {"precision", [](Metadata& m) { m.time_precision_ns = 0; }, false},
      {"mtime nsec", [](Metadata& m) { m.mtime.nsec = 6; }, false},
      {"btime none", [](Metadata& m) { m.btime.reset(); }, false},
      {"streams swapped",
       [](Metadata& m) { std::swap(m.streams[0], m.streams[1]); }, false},
      {"stream repeated", [](Metadata& m) { m.streams.push_back(m.streams[0]); }, false},
      {"record value", [](Metadata& m) { m.records[{"linux.xattr", "user.a"}] = "x"; }, false},
      {"records inserted in another order",
       [](Metadata& m) {
         // The records are rebuilt in reverse insertion order; records iterates by key, so the
         // result equals sample().
         m.records.clear();
         m.records[{"linux.xattr", "user.b"}] = "2";
         m.records[{"linux.xattr", "user.a"}] = "1";
       },
       true},
  };
  for (const Case& c : cases) {
    Metadata m = sample();
    c.change(m);
    EXPECT_EQ(m == sample(), c.equal) << c.what;
    // Both operand orders are checked so a one-sided comparison cannot pass.
    EXPECT_EQ(sample() == m, c.equal) << c.what;
  }
}

TEST(Metadata, NestedExtraObjectsCompareAsMaps) {
  Metadata a, b;
  // The two objects hold the same members in opposite order, unnormalized; they must compare
  // equal, so nested extra objects compare as maps. Changing x to i64(-1) must break the equality.
  a.extra["k"] = obj({{"x", JsonValue::u64(1)}, {"y", JsonValue::array({JsonValue::null()})}});
  b.extra["k"] = obj({{"y", JsonValue::array({JsonValue::null()})}, {"x", JsonValue::u64(1)}});
  EXPECT_EQ(a, b);
  b.extra["k"] = obj({{"y", JsonValue::array({JsonValue::null()})}, {"x", JsonValue::i64(-1)}});
  EXPECT_NE(a, b);
}

TEST(Metadata, RecordsOrderBytewiseUnsigned) {
  Metadata m;
  // Expected order: "a" comes before "ab" as a prefix. Within "a", "\x01" precedes the two-byte
  // "\x01\x00" as its prefix, and "\xff" is last because bytes compare as unsigned; as a signed
  // char it would be -1 and sort first.
  m.records[{"ab", ""}] = "";
  m.records[{"a", "\x01"}] = "";
  m.records[{"a", std::string("\x01\x00", 2)}] = "";
  m.records[{"a", "\xff"}] = "";
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& [k, v] : m.records) keys.push_back(k);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "\x01"}, {"a", std::string("\x01\x00", 2)}, {"a", "\xff"}, {"ab", ""}};
  EXPECT_EQ(keys, want);
}

TEST(Metadata, KnownKeys) {
  // Matching is exact and case-sensitive with no trimming, and "extra" itself is not a known key.
  for (const char* k : {"mode", "owner", "mtime", "btime", "time_precision_ns", "records",
                        "streams"}) {
    EXPECT_TRUE(Metadata::is_known_key(k)) << k;
  }
  for (const char* k : {"Mode", "", "extra", "mode ", "stream"}) {
    EXPECT_FALSE(Metadata::is_known_key(k)) << k;
  }
}

TEST(Content, KindsAndOrder) {
  EXPECT_EQ(Content::dir().kind(), ObjectKind::kDir);
  EXPECT_EQ(Content::symlink("").kind(), ObjectKind::kSymlink);
  EXPECT_EQ(Content::file(hash_of(3), 7).kind(), ObjectKind::kFile);
  // The declared order, not ObjectKind's numbering.
  EXPECT_EQ(Content::dir().value.index(), 0u);
  EXPECT_EQ(Content::symlink("x").value.index(), 1u);
  EXPECT_EQ(Content::file(hash_of(3), 7).value.index(), 2u);
  // An empty symlink still differs from a dir, and the file size takes part in equality.
  EXPECT_NE(Content::symlink(""), Content::dir());
  EXPECT_NE(Content::file(hash_of(3), 7), Content::file(hash_of(3), 8));
  ASSERT_NE(Content::file(hash_of(3), 7).file_if(), nullptr);
  EXPECT_EQ(Content::dir().symlink_if(), nullptr);
}

TEST(Op, ObjectOfEveryKind) {
  Link link{id_of(0), name_of("a")};
  RevisionBody body{Content::dir(), Metadata{}};
  std::vector<Op> ops = {
      Op{OpCreate{id_of(1), id_of(9), body, link, std::nullopt}},
      Op{OpLink{id_of(2), link}},
      Op{OpUnlink{id_of(3), link, std::nullopt}},
      Op{OpMove{id_of(4), link, Link{id_of(0), name_of("b")}}},
      Op{OpUpdate{id_of(5), id_of(8), id_of(9), body, std::nullopt}},
      Op{OpNote{id_of(6), "text", {id_of(7)}}},
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    // object() must return the first id of each op, which is id_of(i + 1), and the kind numbering
    // must follow the order create, link, unlink, move, update, note.
    EXPECT_EQ(ops[i].object(), id_of(static_cast<uint8_t>(i + 1)));
    EXPECT_EQ(static_cast<size_t>(ops[i].kind()), i);
  }
}

TEST(OpReject, MessagesAndNames) {
  Id id;
  // Byte i is 0xa0 + i. The expected hex is lowercase with two digits per byte, and its 32 digits
  // match an Id::kSize of 16.
  for (size_t i = 0; i < Id::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  struct Case {
    OpReject::Kind kind;
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {OpReject::Kind::kObjectExists, "object_exists", "object " + hex + " already exists"},
      {OpReject::Kind::kNoSuchObject, "no_such_object", "object " + hex + " does not exist"},
      {OpReject::Kind::kDeleted, "deleted",
       "object " + hex + " was deleted by another device first"},
      {OpReject::Kind::kStaleBase, "stale_base",
       "revision base of " + hex + " is not the head: another device changed it first"},
      {OpReject::Kind::kKindChange, "kind_change", "object " + hex + " would change kind"},
      {OpReject::Kind::kBadParent, "bad_parent", "parent of " + hex + " is not a live directory"},
      {OpReject::Kind::kNameTaken, "name_taken", "name already taken in the parent of " + hex},
      {OpReject::Kind::kNoSuchEntry, "no_such_entry", "no such entry for " + hex},
      {OpReject::Kind::kNotEmpty, "not_empty", "directory " + hex + " is not empty"},
      {OpReject::Kind::kDirMultiLink, "dir_multi_link",
       "directory " + hex + " may have only one entry"},
      {OpReject::Kind::kCycle, "cycle", "moving " + hex + " would make a cycle"},
      {OpReject::Kind::kRootEntry, "root_entry",
       "the root directory " + hex + " cannot be linked, moved or removed"},
      {OpReject::Kind::kReservedName, "reserved_name",
       "name reserved for client state in the root, for " + hex},
  };
  // The table must list every kind, in numeric order 0 to 12, so adding a kind without a case
  // fails here.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(OpReject::kKindCount));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<size_t>(c.kind), i) << c.name;
    EXPECT_EQ((OpReject{c.kind, id}).fmt(), c.message);
    EXPECT_EQ(OpReject::kind_name(c.kind), c.name);
    EXPECT_EQ(OpReject::kind_from_number(i), c.kind);
  }
  // 13 equals kKindCount, the first out-of-range number. UINT64_MAX checks that a huge number is
  // rejected, not cut down into range.
  EXPECT_EQ(OpReject::kind_from_number(13), std::nullopt);
  EXPECT_EQ(OpReject::kind_from_number(UINT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace tolvo::protocol
