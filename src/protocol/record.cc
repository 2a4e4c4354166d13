/*
 * Holds the name and message of each operation rejection in one table indexed by OpReject::Kind,
 * together with the small out-of-line members of the records: Content::kind from the variant's
 * index, the list of Metadata's known JSON keys, Op::object by visiting whichever operation is
 * held, and OpReject's formatting and number conversion.
 */
#include "protocol/record.h"

#include <fmt/format.h>

#include <array>

#include "util/error.h"

namespace tolvo::protocol {

namespace {

struct RejectText {
  std::string_view name;
  std::string_view message;  // one "{}" for the object
};

// Indexed by OpReject::Kind.
constexpr std::array<RejectText, OpReject::kKindCount> kRejects = {{
    {"object_exists", "object {} already exists"},
    {"no_such_object", "object {} does not exist"},
    {"deleted", "object {} was deleted by another device first"},
    {"stale_base", "revision base of {} is not the head: another device changed it first"},
    {"kind_change", "object {} would change kind"},
    {"bad_parent", "parent of {} is not a live directory"},
    {"name_taken", "name already taken in the parent of {}"},
    {"no_such_entry", "no such entry for {}"},
    {"not_empty", "directory {} is not empty"},
    {"dir_multi_link", "directory {} may have only one entry"},
    {"cycle", "moving {} would make a cycle"},
    {"root_entry", "the root directory {} cannot be linked, moved or removed"},
    {"reserved_name", "name reserved for client state in the root, for {}"},
}};

const RejectText& reject_text(OpReject::Kind kind) {
  auto i = static_cast<size_t>(kind);
  // A value outside the enum's range cannot index the table, so it ends the process instead of
  // reading past it.
  if (i >= kRejects.size()) fatal("operation rejection of an unknown kind");
  return kRejects[i];
}

}  // namespace

ObjectKind Content::kind() const {
  // Indexes follow Content's alternatives: dir, symlink, then file.
  switch (value.index()) {
    case 0:
      return ObjectKind::kDir;
    case 1:
      return ObjectKind::kSymlink;
    default:
      return ObjectKind::kFile;
  }
}

bool Metadata::is_known_key(std::string_view key) {
  return key == "mode" || key == "owner" || key == "mtime" || key == "btime" ||
         key == "time_precision_ns" || key == "records" || key == "streams";
}

const Id& Op::object() const {
  return std::visit([](const auto& op) -> const Id& { return op.object; }, value);
}

std::string OpReject::fmt() const {
  // fmt::runtime is needed because the message comes from the table at run time.
  return fmt::format(fmt::runtime(reject_text(kind).message), object.fmt());
}

std::string_view OpReject::kind_name(Kind kind) { return reject_text(kind).name; }

std::optional<OpReject::Kind> OpReject::kind_from_number(uint64_t n) {
  // Kind is numbered from 0 in table order, so 3 gives kStaleBase, and 13 or more gives nullopt.
  if (n >= static_cast<uint64_t>(kKindCount)) return std::nullopt;
  return static_cast<Kind>(n);
}

}  // namespace tolvo::protocol
