#include "store/ops_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "protocol/codec.h"
#include "store/folders.h"
#include "store/op_gen_testing.h"
#include "store/rows.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using protocol::Id;
using protocol::Link;
using protocol::Name;
using protocol::Op;
using protocol::RevisionBody;

std::string hex_of(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto b = static_cast<uint8_t>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Bytes from space-separated hex pairs; "O" and "P" stand for 16 bytes of
// 0x11 and 0x22.
std::string unhex(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] == 'O' || text[i] == 'P') {
      out.append(16, text[i] == 'O' ? '\x11' : '\x22');
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Id id_of(uint8_t b) {
  Id id;
  id.bytes.fill(b);
  return id;
}

Name name(std::string s) { return *Name::make(std::move(s)); }

// Decodes from a heap copy of exactly the input, so that ASan sees any read
// past its end.
Result<DecodedOps> decode_exact(std::string_view blob) {
  std::unique_ptr<char[]> copy(new char[blob.size() + 1]);
  std::memcpy(copy.get(), blob.data(), blob.size());
  return decode_ops(std::string_view(copy.get(), blob.size()));
}

TEST(OpsCodec, GoldenBytes) {
  const Id o = id_of(0x11), p = id_of(0x22);
  struct Case {
    std::vector<Op> ops;
    const char* hex;
  };
  const Case cases[] = {
      {{}, "01 00"},
      {{Op{protocol::OpLink{o, Link{p, name("x")}}}}, "01 01 01 O P 01 78"},
      {{Op{protocol::OpUnlink{o, Link{p, name("x")}, std::nullopt}}}, "01 01 02 O P 01 78"},
      {{Op{protocol::OpUnlink{o, Link{p, name("x")}, p}}}, "01 01 0a O P 01 78 P"},
      {{Op{protocol::OpMove{o, Link{p, name("x")}, Link{o, name("yz")}}}},
       "01 01 03 O P 01 78 O 02 79 7a"},
      {{Op{protocol::OpCreate{o, p, RevisionBody{}, Link{p, name("x")}, std::nullopt}}},
       "01 01 00 O P P 01 78"},
      {{Op{protocol::OpCreate{o, p, RevisionBody{}, Link{o, name("x")},
                              protocol::ConflictOf{p, o}}}},
       "01 01 08 O P O 01 78 P O"},
      {{Op{protocol::OpUpdate{o, p, o, RevisionBody{}, std::nullopt}}}, "01 01 04 O P O"},
      {{Op{protocol::OpUpdate{o, p, o, RevisionBody{}, p}}}, "01 01 0c O P O P"},
      {{Op{protocol::OpNote{o, "", {}}}}, "01 01 05 O 00 00"},
      {{Op{protocol::OpNote{o, "a", {p, o}}}}, "01 01 0d O 00 01 61 02 P O"},
      // Texts are numbered in the order they are first written.
      {{Op{protocol::OpNote{o, "a", {}}}, Op{protocol::OpNote{o, "b", {}}},
        Op{protocol::OpNote{o, "a", {}}}, Op{protocol::OpNote{o, "b", {}}}},
       "01 04 05 O 00 01 61 05 O 00 01 62 05 O 01 05 O 02"},
  };
  for (const Case& c : cases) {
    std::string blob = encode_ops(c.ops);
    EXPECT_EQ(hex_of(blob), hex_of(unhex(c.hex)));
    auto back = decode_exact(blob);
    ASSERT_TRUE(back) << c.hex << ": " << back.error().fmt();
    EXPECT_EQ(back->ops, c.ops) << c.hex;
  }
}

TEST(OpsCodec, RefusesMalformedBlobs) {
  const char* const kRefused[] = {
      "",                                      // empty
      "02 00",                                 // version
      "5b 5d",                                 // a JSON text: "[]"
      "01",                                    // no count
      "01 80",                                 // count cut short
      "01 00 00",                              // a byte after the last record
      "01 01",                                 // count beyond what remains
      "01 02 01 O P 01 78",                    // count fits /17 but the records run out
      "01 01 06 O P 01 78",                    // kind 6
      "01 01 07 O P 01 78",                    // kind 7
      "01 01 09 O P 01 78",                    // link with the optional bit
      "01 01 0b O P 01 78 P 01 79",            // move with the optional bit
      "01 01 11 O P 01 78 01 10 00 00 00 00",  // link with a body
      "01 01 15 O 00 00 01 10 00 00 00 00",    // note with a body
      "01 01 12 O P 01 78",                    // unlink with a body
      "01 01 20 O P 01 78",                    // tag of 32
      "01 01 ff O P 01 78",                    // tag of 255
      "01 01 05 O 03",                         // text 3 of none
      "01 01 05 O 01",                         // text 1 before any
      "01 02 05 O 00 01 61 05 O 02",           // text 2 of one
      "01 01 0d O 00 00 00",                   // also count 0
      "01 01 0d O 00 00 02 P",                 // also count beyond what remains
      "01 01 05 O 00 02 c3 28",                // note text not UTF-8
      "01 01 05 O 00 05 61",                   // note text longer than what remains
      "01 01 01 O P 02 2e 2e",                 // name ".."
      "01 01 01 O P 03 61 2f 62",              // name with '/'
      "01 01 01 O P 01 00",                    // name with NUL
      "01 01 01 O P 00",                       // empty name
      "01 01 02 O P 01 78 00",                 // trailing byte after a record
      "01 01 0a O P 01 78 11 11",              // base cut short
      "01 01 00 O P P 01 78 01",               // one trailing byte (no body bit)
      "01 01 10 O P P 01 78 03",               // body with content tag 3
      "01 01 10 O P P 01 78 01",               // body without metadata
      "01 01 14 O P O 01 10 00 00 00 00 00",   // body then one byte too many
  };
  for (const char* hex : kRefused) {
    auto r = decode_exact(unhex(hex));
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().fmt(), kOpsParseError) << hex;
  }
}

