/*
 * Keeps the object tree in memory and applies each operation to it, refusing with an OpReject
 * before anything changes. Objects and entries (a name under a parent directory) live in two
 * vectors addressed by Index. Each entry sits on its parent's child list and its object's link
 * list, both doubly linked, and freed entries are chained for reuse. Two open-addressing tables,
 * kept at most half full and hashed with SipHash under a random key, find objects by Id and
 * entries by parent and name. up_ holds each linked directory's parent for the cycle check.
 */
#include "protocol/tree.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "util/error.h"
#include "util/random.h"

namespace tolvo::protocol {

namespace {

// The one name the root keeps for client state.
constexpr std::string_view kReservedName = ".tolvo";

// Builds the error value every check returns, pairing the kind with the object it concerns.
std::unexpected<OpReject> reject(OpReject::Kind kind, const Id& object) {
  return std::unexpected(OpReject{kind, object});
}

// SipHash-1-3 under a secret key: Ids and names come from clients, and with
// a key they cannot learn they cannot pick values that collide in a table.
class SipHash {
 public:
  // XORs the two key halves into SipHash's four fixed starting constants.
  SipHash(uint64_t k0, uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ull),
        v1_(k1 ^ 0x646f72616e646f6dull),
        v2_(k0 ^ 0x6c7967656e657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  // Absorbs one 8-byte message word with a single round, the 1 of SipHash-1-3.
  void word(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  // The remaining bytes of a message of `total` bytes, fewer than 8.
  uint64_t finish(const uint8_t* tail, size_t n, size_t total) {
    // The last word carries the low byte of the total length in its top byte, with the leftover
    // bytes below it. An 18-byte input leaves n = 2 and puts 18 in the top byte. The three rounds
    // after the 0xff are the 3 of SipHash-1-3.
    uint64_t b = static_cast<uint64_t>(total) << 56;
    for (size_t i = 0; i < n; ++i) b |= static_cast<uint64_t>(tail[i]) << (8 * i);
    word(b);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // b is always 13, 16, 17, 21 or 32 here, so neither shift is by 64.
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  uint64_t v0_, v1_, v2_, v3_;
};

// memcpy reads 8 bytes at any alignment, in the host's byte order.
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The top 32 bits are stored in each slot. They reject most mismatches without touching the
// vectors, and their top bits give the home slot, so grow and unlink can place a slot without
// rehashing.
uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

// Compares the 16 Id bytes as two words.
bool same_id(const Id& a, const Id& b) {
  return load64(a.bytes.data()) == load64(b.bytes.data()) &&
         load64(a.bytes.data() + 8) == load64(b.bytes.data() + 8);
}

}  // namespace

// Both tables start at 16 slots, a power of two, so masking with size - 1 wraps the probes.
Tree::Tree() : object_slots_(16), entry_slots_(16) {
  std::array<uint8_t, 16> key{};
  if (!Random::system().fill(key)) {
    // Without the system's randomness the tables still work; only their
    // defence against chosen collisions weakens.
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(key.data(), &t, 8);
  }
  key0_ = load64(key.data());
  key1_ = load64(key.data() + 8);
  // The root takes Index 0 with the zero Id. Every apply path refuses to link the zero Id, so up_
  // stays kNone for the root and walks up through up_ stop there.
  insert_object(Id::zero(), ObjectKind::kDir, Id::zero());
}

// Hashes the Id's two words with no tail, and Id::kSize still enters the last word.
uint64_t Tree::hash_id(const Id& id) const {
  SipHash h(key0_, key1_);
  h.word(load64(id.bytes.data()));
  h.word(load64(id.bytes.data() + 8));
  return h.finish(nullptr, 0, Id::kSize);
}

// The parent's Index is hashed as the first word, so the same name under two parents lands in
// unrelated slots. A 10-byte name then gives one full word and a 2-byte tail, with total 18.
uint64_t Tree::hash_entry(Index parent, std::string_view name) const {
  SipHash h(key0_, key1_);
  h.word(parent);
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  size_t n = name.size();
  for (; n >= 8; n -= 8, p += 8) h.word(load64(p));
  return h.finish(p, n, 8 + name.size());
}

// Probes from the home slot tag >> object_shift_ until a match or an empty slot. insert_object
// keeps the table at most half full, so an empty slot always ends the loop.
Tree::Index Tree::find(const Id& id) const {
  uint64_t hash = hash_id(id);
  uint32_t tag = tag_of(hash);
  size_t mask = object_slots_.size() - 1;
  for (size_t i = tag >> object_shift_;; i = (i + 1) & mask) {
    const Slot& s = object_slots_[i];
    if (s.index == kNone) return kNone;
    if (s.tag == tag && same_id(objects_[s.index].id, id)) return s.index;
  }
}

// Takes the hash from the caller so that check_link computes it once and hands the same value to
// link.
Tree::Index Tree::find_entry(Index parent, std::string_view name, uint64_t hash) const {
  uint32_t tag = tag_of(hash);
  size_t mask = entry_slots_.size() - 1;
  for (size_t i = tag >> entry_shift_;; i = (i + 1) & mask) {
    const Slot& s = entry_slots_[i];
    if (s.index == kNone) return kNone;
    if (s.tag == tag) {
      const Entry& e = entries_[s.index];
      if (e.parent == parent && e.name.view() == name) return s.index;
    }
  }
}

// An unknown parent Id means no entry.
Tree::Index Tree::find_entry(const Link& link) const {
  Index parent = find(link.parent);
  if (parent == kNone) return kNone;
  return find_entry(parent, link.name.bytes(), hash_entry(parent, link.name.bytes()));
}

// Doubles the table and takes one from shift, so tag >> shift yields one more bit of home index
// and stays below the new size. Each slot is re-placed from its stored tag at the first empty slot
// from its new home.
void Tree::grow(std::vector<Slot>& slots, unsigned& shift) {
  std::vector<Slot> grown(slots.size() * 2);
  --shift;
  size_t mask = grown.size() - 1;
  for (const Slot& s : slots) {
    if (s.index == kNone) continue;
    size_t i = s.tag >> shift;
    while (grown[i].index != kNone) i = (i + 1) & mask;
    grown[i] = s;
  }
  slots = std::move(grown);
}

// Stops the process past kMaxCount, then grows first so the table is at most half full after this
// insert. At 16 slots the 9th object (2 * 9 > 16) doubles the table to 32. up_ grows in step with
// objects_, starting at kNone.
Tree::Index Tree::insert_object(const Id& id, ObjectKind kind, const Id& head) {
  if (objects_.size() >= kMaxCount) fatal("tree: too many objects");
  if (2 * (objects_.size() + 1) > object_slots_.size()) grow(object_slots_, object_shift_);
  Index o = static_cast<Index>(objects_.size());
  objects_.push_back(Object{id, head, kind});
  up_.push_back(kNone);
  uint64_t hash = hash_id(id);
  size_t mask = object_slots_.size() - 1;
  size_t i = tag_of(hash) >> object_shift_;
  // The probe that finds the free slot also meets any slot holding the same Id on the way, which
  // is fatal.
  for (; object_slots_[i].index != kNone; i = (i + 1) & mask) {
    if (same_id(objects_[object_slots_[i].index].id, id)) fatal("tree: object inserted twice");
  }
  object_slots_[i] = Slot{o, tag_of(hash)};
  ++object_count_;
  return o;
}

// Orders by Id rather than by insertion. The pointers point into objects_, so a later
// insert_object that reallocates it leaves them dangling.
std::vector<const Tree::Object*> Tree::sorted_objects() const {
  std::vector<const Object*> out;
  out.reserve(objects_.size());
  for (const Object& o : objects_) out.push_back(&o);
  std::sort(out.begin(), out.end(), [](const Object* a, const Object* b) { return a->id < b->id; });
  return out;
}

// Walks the child list, which link keeps newest first, then sorts by name.
std::vector<const Tree::Entry*> Tree::sorted_children(const Object& dir) const {
  std::vector<const Entry*> out;
  out.reserve(dir.child_count);
  for (Index e = dir.first_child; e != kNone; e = entries_[e].next_child) out.push_back(&entries_[e]);
  std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->name.view() < b->name.view(); });
  return out;
}

void Tree::NameBytes::assign(std::string_view s) {
  release();
  size_ = 0;  // never half assigned, should new[] fail
  // Names longer than kInline go to a heap buffer, and shorter ones are copied into the inline
  // space.
  if (s.size() > kInline) {
    heap_ = new char[s.size()];
    std::memcpy(heap_, s.data(), s.size());
  } else {
    std::memcpy(inline_, s.data(), s.size());
  }
  size_ = static_cast<uint32_t>(s.size());
}

// Entries store only bytes, so the Name is rebuilt; a stored name that fails Name::make stops the
// process.
Name Tree::name_of(const Entry& e) {
  auto name = Name::make(std::string(e.name.view()));
  if (!name) fatal("tree: an entry's name no longer reads as a name");
  return *std::move(name);
}

std::optional<Tree::KindAndHead> Tree::kind_and_head(const Id& object) const {
  Index o = find(object);
  if (o == kNone) return std::nullopt;
  return KindAndHead{objects_[o].kind, objects_[o].head};
}

bool Tree::contains(const Id& object) const { return find(object) != kNone; }

bool Tree::is_live(const Id& object) const {
  Index o = find(object);
  return o != kNone && is_live(o);
}

bool Tree::has_children(const Id& object) const {
  Index o = find(object);
  return o != kNone && objects_[o].child_count != 0;
}

std::optional<Id> Tree::entry(const Link& link) const {
  Index e = find_entry(link);
  if (e == kNone) return std::nullopt;
  return objects_[entries_[e].object].id;
}

// Built from the object's link list, then sorted by parent Id and name so the result does not
// depend on the order the links were made.
std::vector<Link> Tree::links(const Id& object) const {
  std::vector<Link> out;
  Index o = find(object);
  if (o == kNone) return out;
  out.reserve(objects_[o].link_count);
  for (Index e = objects_[o].first_link; e != kNone; e = entries_[e].next_link) {
    out.push_back(Link{objects_[entries_[e].parent].id, name_of(entries_[e])});
  }
  std::sort(out.begin(), out.end(), [](const Link& a, const Link& b) {
    if (a.parent != b.parent) return a.parent < b.parent;
    return a.name < b.name;
  });
  return out;
}

// Checks that link can name object. The reserved name is refused only directly under the root, the
// parent must be a live directory, and the name must be free. Writes the entry hash to *hash for
// the following link call and returns the parent's Index.
std::expected<Tree::Index, OpReject> Tree::check_link(const Id& object, const Link& link,
                                                      uint64_t* hash) const {
  if (link.parent.is_zero() && link.name.bytes() == kReservedName) {
    return reject(OpReject::Kind::kReservedName, object);
  }
  Index parent = find(link.parent);
  if (parent == kNone || objects_[parent].kind != ObjectKind::kDir || !is_live(parent)) {
    return reject(OpReject::Kind::kBadParent, object);
  }
  *hash = hash_entry(parent, link.name.bytes());
  if (find_entry(parent, link.name.bytes(), *hash) != kNone) {
    return reject(OpReject::Kind::kNameTaken, object);
  }
  return parent;
}

// Placing dir under parent makes a cycle exactly when dir is parent or one of its ancestors, so
// the walk starts at parent itself.
std::expected<void, OpReject> Tree::check_cycle(Index dir, Index parent) const {
  // A loop, not recursion: trees may be far deeper than the stack allows.
  // The walk ends because the tree holds no cycle: every step goes one
  // level up, and the root has no link. Every object on the way is a
  // directory, whose one link is also its first, and up_ holds its parent.
  for (Index x = parent;;) {
    if (x == dir) return reject(OpReject::Kind::kCycle, objects_[dir].id);
    x = up_[x];
    if (x == kNone) return {};
  }
}

// The entry must exist and point at object; an entry naming some other object is kNoSuchEntry as
// well.
std::expected<Tree::Index, OpReject> Tree::check_entry(const Id& object, const Link& link) const {
  Index e = find_entry(link);
  if (e != kNone && same_id(objects_[entries_[e].object].id, object)) return e;
  return reject(OpReject::Kind::kNoSuchEntry, object);
}

// Grows first, counting live entries, so the probe below always finds an empty slot. A freed entry
// is reused before the vector grows, and free entries are chained through next_child.
void Tree::link(Index object, Index parent, const Name& name, uint64_t hash) {
  if (2 * (entry_count_ + 1) > entry_slots_.size()) grow(entry_slots_, entry_shift_);
  Index e = free_entry_;
  if (e != kNone) {
    free_entry_ = entries_[e].next_child;
  } else {
    if (entries_.size() >= kMaxCount) fatal("tree: too many entries");
    e = static_cast<Index>(entries_.size());
    entries_.emplace_back();
  }
  // References into entries_ are taken only after emplace_back can no longer move it.
  entries_[e].name.assign(name.bytes());
  Entry& en = entries_[e];
  Object& o = objects_[object];
  Object& p = objects_[parent];
  en.hash = hash;
  en.parent = parent;
  en.object = object;
  en.prev_child = kNone;
  // Puts the entry at the head of both the parent's child list and the object's link list, in
  // constant time.
  en.next_child = p.first_child;
  if (p.first_child != kNone) entries_[p.first_child].prev_child = e;
  p.first_child = e;
  ++p.child_count;
  en.prev_link = kNone;
  en.next_link = o.first_link;
  if (o.first_link != kNone) entries_[o.first_link].prev_link = e;
  o.first_link = e;
  ++o.link_count;
  // Only directories get an up_ value, because check_cycle walks only through directories, and
  // apply_link keeps each of them to one link.
  if (o.kind == ObjectKind::kDir) up_[object] = parent;

  size_t mask = entry_slots_.size() - 1;
  size_t i = tag_of(hash) >> entry_shift_;
  while (entry_slots_[i].index != kNone) i = (i + 1) & mask;
  entry_slots_[i] = Slot{e, tag_of(hash)};
  ++entry_count_;
}

// Finds e's slot by probing from its home; an empty slot reached first means the table and
// entries_ disagree, which is fatal.
void Tree::unlink(Index e) {
  Entry& en = entries_[e];
  // Out of the table, shifting back the entries after it in its run so
  // that no search stops short at the hole.
  size_t mask = entry_slots_.size() - 1;
  size_t i = tag_of(en.hash) >> entry_shift_;
  while (entry_slots_[i].index != e) {
    if (entry_slots_[i].index == kNone) fatal("tree: entry missing from its table");
    i = (i + 1) & mask;
  }
  // With 16 slots, suppose the hole is at i = 14 and the walk reaches j = 1 after wrapping. A slot
  // there whose home is 15 lies in (14, 1] and stays; one whose home is 13 moves into 14, and its
  // old slot becomes the hole.
  for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    const Slot& s = entry_slots_[j];
    if (s.index == kNone) break;
    size_t home = s.tag >> entry_shift_;
    // s may fill the hole at i unless its home lies cyclically in (i, j].
    bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    entry_slots_[i] = s;
    i = j;
  }
  entry_slots_[i] = Slot{};

