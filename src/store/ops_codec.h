// The binary forms of a commit's operations (journal.ops) and of a revision's
// body (revisions.body), and the reading of one journal row back into
// complete operations.
//
// journal.ops: a version byte 1, the number of operations as LEB128, then
// one record per operation in commit order. A record is a tag byte, the
// operation's object (16 bytes) and the fields of its kind:
//
//   tag bits 0-2  kind: 0 create, 1 link, 2 unlink, 3 move, 4 update, 5 note
//       bit 3     the kind's optional part follows (create: conflict_of,
//                 unlink: base, update: restored_from, note: a non-empty also)
//       bit 4     a body follows (create and update only)
//       bits 5-7  zero
//
//   create  revision, link.parent (16), link.name (bytes),
//           [conflict_of.object, conflict_of.competing_revision], [body]
//   link    link.parent, link.name
//   unlink  link.parent, link.name, [base]
//   move    from.parent, from.name, to.parent, to.name
//   update  base, revision, [restored_from], [body]
//   note    text (interned), [also count (LEB128, >= 1), that many Ids]
//
// A note's text is a number k: 0 means the text follows as bytes and takes
// the next text number of this BLOB (1, 2, ...); k >= 1 repeats text k.
// A body inside a record is the content and the metadata of the binary body
// without its version byte. The commit never writes one: it stores each body
// once, as the revision's row, and read_change puts it back. Databases moved
// up from JSON journals do carry some, so the decoder reads them.
//
// revisions.body: a version byte 1, the content, the metadata, nothing more.
#ifndef TOLVO_STORE_OPS_CODEC_H_
#define TOLVO_STORE_OPS_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/record.h"
#include "store/db.h"
#include "util/error.h"

namespace tolvo::store {

inline constexpr char kOpsParseError[] = "a commit's operations in the database do not parse";
inline constexpr char kBodyParseError[] = "a revision's body in the database does not parse";

// The journal form of ops, with no body inside. Never fails.
std::string encode_ops(std::span<const protocol::Op> ops);

// The same form, except that each create or update whose index is set in
// body_stays carries its body (tag bit 4, the body after its last field).
// Only the move up from JSON journals writes this, for bodies that the
// revisions table does not hold as the commit made them. body_stays has
// one entry per operation; entries of other kinds are ignored.
std::string encode_ops(std::span<const protocol::Op> ops, const std::vector<bool>& body_stays);

// What decode_ops read. The creates and updates at the indexes of `wanting`
// (ascending) came without a body: theirs is a default-constructed
// placeholder that must be replaced before the operation is used.
struct DecodedOps {
  std::vector<protocol::Op> ops;
  std::vector<size_t> wanting;
};

// Reads a journal.ops BLOB, refusing every form encode_ops (or the move up
// from JSON journals) does not write, with kOpsParseError. Safe on any bytes:
// it never reads past the end and reserves room only for as many operations
// as the BLOB could hold.
Result<DecodedOps> decode_ops(std::string_view blob);

// The revisions.body form of a body.
std::string encode_body(const protocol::RevisionBody& body);

// Reads a revisions.body BLOB; anything else is kBodyParseError.
Result<protocol::RevisionBody> decode_body(std::string_view blob);

// What a listing shows of a revision's body: its content's kind, a file's
// size, a symbolic link's target (a view into the BLOB read), the mtime
// and the mode.
struct BodyFacts {
  protocol::ObjectKind kind = protocol::ObjectKind::kDir;
  uint64_t size = 0;
  std::string_view target;
  protocol::Timestamp mtime;
  uint32_t mode = 0;
};

// decode_body's checks of a revisions.body BLOB, keeping only its facts:
// false exactly where decode_body fails. Nothing is copied for the parts
// a listing never shows (the manifest, the owner); a body with records,
// streams or extra metadata is decoded whole to be checked.
bool decode_body_facts(std::string_view blob, BodyFacts& out);

// The operations of the journal row (ns, seq) whose ops BLOB this is, each
// create and update with its body, taken from its revision's row when the
// BLOB does not carry it. The row must belong to the operation's object and
// to this commit. Runs no statement when no body is wanted. Errors:
//   "commit {seq}" over kOpsParseError
//   "commit {seq}: a body is wanted for an operation that has none"
//   "commit {seq} names revision {rev}, which the database does not hold"
//   "commit {seq} names revision {rev} of object {obj}, and the database
//    holds it for object {stored obj} at commit {stored seq}"
//   "revision {rev}" over kBodyParseError
//   the database's own errors, as they are
Result<std::vector<protocol::Op>> read_change(Connection& conn, int64_t ns, uint64_t seq,
                                              std::string_view blob);

// The revision whose row holds the body that op, an operation of commit seq
// decoded without its body, wants: a create's or an update's. Any other
// kind fails with read_change's "a body is wanted" error.
Result<protocol::Id> wanted_revision(uint64_t seq, const protocol::Op& op);

// The bodies that decoded operations want, read from their revisions' rows
// one at a time, through one statement held from the first lookup until the
// reader is dropped. Taken in revision id order (as a changes page does),
// neighbouring lookups share the index's pages.
class BodyReader {
 public:
  // In kById order the caller asks for revisions by ascending id, and a
  // revision a few rows after the one before is reached by stepping on;
  // any order still gives the same results, only slower.
  enum class Order { kAny, kById };
  BodyReader(Connection& conn, int64_t ns, Order order = Order::kAny)
      : conn_(conn), ns_(ns), stepping_(order == Order::kById) {}

  // Sets the body of op, an operation of commit seq decoded without one,
  // from its revision's row, checked and failing as read_change describes
  // (every error there but the first).
  Status fill(uint64_t seq, protocol::Op& op);

  // fill in two halves, for a caller that looks bodies up in another order
  // than it keeps them in. fetch finds the row of revision, named by an
  // operation of commit seq on object, checks that it belongs to both and
  // appends the body's stored bytes to out; decode then reads such bytes
  // into body (left partly set when they do not decode). Each fails as its
  // part of fill does.
  Status fetch(uint64_t seq, const protocol::Id& object, const protocol::Id& revision,
               std::string& out);
  static Status decode(std::string_view bytes, const protocol::Id& revision,
                       protocol::RevisionBody& body);

 private:
  // Whether the folder holds revision, the statement then standing on its
  // row. Stepping, the statement ends on the first row at or past it,
  // reached by stepping on from the row it stood on when that was likely a
  // few rows short of it, else by a seek.
  Result<bool> position(const protocol::Id& revision);

  Connection& conn_;
  int64_t ns_;
  const bool stepping_;
  // The revision row of a bound id; stepping, the folder's revision rows in
  // id order from a bound id on.
  std::optional<Stmt> stmt_;
  bool on_row_ = false;
  // The usual distance between neighbouring rows' ids, in their first eight
  // bytes read as a number (0 until measured), and the seeks since it was
  // last measured.
  uint64_t row_gap_ = 0;
  uint32_t seeks_ = 0;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_OPS_CODEC_H_