TEST(OpsCodec, RefusesLongNames) {
  const Id o = id_of(0x11), p = id_of(0x22);
  std::string ok =
      encode_ops(std::vector<Op>{Op{protocol::OpLink{o, Link{p, name(std::string(1024, 'n'))}}}});
  EXPECT_TRUE(decode_exact(ok));
  std::string blob = unhex("01 01 01 O P");
  protocol::write_bytes(blob, std::string(1025, 'n'));
  EXPECT_FALSE(decode_exact(blob));
}

TEST(OpsCodec, RefusesHugeCountBeforeReserving) {
  // 2^64-1 operations claimed by a short BLOB: refused, not reserved.
  auto r = decode_exact(unhex("01 ff ff ff ff ff ff ff ff ff 01") + std::string(40, '\0'));
  EXPECT_FALSE(r);
}

// The form the move up from JSON journals writes: bit 4 and the body after
// the record's other fields.
std::string with_body(std::string blob, const RevisionBody& body) {
  blob[2] = static_cast<char>(static_cast<uint8_t>(blob[2]) | 0x10);
  protocol::write_content(blob, body.content);
  protocol::write_metadata(blob, body.metadata);
  return blob;
}

TEST(OpsCodec, ReadsBodiesInside) {
  testing::OpGen gen(7);
  const Id o = id_of(0x11), p = id_of(0x22);
  RevisionBody body = gen.body(protocol::ObjectKind::kFile);
  const std::vector<Op> cases[] = {
      {Op{protocol::OpCreate{o, p, body, Link{p, name("x")}, std::nullopt}}},
      {Op{protocol::OpCreate{o, p, body, Link{p, name("x")}, protocol::ConflictOf{o, p}}}},
      {Op{protocol::OpUpdate{o, p, o, body, std::nullopt}}},
      {Op{protocol::OpUpdate{o, p, o, body, o}}},
  };
  for (const auto& ops : cases) {
    auto plain = decode_exact(encode_ops(ops));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->wanting, std::vector<size_t>{0});

    std::string blob = with_body(encode_ops(ops), body);
    auto r = decode_exact(blob);
    ASSERT_TRUE(r) << hex_of(blob);
    EXPECT_EQ(r->ops, ops);
    EXPECT_TRUE(r->wanting.empty());
    // Every prefix of it is refused.
    for (size_t n = 0; n < blob.size(); ++n) EXPECT_FALSE(decode_exact(blob.substr(0, n))) << n;
  }
}

