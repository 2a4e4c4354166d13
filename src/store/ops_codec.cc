/*
 * Turns a commit's operations into the compact journal BLOB and back, and a revision's body into
 * its own BLOB and back. When encoding, NoteTexts numbers repeated note texts, and decode_op
 * mirrors it with a growing list of texts, so records must be read in the order they were written.
 * decode_ops returns the indexes of creates and updates that came without a body. read_change
 * fills those through a BodyReader, whose fill asks wanted_revision for the revision, fetch
 * (through position) for its row's bytes and decode for the body. decode_body_facts reads only
 * what a listing needs, falling back to the full body decoder for rarer metadata.
 */
#include "store/ops_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "protocol/codec.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"
#include "store/rows.h"

namespace tolvo::store {

using protocol::Id;
using protocol::Link;
using protocol::Op;
using protocol::RevisionBody;

namespace {

constexpr uint8_t kVersion = 1;
// The kind sits in the low three bits, with kOptional and kBody above it; any tag at or above
// kTagLimit has a bit from 5 to 7 set and is refused. Example: a create with conflict_of and a
// body is 0 | 0x08 | 0x10 = 0x18.
constexpr uint8_t kKindMask = 0x07;
constexpr uint8_t kOptional = 0x08;
constexpr uint8_t kBody = 0x10;
constexpr uint8_t kTagLimit = 0x20;
// A tag and an object: no record is shorter.
constexpr size_t kMinRecord = 1 + Id::kSize;

void put_id(std::string& out, const Id& id) {
  out.append(reinterpret_cast<const char*>(id.bytes.data()), Id::kSize);
}

void put_link(std::string& out, const Link& link) { protocol::write_link(out, link); }

// Consumes Id::kSize raw bytes. When fewer remain it returns nullopt and consumes nothing.
std::optional<Id> take_id(std::string_view& in) {
  if (in.size() < Id::kSize) return std::nullopt;
  Id id;
  std::memcpy(id.bytes.data(), in.data(), Id::kSize);
  in.remove_prefix(Id::kSize);
  return id;
}

std::optional<RevisionBody> take_body(std::string_view& in) {
  auto content = protocol::read_content(in);
  if (!content) return std::nullopt;
  auto metadata = protocol::read_metadata(in);
  if (!metadata) return std::nullopt;
  return RevisionBody{std::move(*content), std::move(*metadata)};
}

// Numbers texts in the order they are first written; the views point into
// the operations being encoded.
class NoteTexts {
 public:
  void write(std::string& out, std::string_view text) {
    // A text seen for the first time writes 0 and then its bytes, and takes the next number (size
    // + 1, so 1, 2, ...); a repeat writes only that number. Example: notes a, b, a encode as 0
    // "a", 0 "b", then 1.
    auto [it, inserted] = numbers_.try_emplace(text, numbers_.size() + 1);
    if (!inserted) {
      protocol::write_varint(out, it->second);
      return;
    }
    out.push_back(0);
    protocol::write_bytes(out, text);
  }

 private:
  // The keys are views into the ops being encoded, so a NoteTexts must not outlive them;
  // encode_ops makes a new one for each call.
  std::unordered_map<std::string_view, uint64_t> numbers_;
};

// Writes one record in the header's layout: the tag (with the optional bit when the kind's
// optional part is present), the object, the kind's fields and then the optional part. with_body
// both sets the body bit and lets put_body write; without it the body is left to the revision's
// row.
void encode_op(std::string& out, const Op& op, NoteTexts& texts, bool with_body) {
  const auto put_body = [&](const RevisionBody& body) {
    if (!with_body) return;
    protocol::write_content(out, body.content);
    protocol::write_metadata(out, body.metadata);
  };
  const auto tag = [&](bool optional) {
    auto t = static_cast<uint8_t>(op.kind());
    if (optional) t |= kOptional;
    // Only creates and updates ever get the body bit, whatever with_body says, because the decoder
    // refuses that bit on every other kind.
    if (with_body && (op.kind() == Op::Kind::kCreate || op.kind() == Op::Kind::kUpdate)) {
      t |= kBody;
    }
    out.push_back(static_cast<char>(t));
    put_id(out, op.object());
  };
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, protocol::OpCreate>) {
          tag(o.conflict_of.has_value());
          put_id(out, o.revision);
          put_link(out, o.link);
          if (o.conflict_of) {
            put_id(out, o.conflict_of->object);
            put_id(out, o.conflict_of->competing_revision);
          }
          put_body(o.body);
        } else if constexpr (std::is_same_v<T, protocol::OpLink>) {
          tag(false);
          put_link(out, o.link);
        } else if constexpr (std::is_same_v<T, protocol::OpUnlink>) {
          tag(o.base.has_value());
          put_link(out, o.link);
          if (o.base) put_id(out, *o.base);
        } else if constexpr (std::is_same_v<T, protocol::OpMove>) {
          tag(false);
          put_link(out, o.from);
          put_link(out, o.to);
        } else if constexpr (std::is_same_v<T, protocol::OpUpdate>) {
          tag(o.restored_from.has_value());
          put_id(out, o.base);
          put_id(out, o.revision);
          if (o.restored_from) put_id(out, *o.restored_from);
          put_body(o.body);
        } else {
          static_assert(std::is_same_v<T, protocol::OpNote>);
          // A note's optional part is its also list, written only when it is not empty, which is
          // why the decoder refuses a count of 0.
          tag(!o.also.empty());
          texts.write(out, o.text);
          if (!o.also.empty()) {
            protocol::write_varint(out, o.also.size());
            for (const Id& id : o.also) put_id(out, id);
          }
        }
      },
      op.value);
}

