#include "protocol/tree.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "util/error.h"

namespace tolvo::protocol {

namespace {

// The one name the root keeps for client state.
constexpr std::string_view kReservedName = ".tolvo";

std::unexpected<OpReject> reject(OpReject::Kind kind, const Id& object) {
  return std::unexpected(OpReject{kind, object});
}

}  // namespace

Tree::Tree() {
  auto [it, inserted] = objects_.try_emplace(Id::zero(), Id::zero(), ObjectKind::kDir, Id::zero());
  root_ = &it->second;
}

Tree::Object* Tree::find(const Id& id) {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

const Tree::Object* Tree::find(const Id& id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

std::optional<Tree::KindAndHead> Tree::kind_and_head(const Id& object) const {
  const Object* o = find(object);
  if (o == nullptr) return std::nullopt;
  return KindAndHead{o->kind, o->head};
}

bool Tree::contains(const Id& object) const { return find(object) != nullptr; }

bool Tree::is_live(const Id& object) const {
  const Object* o = find(object);
  return o != nullptr && is_live(*o);
}

bool Tree::has_children(const Id& object) const {
  const Object* o = find(object);
  return o != nullptr && !o->children.empty();
}

std::optional<Id> Tree::entry(const Link& link) const {
  const Object* parent = find(link.parent);
  if (parent == nullptr) return std::nullopt;
  auto it = parent->children.find(link.name);
  if (it == parent->children.end()) return std::nullopt;
  return it->second->id;
}

std::vector<Link> Tree::links(const Id& object) const {
  std::vector<Link> out;
  if (const Object* o = find(object)) {
    out.reserve(o->links.size());
    for (const auto& [parent, name] : o->links) out.push_back(Link{parent->id, name});
  }
  return out;
}

std::expected<Tree::Object*, OpReject> Tree::check_link(const Id& object, const Link& link) {
  if (link.parent.is_zero() && link.name.bytes() == kReservedName) {
    return reject(OpReject::Kind::kReservedName, object);
  }
  Object* parent = find(link.parent);
  if (parent == nullptr || parent->kind != ObjectKind::kDir || !is_live(*parent)) {
    return reject(OpReject::Kind::kBadParent, object);
  }
  if (parent->children.contains(link.name)) return reject(OpReject::Kind::kNameTaken, object);
  return parent;
}

std::expected<void, OpReject> Tree::check_cycle(const Object& dir, const Object& parent) const {
  // A loop, not recursion: trees may be far deeper than the stack allows.
  // The walk ends because the tree holds no cycle: every step goes one
  // level up, and the root has no link.
  for (const Object* x = &parent;;) {
    if (x == &dir) return reject(OpReject::Kind::kCycle, dir.id);
    if (x->links.empty()) return {};
    x = x->links.front().first;
  }
}

std::expected<std::pair<Tree::Object*, Tree::Object*>, OpReject> Tree::check_entry(
    const Id& object, const Link& link) {
  Object* parent = find(link.parent);
  if (parent != nullptr) {
    auto it = parent->children.find(link.name);
    if (it != parent->children.end() && it->second->id == object) {
      return std::pair{it->second, parent};
    }
  }
  return reject(OpReject::Kind::kNoSuchEntry, object);
}

namespace {

// Links are kept in entry order: parent Id, then name.
struct LinkLess {
  template <class L>
  bool operator()(const L& a, const L& b) const {
    return std::tie(a.first->id, a.second) < std::tie(b.first->id, b.second);
  }
};

}  // namespace

void Tree::link(Object& object, Object& parent, const Name& name) {
  auto [it, inserted] = parent.children.try_emplace(name, &object);
  if (!inserted) fatal("tree: entry made over an existing one");
  std::pair<Object*, Name> l{&parent, name};
  auto pos = std::lower_bound(object.links.begin(), object.links.end(), l, LinkLess{});
  object.links.insert(pos, std::move(l));
  ++entry_count_;
}

void Tree::unlink(Object& object, Object& parent, const Name& name) {
  auto pos = std::find_if(object.links.begin(), object.links.end(),
                          [&](const auto& l) { return l.first == &parent && l.second == name; });
  if (pos == object.links.end() || parent.children.erase(name) != 1) {
    fatal("tree: entries and links disagree");
  }
  object.links.erase(pos);
  --entry_count_;
}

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

std::expected<void, OpReject> Tree::apply_create(const OpCreate& op) {
  if (op.object.is_zero()) return reject(OpReject::Kind::kRootEntry, op.object);
  // One search finds both the refusal and the place of the insertion.
  auto hint = objects_.lower_bound(op.object);
  if (hint != objects_.end() && hint->first == op.object) {
    return reject(OpReject::Kind::kObjectExists, op.object);
  }
  auto parent = check_link(op.object, op.link);
  if (!parent) return std::unexpected(parent.error());
  auto it = objects_.emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(op.object),
                                  std::forward_as_tuple(op.object, op.body.content.kind(), op.revision));
  link(it->second, **parent, op.link.name);
  return {};
}

std::expected<void, OpReject> Tree::apply_link(const OpLink& op) {
  if (op.object.is_zero()) return reject(OpReject::Kind::kRootEntry, op.object);
  Object* object = find(op.object);
  if (object == nullptr) return reject(OpReject::Kind::kNoSuchObject, op.object);
  auto parent = check_link(op.object, op.link);
  if (!parent) return std::unexpected(parent.error());
  if (object->kind == ObjectKind::kDir) {
    if (!object->links.empty()) return reject(OpReject::Kind::kDirMultiLink, op.object);
    if (auto c = check_cycle(*object, **parent); !c) return c;
  }
  link(*object, **parent, op.link.name);
  return {};
}

std::expected<void, OpReject> Tree::apply_unlink(const OpUnlink& op) {
  if (op.object.is_zero()) return reject(OpReject::Kind::kRootEntry, op.object);
  auto e = check_entry(op.object, op.link);
  if (!e) return std::unexpected(e.error());
  auto [object, parent] = *e;
  if (op.base && *op.base != object->head) return reject(OpReject::Kind::kStaleBase, op.object);
  if (object->kind == ObjectKind::kDir && !object->children.empty()) {
    return reject(OpReject::Kind::kNotEmpty, op.object);
  }
  unlink(*object, *parent, op.link.name);
  return {};
}

std::expected<void, OpReject> Tree::apply_move(const OpMove& op) {
  if (op.object.is_zero()) return reject(OpReject::Kind::kRootEntry, op.object);
  auto e = check_entry(op.object, op.from);
  if (!e) return std::unexpected(e.error());
  auto [object, from_parent] = *e;
  auto to_parent = check_link(op.object, op.to);
  if (!to_parent) return std::unexpected(to_parent.error());
  if (object->kind == ObjectKind::kDir) {
    if (auto c = check_cycle(*object, **to_parent); !c) return c;
  }
  unlink(*object, *from_parent, op.from.name);
  link(*object, **to_parent, op.to.name);
  return {};
}

std::expected<void, OpReject> Tree::apply_update(const OpUpdate& op) {
  Object* object = find(op.object);
  if (object == nullptr) return reject(OpReject::Kind::kNoSuchObject, op.object);
  if (object->head != op.base) return reject(OpReject::Kind::kStaleBase, op.object);
  if (op.body.content.kind() != object->kind) return reject(OpReject::Kind::kKindChange, op.object);
  if (!is_live(*object)) return reject(OpReject::Kind::kDeleted, op.object);
  object->head = op.revision;
  return {};
}

std::expected<void, OpReject> Tree::apply_note(const OpNote& op) {
  if (!contains(op.object)) return reject(OpReject::Kind::kNoSuchObject, op.object);
  for (const Id& id : op.also) {
    if (!contains(id)) return reject(OpReject::Kind::kNoSuchObject, id);
  }
  return {};
}

}  // namespace tolvo::protocol