  // Unsplices e from its parent's child list and its object's link list, fixing each list's head
  // when e was first.
  Object& p = objects_[en.parent];
  if (en.prev_child != kNone) {
    entries_[en.prev_child].next_child = en.next_child;
  } else {
    p.first_child = en.next_child;
  }
  if (en.next_child != kNone) entries_[en.next_child].prev_child = en.prev_child;
  --p.child_count;
  Object& o = objects_[en.object];
  if (en.prev_link != kNone) {
    entries_[en.prev_link].next_link = en.next_link;
  } else {
    o.first_link = en.next_link;
  }
  if (en.next_link != kNone) entries_[en.next_link].prev_link = en.prev_link;
  --o.link_count;
  // An unlinked directory has no parent in up_.
  if (o.kind == ObjectKind::kDir) up_[en.object] = kNone;

  // The entry goes onto the free list through next_child, and its name bytes stay until link
  // assigns new ones.
  en.parent = kNone;
  en.object = kNone;
  en.prev_link = en.next_link = en.prev_child = kNone;
  en.next_child = free_entry_;
  free_entry_ = e;
  --entry_count_;
}

// Any alternative not named above goes to apply_note.
std::expected<void, OpReject> Tree::apply(const Op& op) {
  return std::visit(
      [this](const auto& o) -> std::expected<void, OpReject> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, OpCreate>) {
          return apply_create(o);
        } else if constexpr (std::is_same_v<T, OpLink>) {
          return apply_link(o);
        } else if constexpr (std::is_same_v<T, OpUnlink>) {
          return apply_unlink(o);
        } else if constexpr (std::is_same_v<T, OpMove>) {
          return apply_move(o);
        } else if constexpr (std::is_same_v<T, OpUpdate>) {
          return apply_update(o);
        } else {
          return apply_note(o);
        }
      },
      op.value);
}