// Generated batches read back as written, with every create and update
// wanting its body; every proper prefix is refused, and damaged bytes are
// read or refused without touching anything outside the BLOB.
TEST(OpsCodec, RoundTripTruncationAndDamage) {
  testing::OpGen gen(42);
  std::mt19937_64 rng(9);
  for (int round = 0; round < 300; ++round) {
    std::vector<Op> ops = gen.ops(static_cast<size_t>(gen.pick(12)));
    std::string blob = encode_ops(ops);
    auto r = decode_exact(blob);
    ASSERT_TRUE(r) << hex_of(blob);
    std::vector<size_t> wanting;
    for (size_t i = 0; i < ops.size(); ++i) {
      auto k = ops[i].kind();
      if (k == Op::Kind::kCreate || k == Op::Kind::kUpdate) {
        wanting.push_back(i);
        // The placeholder is what the decoder fills in; the test compares
        // the rest of the operation.
        std::visit(
            [](auto& o) {
              if constexpr (requires { o.body; }) o.body = RevisionBody{};
            },
            ops[i].value);
      }
    }
    EXPECT_EQ(r->ops, ops);
    EXPECT_EQ(r->wanting, wanting);

    for (size_t n = 0; n < blob.size(); ++n) {
      ASSERT_FALSE(decode_exact(std::string_view(blob).substr(0, n))) << round << " " << n;
    }
    for (int d = 0; d < 20 && blob.size() > 2; ++d) {
      std::string bad = blob;
      bad[2 + rng() % (bad.size() - 2)] ^= static_cast<char>(1 + rng() % 255);
      auto x = decode_exact(bad);
      if (x) {
        EXPECT_LE(encode_ops(x->ops).size(), bad.size());
      }
    }
  }
}

TEST(Body, RoundTripAndRefusals) {
  testing::OpGen gen(3);
  for (auto kind :
       {protocol::ObjectKind::kFile, protocol::ObjectKind::kDir, protocol::ObjectKind::kSymlink}) {
    RevisionBody b = gen.body(kind);
    std::string blob = encode_body(b);
    auto back = decode_body(blob);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    for (size_t n = 0; n < blob.size(); ++n) EXPECT_FALSE(decode_body(blob.substr(0, n)));
  }
  EXPECT_EQ(encode_body(RevisionBody{}), kRootBodyBytes);
  const std::string refused[] = {"", std::string(kRootBodyBytes) + '\0',
                                 "\x02" + std::string(kRootBodyBytes.substr(1))};
  for (const std::string& blob : refused) {
    auto r = decode_body(blob);
    ASSERT_FALSE(r) << hex_of(blob);
    EXPECT_EQ(r.error().fmt(), kBodyParseError);
  }
}

// decode_body_facts succeeds exactly where decode_body does, with the
// facts of the body decode_body gives: on generated bodies of every form
// (owner, btime, precision, records, streams, extra), every proper prefix
// of each, each with a byte more, and each with one byte replaced by values
// that move a number's end, a flag or a tag.
TEST(Body, FactsAgreeWithTheWholeDecoder) {
  const auto agree = [](std::string_view blob) {
    BodyFacts facts;
    facts.target = "stale";
    const bool read = decode_body_facts(blob, facts);
    auto body = decode_body(blob);
    ASSERT_EQ(read, body.has_value()) << hex_of(blob);
    if (!body) return;
    EXPECT_EQ(facts.kind, body->content.kind()) << hex_of(blob);
    if (const auto* file = body->content.file_if()) {
      EXPECT_EQ(facts.size, file->size) << hex_of(blob);
    }
    if (const auto* link = body->content.symlink_if()) {
      EXPECT_EQ(facts.target, link->target) << hex_of(blob);
    }
    EXPECT_EQ(facts.mtime, body->metadata.mtime) << hex_of(blob);
    EXPECT_EQ(facts.mode, body->metadata.mode) << hex_of(blob);
  };
  testing::OpGen gen(17);
  for (int round = 0; round < 30; ++round) {
    const std::string blob = encode_body(gen.body(gen.kind()));
    agree(blob);
    for (size_t n = 0; n < blob.size(); ++n) agree(std::string_view(blob).substr(0, n));
    agree(blob + '\0');
    for (size_t at = 0; at < blob.size(); ++at) {
      const auto was = static_cast<uint8_t>(blob[at]);
      std::string bad = blob;
      for (const int v : {0x00, 0x01, 0x02, 0x03, 0x10, 0x20, 0x7f, 0x80, 0x81, 0xff, was ^ 0x01, was ^ 0x80,
                          was + 1, was - 1}) {
        bad[at] = static_cast<char>(v);
        agree(bad);
      }
    }
  }
  // Forms no writer makes: a user without an owner, numbers longer than
  // they need be, a mode of 2^32, nanoseconds past a second.
  for (const std::string_view blob : {std::string_view("\x01\x01\x02\x00\x00\x00", 6),
                                      std::string_view("\x01\x01\x00\x80\x00\x80\x00\x00", 8),
                                      std::string_view("\x01\x01\x00\x80\x80\x80\x80\x10\x00\x00", 10),
                                      std::string_view("\x01\x01\x00\x00\x00\xff\xff\xff\xff\x0f", 10)}) {
    agree(blob);
  }
}