// One record, appended to ops (built in place: an Op is large, and a page
// holds a hundred thousand); false refuses the whole BLOB. `texts` holds the
// note texts written in full so far; `wants_body` is set for a create or
// update that carries no body.
bool decode_op(std::string_view& in, std::vector<std::string>& texts, bool& wants_body,
               std::vector<Op>& ops) {
  wants_body = false;
  // At least a tag and an object must remain, so the dereference of take_id below cannot fail.
  if (in.size() < kMinRecord) return false;
  const auto tag = static_cast<uint8_t>(in.front());
  if (tag >= kTagLimit) return false;
  in.remove_prefix(1);
  const Id object = *take_id(in);
  const bool optional = (tag & kOptional) != 0;
  const bool body = (tag & kBody) != 0;
  const uint8_t kind = tag & kKindMask;

  // The body, or the placeholder and the mark that it is wanted.
  const auto take_body_part = [&](RevisionBody& out) {
    if (!body) {
      wants_body = true;
      return true;
    }
    auto b = take_body(in);
    if (!b) return false;
    out = std::move(*b);
    return true;
  };

  // Creates and updates are handled first, as the only kinds that may carry a body; for them
  // take_body_part reads the body bit.
  switch (kind) {
    case 0: {
      auto revision = take_id(in);
      if (!revision) return false;
      auto link = protocol::read_link(in);
      if (!link) return false;
      std::optional<protocol::ConflictOf> conflict_of;
      if (optional) {
        auto copied = take_id(in);
        if (!copied) return false;
        auto competing = take_id(in);
        if (!competing) return false;
        conflict_of = protocol::ConflictOf{*copied, *competing};
      }
      protocol::OpCreate op{object, *revision, RevisionBody{}, std::move(*link), conflict_of};
      if (!take_body_part(op.body)) return false;
      ops.emplace_back(std::move(op));
      return true;
    }
    case 4: {
      protocol::OpUpdate op;
      op.object = object;
      auto base = take_id(in);
      if (!base) return false;
      auto revision = take_id(in);
      if (!revision) return false;
      op.base = *base;
      op.revision = *revision;
      if (optional) {
        auto restored = take_id(in);
        if (!restored) return false;
        op.restored_from = *restored;
      }
      if (!take_body_part(op.body)) return false;
      ops.emplace_back(std::move(op));
      return true;
    }
    default:
      break;
  }
  // Past this point any body bit is an error, as is kind 6 or 7, so the second switch sees only
  // kinds 1, 2, 3 and 5.
  if (body || kind > 5) return false;

  switch (kind) {
    case 1: {
      // Links and moves have no optional part, so the bit is refused for them.
      if (optional) return false;
      auto link = protocol::read_link(in);
      if (!link) return false;
      ops.emplace_back(protocol::OpLink{object, std::move(*link)});
      return true;
    }
    case 2: {
      auto link = protocol::read_link(in);
      if (!link) return false;
      std::optional<Id> base;
      if (optional) {
        base = take_id(in);
        if (!base) return false;
      }
      ops.emplace_back(protocol::OpUnlink{object, std::move(*link), base});
      return true;
    }
    case 3: {
      if (optional) return false;
      auto from = protocol::read_link(in);
      if (!from) return false;
      auto to = protocol::read_link(in);
      if (!to) return false;
      ops.emplace_back(protocol::OpMove{object, std::move(*from), std::move(*to)});
      return true;
    }
    default: {  // 5, note
      protocol::OpNote op;
      op.object = object;
      auto k = protocol::read_varint(in);
      if (!k) return false;
      // k = 0 means the text is written in full and takes the next number. Otherwise k is 1-based
      // into texts, so k = 2 reads texts[1], and a k beyond the texts seen so far is refused.
      if (*k == 0) {
        // read_bytes checks the length against what remains before taking.
        auto text = protocol::read_bytes(in);
        if (!text || !protocol::is_valid_utf8(*text)) return false;
        texts.push_back(*text);
        op.text = std::move(*text);
      } else {
        if (*k > texts.size()) return false;
        op.text = texts[*k - 1];
      }
      if (optional) {
        auto m = protocol::read_varint(in);
        // m is bounded by the number of Ids the rest of the BLOB can hold, before anything is
        // reserved, so each take_id below succeeds. With 40 bytes left, at most 2 Ids of 16 bytes
        // fit.
        if (!m || *m == 0 || *m > in.size() / Id::kSize) return false;
        op.also.reserve(*m);
        for (uint64_t j = 0; j < *m; ++j) op.also.push_back(*take_id(in));
      }
      ops.emplace_back(std::move(op));
      return true;
    }
  }
}