// The zero Id and an existing Id are refused before check_link, so insert_object's fatal duplicate
// check is never reached from here. The new object's kind comes from its body and its head from
// its revision.
std::expected<void, OpReject> Tree::apply_create(const OpCreate& op) {
  if (op.object.is_zero()) return reject(OpReject::Kind::kRootEntry, op.object);
  if (contains(op.object)) return reject(OpReject::Kind::kObjectExists, op.object);
  uint64_t hash;
  auto parent = check_link(op.object, op.link, &hash);
  if (!parent) return std::unexpected(parent.error());
  Index object = insert_object(op.object, op.body.content.kind(), op.revision);
  link(object, *parent, op.link.name, hash);
  return {};
}

// check_link runs before the directory checks, so a bad parent or a taken name is reported ahead
// of kDirMultiLink or kCycle. A directory may be linked only while it has no link.
std::expected<void, OpReject> Tree::apply_link(const OpLink& op) {
  if (op.object.is_zero()) return reject(OpReject::Kind::kRootEntry, op.object);
  Index object = find(op.object);
  if (object == kNone) return reject(OpReject::Kind::kNoSuchObject, op.object);
  uint64_t hash;
  auto parent = check_link(op.object, op.link, &hash);
  if (!parent) return std::unexpected(parent.error());
  if (objects_[object].kind == ObjectKind::kDir) {
    if (objects_[object].link_count != 0) return reject(OpReject::Kind::kDirMultiLink, op.object);
    if (auto c = check_cycle(object, *parent); !c) return c;
  }
  link(object, *parent, op.link.name, hash);
  return {};
}