// read_change against revision rows written by hand.
class ReadChange : public ::testing::Test {
 protected:
  static constexpr char kSelect[] =
      "SELECT object, seq, body FROM revisions WHERE ns = ?1 AND id = ?2";

  void SetUp() override {
    auto c = testing::open_current_schema(dir_.file("meta.sqlite"));
    ASSERT_TRUE(c) << c.error().fmt();
    conn_.emplace(std::move(*c));
    auto n = init_folder(*conn_, "f", true);
    ASSERT_TRUE(n) << n.error().fmt();
    ns_ = *n;
  }

  void insert_revision(const Id& id, std::string_view object, int64_t seq, std::string_view body) {
    auto st = conn_->prepare(
        "INSERT INTO revisions (ns, id, object, base, seq, body) VALUES (?1, ?2, ?3, NULL, ?4, "
        "?5)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_int(1, ns_));
    ASSERT_TRUE(bind_id(*st, 2, id));
    ASSERT_TRUE(st->bind_blob(3, object));
    ASSERT_TRUE(st->bind_int(4, seq));
    ASSERT_TRUE(st->bind_blob(5, body));
    ASSERT_TRUE(st->run());
  }

  testing::TempDir dir_;
  std::optional<Connection> conn_;
  int64_t ns_ = 0;
};

TEST_F(ReadChange, NoBodyWantedRunsNoStatement) {
  const Id o = id_of(0x11), p = id_of(0x22);
  std::vector<Op> ops = {Op{protocol::OpLink{o, Link{p, name("x")}}},
                         Op{protocol::OpNote{o, "n", {}}}};
  auto r = read_change(*conn_, ns_, 4, encode_ops(ops));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ops);
  RevisionBody body;
  body.content = protocol::Content::symlink("t");
  std::vector<Op> carried = {Op{protocol::OpUpdate{o, p, o, body, std::nullopt}}};
  r = read_change(*conn_, ns_, 4, with_body(encode_ops(carried), body));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, carried);
  EXPECT_FALSE(conn_->cache_holds(kSelect));
}

TEST_F(ReadChange, FillsBodiesFromRevisions) {
  testing::OpGen gen(5);
  const Id o = id_of(0x11), q = id_of(0x33), r1 = id_of(0x41), r2 = id_of(0x42);
  RevisionBody b1 = gen.body(protocol::ObjectKind::kFile),
               b2 = gen.body(protocol::ObjectKind::kDir);
  insert_revision(r1, id_bytes(o), 7, encode_body(b1));
  insert_revision(r2, id_bytes(q), 7, encode_body(b2));
  std::vector<Op> ops = {
      Op{protocol::OpCreate{o, r1, b1, Link{Id::zero(), name("x")}, std::nullopt}},
      Op{protocol::OpNote{o, "n", {}}},
      Op{protocol::OpUpdate{q, Id::zero(), r2, b2, std::nullopt}},
  };
  auto r = read_change(*conn_, ns_, 7, encode_ops(ops));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(*r, ops);
  EXPECT_TRUE(conn_->cache_holds(kSelect));
  EXPECT_FALSE(conn_->in_transaction());
}

