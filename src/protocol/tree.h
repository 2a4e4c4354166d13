// Tree: the in-memory replay of one folder's journal. It applies operations
// one at a time, or refuses one with the OpReject that the store's commit
// applier gives for the same operation in the same state: same checks, same
// order, same kinds. Replaying an accepted journal therefore accepts every
// operation again and ends in the stored state, which is what the
// consistency check compares.
//
// State. Every object ever created stays in the tree: its kind, its head
// revision and its links (parent, name). An object is live while it has a
// link and deleted when it has none; a later link makes it live again. The
// root is the all-zero Id, a directory with head the all-zero Id, never has
// a link and is always live. Entries (parent, name) -> object and the
// objects' links always agree. Of a revision body only the content's kind is
// kept: no check reads anything else.
//
// Order of checks. The first failing check decides and nothing changes
// before all have passed. Every refusal names the operation's object, except
// a note's no_such_object, which names the Id that was missing.
//
//   check_link(link):  1. parent is the root and name is exactly ".tolvo"
//                         (bytewise)                            reserved_name
//                      2. parent absent, not a directory, or
//                         neither the root nor linked           bad_parent
//                      3. (parent, name) is an entry            name_taken
//   check_cycle(D, P): walk X = P, then the parent of X's link, ...; X == D
//                      gives cycle (naming D); the walk ends at an object
//                      that has no link (the root).
//
//   create  1. object is the root                               root_entry
//           2. object exists, live or deleted                   object_exists
//           3. check_link(link)
//   link    1. object is the root                               root_entry
//           2. object absent                                    no_such_object
//           3. check_link(link)
//           4. object is a directory: already linked            dir_multi_link
//                                     else check_cycle(object, link.parent)
//   unlink  1. object is the root                               root_entry
//           2. no entry at link, or it names another object     no_such_entry
//           3. base given and not the head                      stale_base
//           4. object is a directory with an entry under it     not_empty
//   move    1. object is the root                               root_entry
//           2. no entry at from, or it names another object     no_such_entry
//           3. check_link(to), with from still entered (so to == from is
//              name_taken)
//           4. object is a directory: check_cycle(object, to.parent)
//   update  1. object absent                                    no_such_object
//           2. base is not the head                             stale_base
//           3. body's kind differs from the object's            kind_change
//           4. object is neither the root nor linked            deleted
//   note    1. object, then each of also in order: the first
//              absent one                                       no_such_object
//
// A create's conflict_of and an update's restored_from play no part. The
// root may be updated; its first update carries base = the all-zero Id.
//
// Costs: objects are an ordered map by Id; each directory keeps its entries
// ordered by name. An operation costs a few logarithmic searches, plus the
// depth of the target for a directory's link or move.
#ifndef TOLVO_PROTOCOL_TREE_H_
#define TOLVO_PROTOCOL_TREE_H_

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/access.h"
#include "protocol/id.h"
#include "protocol/name.h"
#include "protocol/record.h"

namespace tolvo::protocol {

class Tree {
 public:
  // A new tree: the root only, no entries.
  Tree();

  // Holds pointers between its own nodes: not copyable. A moved-from tree
  // may only be destroyed or assigned to.
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Applies op, or refuses it with the first failing check (see above) and
  // leaves the tree exactly as it was.
  std::expected<void, OpReject> apply(const Op& op);

  struct KindAndHead {
    ObjectKind kind;
    Id head;
    bool operator==(const KindAndHead&) const = default;
  };
  // The object's kind and head; nullopt when the tree never held it.
  std::optional<KindAndHead> kind_and_head(const Id& object) const;
  // Whether the object exists, live or deleted.
  bool contains(const Id& object) const;
  // The root, or an object with a link; false for an absent one.
  bool is_live(const Id& object) const;
  // Whether some entry has the object as its parent.
  bool has_children(const Id& object) const;
  // The object entered at link, if any.
  std::optional<Id> entry(const Link& link) const;
  // The object's links in entry order (parent, then name); empty when absent
  // or deleted.
  std::vector<Link> links(const Id& object) const;

  size_t object_count() const { return objects_.size(); }
  size_t entry_count() const { return entry_count_; }

  // f(const Id& parent, const Name& name, const Id& object) for every entry,
  // by parent Id, then by name bytes (a prefix first).
  template <class F>
  void for_each_entry(F&& f) const;
  // f(const Name& name, const Id& object) for the entries of dir, by name.
  template <class F>
  void for_each_child(const Id& dir, F&& f) const;
  // f(const Id& object, ObjectKind kind, const Id& head, bool live) for every
  // object, the root and deleted ones included, by Id.
  template <class F>
  void for_each_object(F&& f) const;

 private:
  struct Object {
    explicit Object(const Id& id, ObjectKind kind, const Id& head) : id(id), kind(kind), head(head) {}

    Id id;
    ObjectKind kind;
    Id head;
    // (parent, name) in entry order. A directory has at most one.
    std::vector<std::pair<Object*, Name>> links;
    // Entries under a directory, by name. Map nodes never move, so the
    // pointers stay valid for the tree's life; objects are never removed.
    std::map<Name, Object*> children;
  };
  using Objects = std::map<Id, Object>;

  Object* find(const Id& id);
  const Object* find(const Id& id) const;
  bool is_live(const Object& o) const { return &o == root_ || !o.links.empty(); }

  // The checks; each returns the parent or nothing, or the refusal.
  std::expected<Object*, OpReject> check_link(const Id& object, const Link& link);
  std::expected<void, OpReject> check_cycle(const Object& dir, const Object& parent) const;
  // The object entered at link when it is `object`; else no_such_entry.
  std::expected<std::pair<Object*, Object*>, OpReject> check_entry(const Id& object, const Link& link);

  // The mutations; they check nothing.
  void link(Object& object, Object& parent, const Name& name);
  void unlink(Object& object, Object& parent, const Name& name);

  std::expected<void, OpReject> apply_create(const OpCreate& op);
  std::expected<void, OpReject> apply_link(const OpLink& op);
  std::expected<void, OpReject> apply_unlink(const OpUnlink& op);
  std::expected<void, OpReject> apply_move(const OpMove& op);
  std::expected<void, OpReject> apply_update(const OpUpdate& op);
  std::expected<void, OpReject> apply_note(const OpNote& op);

  Objects objects_;
  Object* root_ = nullptr;
  size_t entry_count_ = 0;
};

template <class F>
void Tree::for_each_entry(F&& f) const {
  for (const auto& [id, o] : objects_) {
    for (const auto& [name, child] : o.children) f(id, name, child->id);
  }
}

template <class F>
void Tree::for_each_child(const Id& dir, F&& f) const {
  const Object* o = find(dir);
  if (o == nullptr) return;
  for (const auto& [name, child] : o->children) f(name, child->id);
}

template <class F>
void Tree::for_each_object(F&& f) const {
  for (const auto& [id, o] : objects_) f(id, o.kind, o.head, is_live(o));
}

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_TREE_H_