// When a base is given, it must match the object's head. Only the entry goes: the object stays in
// objects_ and contains still finds it.
std::expected<void, OpReject> Tree::apply_unlink(const OpUnlink& op) {
  if (op.object.is_zero()) return reject(OpReject::Kind::kRootEntry, op.object);
  auto e = check_entry(op.object, op.link);
  if (!e) return std::unexpected(e.error());
  const Object& object = objects_[entries_[*e].object];
  if (op.base && *op.base != object.head) return reject(OpReject::Kind::kStaleBase, op.object);
  if (object.kind == ObjectKind::kDir && object.child_count != 0) {
    return reject(OpReject::Kind::kNotEmpty, op.object);
  }
  unlink(*e);
  return {};
}

std::expected<void, OpReject> Tree::apply_move(const OpMove& op) {
  if (op.object.is_zero()) return reject(OpReject::Kind::kRootEntry, op.object);
  auto e = check_entry(op.object, op.from);
  if (!e) return std::unexpected(e.error());
  Index object = entries_[*e].object;
  uint64_t hash;
  auto to_parent = check_link(op.object, op.to, &hash);
  if (!to_parent) return std::unexpected(to_parent.error());
  if (objects_[object].kind == ObjectKind::kDir) {
    if (auto c = check_cycle(object, *to_parent); !c) return c;
  }
  unlink(*e);
  link(object, *to_parent, op.to.name, hash);
  return {};
}

// Checks in order that the object exists, that base equals head, that the kind is unchanged and
// that the object is live; only then does head move to the new revision.
std::expected<void, OpReject> Tree::apply_update(const OpUpdate& op) {
  Index o = find(op.object);
  if (o == kNone) return reject(OpReject::Kind::kNoSuchObject, op.object);
  Object& object = objects_[o];
  if (object.head != op.base) return reject(OpReject::Kind::kStaleBase, op.object);
  if (op.body.content.kind() != object.kind) return reject(OpReject::Kind::kKindChange, op.object);
  if (!is_live(o)) return reject(OpReject::Kind::kDeleted, op.object);
  object.head = op.revision;
  return {};
}

// Changes nothing. It only requires the object and every Id in also to exist, naming the first one
// missing.
std::expected<void, OpReject> Tree::apply_note(const OpNote& op) {
  if (!contains(op.object)) return reject(OpReject::Kind::kNoSuchObject, op.object);
  for (const Id& id : op.also) {
    if (!contains(id)) return reject(OpReject::Kind::kNoSuchObject, id);
  }
  return {};
}

}  // namespace tolvo::protocol
