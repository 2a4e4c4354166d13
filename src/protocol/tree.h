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
// Costs: objects live in one array and are found by Id through an
// open-addressing table; entries live in another and are found by (parent,
// name) through a second one. Both tables hash with a key drawn at random
// for each tree, so Ids and names chosen by a client cannot be made to
// collide on purpose, and a search stays a hash and a short probe. Each
// directory chains its entries and each object its links, so an operation
// costs a few such searches and no ordered-map walk, plus the depth of the
// target for a directory's link or move. Walks sort what they visit: by Id
// for objects, by name within a directory.
#ifndef TOLVO_PROTOCOL_TREE_H_
#define TOLVO_PROTOCOL_TREE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

  // Not copyable: a replay has no use for a copy, and it may be large. A
  // moved-from tree may only be destroyed or assigned to.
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

  size_t object_count() const { return object_count_; }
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
  using Index = uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  struct Object {
    Id id;
    Id head;
    ObjectKind kind;
    // The entries naming this object, chained through Entry::next_link in no
    // particular order; a directory has at most one.
    Index first_link = kNone;
    Index link_count = 0;
    // The entries under a directory, chained through Entry::next_child in no
    // particular order.
    Index first_child = kNone;
    Index child_count = 0;
  };
  // An entry's name bytes: inline when short, as most are, so that a
  // search reads one entry and nothing else; else on the heap.
  class NameBytes {
   public:
    NameBytes() = default;
    ~NameBytes() { release(); }
    NameBytes(NameBytes&& o) noexcept : size_(o.size_) {
      std::memcpy(inline_, o.inline_, sizeof inline_);
      o.size_ = 0;
    }
    NameBytes& operator=(NameBytes&&) = delete;
    NameBytes(const NameBytes&) = delete;
    NameBytes& operator=(const NameBytes&) = delete;

    void assign(std::string_view s);
    std::string_view view() const {
      return {size_ <= kInline ? inline_ : heap_, size_};
    }

   private:
    static constexpr size_t kInline = 28;
    void release() {
      if (size_ > kInline) delete[] heap_;
    }
    union {
      char inline_[kInline] = {};
      char* heap_;
    };
    uint32_t size_ = 0;
  };
  struct Entry {
    NameBytes name;
    uint64_t hash = 0;  // of (parent, name); places it in the entry table
    Index parent = kNone;
    Index object = kNone;
    Index prev_child = kNone, next_child = kNone;  // a free entry: next free
    Index prev_link = kNone, next_link = kNone;
  };
  // A slot of an open-addressing table: an index into objects_ or entries_,
  // and the high half of its hash. A slot's home is the top bits of that
  // half, so the table grows and shifts without reading the objects or
  // entries, and most mismatches cost no other read.
  struct Slot {
    Index index = kNone;
    uint32_t tag = 0;
  };
  // Tables never exceed 2^32 slots, so the tag holds every home bit.
  static constexpr Index kMaxCount = Index{1} << 31;

  uint64_t hash_id(const Id& id) const;
  uint64_t hash_entry(Index parent, std::string_view name) const;
  Index find(const Id& id) const;
  // The entry (parent, name) with its hash; kNone when there is none.
  Index find_entry(Index parent, std::string_view name, uint64_t hash) const;
  Index find_entry(const Link& link) const;
  Index insert_object(const Id& id, ObjectKind kind, const Id& head);
  // Every object, by Id.
  std::vector<const Object*> sorted_objects() const;
  // The entries under a directory, by name.
  std::vector<const Entry*> sorted_children(const Object& dir) const;
  // An entry's name as a Name again.
  static Name name_of(const Entry& e);
  bool is_live(Index o) const { return o == 0 || objects_[o].link_count != 0; }

  // The checks; each returns the parent, or the refusal. check_link also
  // leaves the entry's hash in *hash for link().
  std::expected<Index, OpReject> check_link(const Id& object, const Link& link, uint64_t* hash) const;
  std::expected<void, OpReject> check_cycle(Index dir, Index parent) const;
  // The entry at link when it names `object`; else no_such_entry.
  std::expected<Index, OpReject> check_entry(const Id& object, const Link& link) const;

  // The mutations; they check nothing.
  void link(Index object, Index parent, const Name& name, uint64_t hash);
  void unlink(Index entry);
  // Doubles a table in place of the old one.
  static void grow(std::vector<Slot>& slots, unsigned& shift);

  std::expected<void, OpReject> apply_create(const OpCreate& op);
  std::expected<void, OpReject> apply_link(const OpLink& op);
  std::expected<void, OpReject> apply_unlink(const OpUnlink& op);
  std::expected<void, OpReject> apply_move(const OpMove& op);
  std::expected<void, OpReject> apply_update(const OpUpdate& op);
  std::expected<void, OpReject> apply_note(const OpNote& op);

  uint64_t key0_ = 0, key1_ = 0;  // the hash key
  std::vector<Object> objects_;   // the root first; never shrinks
  // The parent of each directory's link, kNone when it has none: the walk
  // up a deep tree reads this small array only.
  std::vector<Index> up_;
  std::vector<Slot> object_slots_;  // a power of two of them, at most half used
  unsigned object_shift_ = 28;      // 32 - log2 of the slot count
  std::vector<Entry> entries_;    // live and free ones
  Index free_entry_ = kNone;
  std::vector<Slot> entry_slots_;  // a power of two of them, at most half used
  unsigned entry_shift_ = 28;
  size_t object_count_ = 0;
  size_t entry_count_ = 0;
};

template <class F>
void Tree::for_each_entry(F&& f) const {
  for (const Object* o : sorted_objects()) {
    if (o->child_count == 0) continue;
    for (const Entry* e : sorted_children(*o)) f(o->id, name_of(*e), objects_[e->object].id);
  }
}

template <class F>
void Tree::for_each_child(const Id& dir, F&& f) const {
  Index o = find(dir);
  if (o == kNone) return;
  for (const Entry* e : sorted_children(objects_[o])) f(name_of(*e), objects_[e->object].id);
}

template <class F>
void Tree::for_each_object(F&& f) const {
  for (const Object* o : sorted_objects()) {
    f(o->id, o->kind, o->head, o == objects_.data() || o->link_count != 0);
  }
}

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_TREE_H_