Error ops_parse_error() { return Error::msg(kOpsParseError); }

}  // namespace

std::string encode_ops(std::span<const Op> ops) {
  std::string out;
  // Every record is written without its body; the reserve is only a size guess.
  out.reserve(16 + 64 * ops.size());
  out.push_back(static_cast<char>(kVersion));
  protocol::write_varint(out, ops.size());
  NoteTexts texts;
  for (const Op& op : ops) encode_op(out, op, texts, false);
  return out;
}

std::string encode_ops(std::span<const Op> ops, const std::vector<bool>& body_stays) {
  // A length mismatch is a caller's error and is treated as fatal, not returned.
  if (body_stays.size() != ops.size()) fatal("encode_ops: one body_stays entry per operation");
  std::string out;
  out.reserve(16 + 64 * ops.size());
  out.push_back(static_cast<char>(kVersion));
  protocol::write_varint(out, ops.size());
  NoteTexts texts;
  for (size_t i = 0; i < ops.size(); ++i) encode_op(out, ops[i], texts, body_stays[i]);
  return out;
}

Result<DecodedOps> decode_ops(std::string_view blob) {
  // The first byte must be version 1, and an empty BLOB is refused.
  if (blob.empty() || static_cast<uint8_t>(blob.front()) != kVersion) {
    return fail(ops_parse_error());
  }
  std::string_view in = blob.substr(1);
  auto count = protocol::read_varint(in);
  // Bounded by what the BLOB could hold before anything is reserved.
  if (!count || *count > in.size() / kMinRecord) return fail(ops_parse_error());
  DecodedOps out;
  out.ops.reserve(*count);
  std::vector<std::string> texts;
  for (uint64_t i = 0; i < *count; ++i) {
    bool wants_body = false;
    if (!decode_op(in, texts, wants_body, out.ops)) return fail(ops_parse_error());
    // Indexes are pushed in loop order, so wanting stays ascending.
    if (wants_body) out.wanting.push_back(i);
  }
  // Any byte after the last record makes the whole BLOB fail.
  if (!in.empty()) return fail(ops_parse_error());
  return out;
}

std::string encode_body(const RevisionBody& body) {
  std::string out;
  // Uses the same version byte as journal.ops, followed by the content and the metadata, which is
  // exactly what decode_body_into reads.
  out.push_back(static_cast<char>(kVersion));
  protocol::write_content(out, body.content);
  protocol::write_metadata(out, body.metadata);
  return out;
}

namespace {

// decode_body into a body in place; false for kBodyParseError, with out
// left partly set.
bool decode_body_into(std::string_view blob, RevisionBody& out) {
  if (blob.empty() || static_cast<uint8_t>(blob.front()) != kVersion) return false;
  std::string_view in = blob.substr(1);
  auto content = protocol::read_content(in);
  if (!content) return false;
  auto metadata = protocol::read_metadata(in);
  // Bytes left after the metadata are refused.
  if (!metadata || !in.empty()) return false;
  out.content = std::move(*content);
  out.metadata = std::move(*metadata);
  return true;
}

}  // namespace