TEST_F(ReadChange, Errors) {
  const Id o = id_of(0x11), r1 = id_of(0x41), r2 = id_of(0x42), r3 = id_of(0x43);
  insert_revision(r1, id_bytes(o), 6, encode_body(RevisionBody{}));     // another commit
  insert_revision(r2, "\x01\x02\x03", 7, encode_body(RevisionBody{}));  // another, short object
  insert_revision(r3, id_bytes(o), 7, "\x01\x07");                      // a bad body
  const auto create = [&](const Id& rev) {
    return encode_ops(std::vector<Op>{
        Op{protocol::OpCreate{o, rev, {}, Link{Id::zero(), name("x")}, std::nullopt}}});
  };
  const std::string oh = o.fmt();
  const std::pair<std::string, std::string> cases[] = {
      {"\x01\x01", "commit 7: a commit's operations in the database do not parse"},
      {create(id_of(0x44)),
       "commit 7 names revision " + id_of(0x44).fmt() + ", which the database does not hold"},
      {create(r1), "commit 7 names revision " + r1.fmt() + " of object " + oh +
                       ", and the database holds it for object " + oh + " at commit 6"},
      {create(r2), "commit 7 names revision " + r2.fmt() + " of object " + oh +
                       ", and the database holds it for object 010203 at commit 7"},
      {create(r3), "revision " + r3.fmt() + ": a revision's body in the database does not parse"},
  };
  for (const auto& [blob, message] : cases) {
    auto r = read_change(*conn_, ns_, 7, blob);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().fmt(), message);
  }
}

// Both ways of finding revision rows give the same answers whatever order
// they are asked in: runs of neighbouring rows (which the ordered reader
// steps through), gaps, revisions the folder does not hold (among its rows,
// after the last while another folder holds them), and stored ids a byte
// short or long beside ones asked for.
TEST_F(ReadChange, BodyReaderFindsRowsInAnyOrder) {
  auto other = init_folder(*conn_, "g", true);
  ASSERT_TRUE(other) << other.error().fmt();
  const auto insert = [&](int64_t ns, std::string_view id, std::string_view body) {
    auto st = conn_->prepare(
        "INSERT INTO revisions (ns, id, object, base, seq, body) VALUES (?1, ?2, ?2, NULL, 7, ?3)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_int(1, ns));
    ASSERT_TRUE(st->bind_blob(2, id));
    ASSERT_TRUE(st->bind_blob(3, body));
    ASSERT_TRUE(st->run());
  };
  const auto make = [](uint8_t a, uint8_t b, uint8_t last = 0) {
    Id id;
    id.bytes[0] = a;
    id.bytes[1] = b;
    id.bytes[15] = last;
    return id;
  };
  std::vector<Id> asked;
  std::map<std::string, std::string> held;  // id bytes -> body
  // A dense run with every seventh row missing, then rows far apart.
  for (int k = 0; k < 200; ++k) {
    asked.push_back(make(0x40, static_cast<uint8_t>(k)));
    if (k % 7 == 3) continue;
    const std::string id(id_bytes(asked.back()));
    held[id] = "body " + std::to_string(k);
    insert(ns_, id, held[id]);
  }
  for (int k = 0; k < 12; ++k) {
    asked.push_back(make(static_cast<uint8_t>(0x80 + 8 * k), 0));
    const std::string id(id_bytes(asked.back()));
    held[id] = "far " + std::to_string(k);
    insert(ns_, id, held[id]);
  }
  const Id short_one = make(0x50, 1, 9), long_one = make(0x50, 2, 9), beyond = make(0xF0, 0);
  const std::string short_id(id_bytes(short_one)), long_id(id_bytes(long_one));
  insert(ns_, short_id.substr(0, 15), "short");
  insert(ns_, long_id + "x", "long");
  insert(*other, std::string(id_bytes(beyond)), "elsewhere");
  for (const Id& id : {short_one, long_one, beyond, make(0x00, 0, 1)}) asked.push_back(id);
  // The same revision asked twice in a row.
  asked.push_back(asked[5]);

  std::vector<Id> sorted = asked;
  std::sort(sorted.begin(), sorted.end(), [](const Id& a, const Id& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), Id::kSize) < 0;
  });
  std::vector<Id> reversed(sorted.rbegin(), sorted.rend());
  std::vector<Id> shuffled = asked;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  for (auto order : {BodyReader::Order::kAny, BodyReader::Order::kById}) {
    for (const std::vector<Id>* list : {&sorted, &reversed, &shuffled}) {
      BodyReader reader(*conn_, ns_, order);
      for (const Id& id : *list) {
        std::string out;
        auto st = reader.fetch(7, id, id, out);
        auto want = held.find(std::string(id_bytes(id)));
        if (want != held.end()) {
          ASSERT_TRUE(st) << id.fmt() << ": " << st.error().fmt();
          EXPECT_EQ(out, want->second);
        } else {
          ASSERT_FALSE(st) << id.fmt();
          EXPECT_EQ(st.error().fmt(),
                    "commit 7 names revision " + id.fmt() + ", which the database does not hold");
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvo::store
