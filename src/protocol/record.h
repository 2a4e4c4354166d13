// The records in which devices and the server describe a folder's content and
// its changes: what a revision holds (Content, RevisionBody, Metadata), where
// an entry sits (Link), the mark of a conflict copy (ConflictOf), the six
// operations of a commit (Op) and why an operation is refused (OpReject).
//
// These are plain values. Their binary form is in codec.h; fields are listed
// in the order every form writes them.
#ifndef TOLVO_PROTOCOL_RECORD_H_
#define TOLVO_PROTOCOL_RECORD_H_

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/access.h"
#include "protocol/id.h"
#include "protocol/json_value.h"
#include "protocol/name.h"

namespace tolvo::protocol {

// What a revision holds. The alternatives are in their declared order (dir,
// symlink, file), which is the order in which readers list the kinds they
// expect; it is not the order of ObjectKind's numbers.
struct Content {
  struct Dir {
    bool operator==(const Dir&) const = default;
  };
  struct Symlink {
    std::string target;  // any bytes, exactly as the device gave them
    bool operator==(const Symlink&) const = default;
  };
  struct File {
    Hash manifest;
    uint64_t size = 0;
    bool operator==(const File&) const = default;
  };

  std::variant<Dir, Symlink, File> value;

  static Content dir() { return Content{Dir{}}; }
  static Content symlink(std::string target) { return Content{Symlink{std::move(target)}}; }
  static Content file(const Hash& manifest, uint64_t size) { return Content{File{manifest, size}}; }

  // An object keeps its kind for life; an update that would change it is
  // refused with kind_change.
  ObjectKind kind() const;

  bool is_dir() const { return std::holds_alternative<Dir>(value); }
  // Null when the content is of another kind.
  const Symlink* symlink_if() const { return std::get_if<Symlink>(&value); }
  const File* file_if() const { return std::get_if<File>(&value); }

  bool operator==(const Content&) const = default;
};

// A point in time. nsec is not checked against 10^9: any u32 is a value.
struct Timestamp {
  int64_t sec = 0;  // seconds since the Unix epoch, negative before 1970
  uint32_t nsec = 0;

  bool operator==(const Timestamp&) const = default;
};

// A file's owner. An absent user or group differs from an empty one.
struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::optional<std::string> user;   // bytes
  std::optional<std::string> group;  // bytes

  bool operator==(const Owner&) const = default;
};

// One named data stream of a file (a resource fork, an alternate data
// stream). Its manifest is checked like a file's own.
struct NamedStream {
  std::string ns;    // UTF-8 text, e.g. "macos.resource_fork"; may be empty
  std::string name;  // bytes, no rule
  Hash manifest;

  bool operator==(const NamedStream&) const = default;
};

// A revision's file metadata.
//
// A default-constructed Metadata has every field zero or empty, including
// time_precision_ns: that is how a new folder's root is stored. Only readers
// of forms that leave time_precision_ns out give it the value 1.
struct Metadata {
  // (ns, name) -> value. std::string orders bytewise unsigned, a prefix
  // first, so the map's order is the written order: ns, then name.
  using Records = std::map<std::pair<std::string, std::string>, std::string>;
  // Key text -> parsed JSON value, ordered by key bytes. Values are kept in
  // normalized form (nested objects sorted, each key once).
  using Extra = std::map<std::string, JsonValue>;

  uint32_t mode = 0;
  std::optional<Owner> owner;
  Timestamp mtime;
  std::optional<Timestamp> btime;
  uint32_t time_precision_ns = 0;
  Records records;
  // In the order given; the same ns and name may occur more than once.
  std::vector<NamedStream> streams;
  // The metadata JSON keys this server does not know. Never holds a known
  // key (is_known_key): the JSON reader routes those to their fields, and
  // the binary reader refuses them, so writers may rely on it.
  Extra extra;

  // The JSON keys of the fields above.
  static bool is_known_key(std::string_view key);

  // Field by field; records and streams in order; extra values compare by
  // kind and value, numbers also by class (non-negative integer, negative
  // integer, float), so 1 and 1.0 differ while 0.0 and -0.0 do not.
  bool operator==(const Metadata&) const = default;
};

// The body of one revision.
struct RevisionBody {
  Content content;
  Metadata metadata;

  bool operator==(const RevisionBody&) const = default;
};

// Where an entry sits: the directory holding it and its name there.
struct Link {
  Id parent;
  Name name;

  bool operator==(const Link&) const = default;
};

// Carried by a create that makes a conflict copy: the object copied and the
// revision of it against which the copy's content competed.
struct ConflictOf {
  Id object;
  Id competing_revision;

  bool operator==(const ConflictOf&) const = default;
};

// Makes object with its first revision and its first entry.
struct OpCreate {
  Id object;
  Id revision;
  RevisionBody body;
  Link link;
  std::optional<ConflictOf> conflict_of;

  bool operator==(const OpCreate&) const = default;
};

// Adds one more entry for an existing object.
struct OpLink {
  Id object;
  Link link;

  bool operator==(const OpLink&) const = default;
};

// Removes one entry; base, when given, must still be the object's head. An
// object whose last entry goes is deleted, its revisions stay.
struct OpUnlink {
  Id object;
  Link link;
  std::optional<Id> base;

  bool operator==(const OpUnlink&) const = default;
};

// Moves one entry of object.
struct OpMove {
  Id object;
  Link from;
  Link to;

  bool operator==(const OpMove&) const = default;
};

// Gives object a new head revision made from base, which must be the head.
struct OpUpdate {
  Id object;
  Id base;
  Id revision;
  RevisionBody body;
  std::optional<Id> restored_from;  // an earlier revision this body brings back

  bool operator==(const OpUpdate&) const = default;
};

// Records text about object and the objects in also; changes nothing else.
struct OpNote {
  Id object;
  std::string text;  // UTF-8
  std::vector<Id> also;

  bool operator==(const OpNote&) const = default;
};

// One operation of a commit.
struct Op {
  enum class Kind : uint8_t { kCreate, kLink, kUnlink, kMove, kUpdate, kNote };

  // Alternatives in the order of Kind.
  std::variant<OpCreate, OpLink, OpUnlink, OpMove, OpUpdate, OpNote> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The object the operation is about.
  const Id& object() const;

  bool operator==(const Op&) const = default;
};

// Why an operation was refused: a kind and the object concerned (the
// operation's object; for a note, the Id that was not found, which may be one
// of `also`).
struct OpReject {
  // Numbered in this order from 0 wherever a form stores the number.
  enum class Kind : uint8_t {
    kObjectExists = 0,
    kNoSuchObject = 1,
    kDeleted = 2,
    kStaleBase = 3,
    kKindChange = 4,
    kBadParent = 5,
    kNameTaken = 6,
    kNoSuchEntry = 7,
    kNotEmpty = 8,
    kDirMultiLink = 9,
    kCycle = 10,
    kRootEntry = 11,
    kReservedName = 12,
  };
  static constexpr int kKindCount = 13;

  Kind kind;
  Id object;

  // The message, with object as 32 lower-case hex digits, e.g.
  // "object {} already exists".
  std::string fmt() const;

  // The kind's JSON name, e.g. "object_exists".
  static std::string_view kind_name(Kind kind);
  // The kind stored as number n; nullopt beyond 12.
  static std::optional<Kind> kind_from_number(uint64_t n);

  bool operator==(const OpReject&) const = default;
};

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_RECORD_H_