Result<RevisionBody> decode_body(std::string_view blob) {
  RevisionBody body;
  if (!decode_body_into(blob, body)) return fail(kBodyParseError);
  return body;
}

namespace {

// A length, then that many bytes (protocol::read_bytes without the copy).
bool skip_bytes(std::string_view& in, std::string_view* out = nullptr) {
  auto n = protocol::read_varint(in);
  // The length is checked against what remains, so a huge length fails instead of reading past the
  // end. out, when given, is a view into the input and copies nothing.
  if (!n || *n > in.size()) return false;
  if (out != nullptr) *out = in.substr(0, static_cast<size_t>(*n));
  in.remove_prefix(static_cast<size_t>(*n));
  return true;
}

bool skip_timestamp(std::string_view& in, protocol::Timestamp* out = nullptr) {
  // The seconds are a zigzag varint, so they may be negative; the nanoseconds are a 32-bit varint.
  auto sec = protocol::read_varint(in);
  if (!sec) return false;
  auto nsec = protocol::read_varint32(in);
  if (!nsec) return false;
  if (out != nullptr) *out = protocol::Timestamp{protocol::zigzag_decode(*sec), *nsec};
  return true;
}

}  // namespace

bool decode_body_facts(std::string_view blob, BodyFacts& out) {
  // The metadata's flags (protocol/codec.cc), of which those of the parts
  // read here: the owner, its user and group, btime, precision.
  constexpr uint8_t kOwner = 0x01, kUser = 0x02, kGroup = 0x04, kBtime = 0x08, kPrecision = 0x10;
  constexpr uint8_t kRead = kOwner | kUser | kGroup | kBtime | kPrecision;
  // The version byte and a content tag must both be present, which the size check ensures before
  // the tag is read.
  if (blob.size() < 2 || static_cast<uint8_t>(blob.front()) != kVersion) return false;
  std::string_view in = blob.substr(1);
  const auto tag = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  // A file's hash is skipped and its size kept; a directory has no content fields; a symlink's
  // target is kept as a view into blob, valid only as long as blob.
  switch (tag) {
    case protocol::ObjectKind::kFile: {
      if (in.size() < protocol::Hash::kSize) return false;
      in.remove_prefix(protocol::Hash::kSize);
      auto size = protocol::read_varint(in);
      if (!size) return false;
      out.size = *size;
      break;
    }
    case protocol::ObjectKind::kDir: break;
    case protocol::ObjectKind::kSymlink:
      if (!skip_bytes(in, &out.target)) return false;
      break;
    default: return false;
  }
  out.kind = static_cast<protocol::ObjectKind::Value>(tag);
  if (in.empty()) return false;
  const auto flags = static_cast<uint8_t>(in.front());
  // A flag outside the five read here marks parts this path does not parse. The whole body is then
  // decoded from the start, and only mtime and mode are taken from it, since the kind, size and
  // target are already set.
  if ((flags & ~kRead) != 0) {
    // Parts only the whole decoder checks.
    RevisionBody body;
    if (!decode_body_into(blob, body)) return false;
    out.mtime = body.metadata.mtime;
    out.mode = body.metadata.mode;
    return true;
  }
  in.remove_prefix(1);
  auto mode = protocol::read_varint32(in);
  if (!mode) return false;
  out.mode = *mode;
  // The owner is two 32-bit numbers, followed by the user and group names when their flags are
  // set; a user or group flag without the owner flag is refused.
  if ((flags & kOwner) != 0) {
    if (!protocol::read_varint32(in) || !protocol::read_varint32(in)) return false;
    if ((flags & kUser) != 0 && !skip_bytes(in)) return false;
    if ((flags & kGroup) != 0 && !skip_bytes(in)) return false;
  } else if ((flags & (kUser | kGroup)) != 0) {
    return false;
  }
  if (!skip_timestamp(in, &out.mtime)) return false;
  if ((flags & kBtime) != 0 && !skip_timestamp(in)) return false;
  if ((flags & kPrecision) != 0 && !protocol::read_varint32(in)) return false;
  // Any byte left over means the body does not parse.
  return in.empty();
}

Result<std::vector<Op>> read_change(Connection& conn, int64_t ns, uint64_t seq,
                                    std::string_view blob) {
  auto decoded = decode_ops(blob);
  // A parse failure gets the commit as context. With nothing wanted, no BodyReader is made and no
  // statement runs; otherwise one reader in any order serves every wanted index and stops at the
  // first failure.
  if (!decoded) return fail(std::move(decoded.error()).context(fmt::format("commit {}", seq)));
  if (decoded->wanting.empty()) return std::move(decoded->ops);
  BodyReader bodies(conn, ns);
  for (size_t index : decoded->wanting) {
    if (auto st = bodies.fill(seq, decoded->ops[index]); !st) return fail(std::move(st.error()));
  }
  return std::move(decoded->ops);
}

Result<Id> wanted_revision(uint64_t seq, const Op& op) {
  // Only creates and updates carry a body, so only they name a revision whose row can hold one.
  if (const auto* c = std::get_if<protocol::OpCreate>(&op.value)) return c->revision;
  if (const auto* u = std::get_if<protocol::OpUpdate>(&op.value)) return u->revision;
  return fail(fmt::format("commit {}: a body is wanted for an operation that has none", seq));
}

Status BodyReader::fill(uint64_t seq, Op& op) {
  auto revision = wanted_revision(seq, op);
  if (!revision) return fail(std::move(revision.error()));
  RevisionBody* body = nullptr;
  // wanted_revision has already shown that op is a create or an update, so std::get below cannot
  // throw.
  if (auto* c = std::get_if<protocol::OpCreate>(&op.value)) body = &c->body;
  else body = &std::get<protocol::OpUpdate>(op.value).body;
  std::string bytes;
  if (auto st = fetch(seq, op.object(), *revision, bytes); !st) return st;
  return decode(bytes, *revision, *body);
}

namespace {

// The order SQLite gives BLOBs: bytewise, then a prefix first.
int compare_id(std::string_view stored, const Id& id) {
  // Example: a stored 15-byte BLOB equal to the Id's first 15 bytes sorts before it (-1), and a
  // 17-byte one that starts with the Id sorts after it (1).
  const size_t n = std::min(stored.size(), Id::kSize);
  if (int c = std::memcmp(stored.data(), id.bytes.data(), n); c != 0) return c;
  if (stored.size() == Id::kSize) return 0;
  return stored.size() < Id::kSize ? -1 : 1;
}

// The first eight bytes as a number that orders as they do.
uint64_t id_prefix(const uint8_t* bytes) {
  // Read big-endian, so comparing two such numbers matches memcmp on those eight bytes.
  uint64_t v = 0;
  for (size_t k = 0; k < 8; ++k) v = v << 8 | bytes[k];
  return v;
}

// Stepping over a row costs a small part of a seek: step on when the
// revision is estimated at most this many rows ahead, and give up for a
// seek after twice as many.
constexpr uint64_t kStepRows = 8;
// Seeks between two measurements of the distance between rows.
constexpr uint32_t kSeeksPerMeasure = 16;

}  // namespace

Result<bool> BodyReader::position(const Id& revision) {
  // The statement is prepared on first use and kept: ns is bound once as ?1, and only ?2 is
  // rebound for each lookup. The stepping query also returns id, which shifts fetch's columns by
  // one.
  if (!stmt_) {
    auto stmt = conn_.cached(
        stepping_
            ? "SELECT id, object, seq, body FROM revisions WHERE ns = ?1 AND id >= ?2 ORDER BY id"
            : "SELECT object, seq, body FROM revisions WHERE ns = ?1 AND id = ?2");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, ns_); !st) return fail(std::move(st.error()));
    stmt_.emplace(std::move(*stmt));
  }
  Stmt& stmt = *stmt_;
  // Stepping on is tried only when the statement still stands on a row from the last lookup.
  if (on_row_ && stepping_) {
    // Rows after a BLOB bound are BLOBs: no other storage class sorts after.
    auto at = stmt.blob_view(0);
    // A row whose id is not a BLOB counts as past the revision, which forces a seek.
    const int order = at ? compare_id(*at, revision) : 1;
    if (order == 0) return true;
    // Past it, the row may lie behind: only a seek can tell.
    if (order < 0 && at->size() >= 8) {
      const uint64_t from = id_prefix(reinterpret_cast<const uint8_t*>(at->data()));
      // The row sorts before the revision, so its first eight bytes are lower or equal, and
      // distance cannot wrap.
      const uint64_t distance = id_prefix(revision.bytes.data()) - from;
      // Unmeasured, or not measured for a while: one step measures it.
      const bool measure = row_gap_ == 0 || seeks_ >= kSeeksPerMeasure;
      // Example: with row_gap_ at 1000 and distance at 5000, about 5 rows lie ahead, fewer than
      // kStepRows, so up to 16 steps are tried. When the gap is unmeasured, or after 16 seeks, one
      // step refreshes it; otherwise no step is taken and a seek follows.
      const bool near = row_gap_ != 0 && distance / row_gap_ < kStepRows;
      uint64_t steps = near ? 2 * kStepRows : measure ? 1 : 0;
      uint64_t prev = from;
      for (; steps > 0; --steps) {
        auto row = stmt.step();
        if (!row) return fail(std::move(row.error()));
        on_row_ = *row;
        // Running off the end of the folder's rows means no id lies at or past the revision, so it
        // is not held.
        if (!on_row_) return false;
        auto next = stmt.blob_view(0);
        // A row whose id is not a BLOB of at least eight bytes cannot be measured, so a seek
        // decides instead.
        if (!next || next->size() < 8) break;
        const uint64_t here = id_prefix(reinterpret_cast<const uint8_t*>(next->data()));
        const uint64_t gap = std::max<uint64_t>(here - prev, 1);
        // A moving average that weights each new gap by 1/8: from 800, a gap of 1600 gives 800 -
        // 100 + 200 = 900. Once set it stays at least 1, because gap is at least 1.
        row_gap_ = row_gap_ == 0 ? gap : row_gap_ - row_gap_ / 8 + gap / 8;
        seeks_ = 0;
        prev = here;
        // At or past it: past it, the folder does not hold it.
        if (int c = compare_id(*next, revision); c >= 0) return c == 0;
      }
    }
  }
  // Each seek counts toward the next measurement.
  ++seeks_;
  stmt.reset();
  if (auto st = bind_id(stmt, 2, revision); !st) return fail(std::move(st.error()));
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  on_row_ = *row;
  // A point lookup finds the revision or nothing; a seek, the first row at
  // or past it.
  if (!on_row_ || !stepping_) return on_row_;
  auto at = stmt.blob_view(0);
  return at && compare_id(*at, revision) == 0;
}

Status BodyReader::fetch(uint64_t seq, const Id& object, const Id& revision, std::string& out) {
  auto found = position(revision);
  if (!found) {
    // After an error the statement's row is not trusted, so the next lookup seeks.
    on_row_ = false;
    return fail(std::move(found.error()));
  }
  Stmt& stmt = *stmt_;
  if (!*found) {
    return fail(fmt::format("commit {} names revision {}, which the database does not hold", seq,
                            revision.fmt()));
  }
  // The stepping query's leading id column shifts object, seq and body one place to the right.
  const int col = stepping_ ? 1 : 0;
  auto stored_object = stmt.blob_view(col);
  if (!stored_object) return fail(std::move(stored_object.error()));
  auto stored_seq = stmt.int64(col + 1);
  if (!stored_seq) return fail(std::move(stored_seq.error()));
  auto stored_body = stmt.blob_view(col + 2);
  if (!stored_body) return fail(std::move(stored_body.error()));
  // A seq above i64's range never matches a stored one, which is signed.
  const bool same_object = *stored_object == id_bytes(object);
  const bool same_seq = *stored_seq >= 0 && static_cast<uint64_t>(*stored_seq) == seq;
  if (!same_object || !same_seq) {
    return fail(fmt::format(
        "commit {} names revision {} of object {}, and the database holds it for object {} at "
        "commit {}",
        seq, revision.fmt(), object.fmt(), protocol::hex_lower(*stored_object), *stored_seq));
  }
  // append copies the stored bytes into out, so they stay valid whatever the statement does next.
  out.append(*stored_body);
  return {};
}

Status BodyReader::decode(std::string_view bytes, const Id& revision, RevisionBody& body) {
  if (!decode_body_into(bytes, body)) {
    // The revision id becomes the error's context.
    return fail(Error::msg(kBodyParseError).context(fmt::format("revision {}", revision.fmt())));
  }
  return {};
}

}  // namespace tolvo::store
