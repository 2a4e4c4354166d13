// Random operations for the store's tests: the codec's round trip and the
// comparison of the commit applier with the in-memory replay.
//
// Objects, parents and names come from small pools, so that generated
// sequences keep meeting the same objects and entries and reach every
// refusal. Given a tree, the generator mostly picks what would pass (the
// current head as base, an object's own kind for an update), so that long
// sequences also grow deep trees.
#ifndef TOLVO_STORE_OP_GEN_TESTING_H_
#define TOLVO_STORE_OP_GEN_TESTING_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/record.h"
#include "protocol/tree.h"

namespace tolvo::store::testing {

class OpGen {
 public:
  explicit OpGen(uint64_t seed, int pool = 8) : rng_(seed), pool_(pool) {}

  // A fresh random Id: revisions are never reused by accident.
  protocol::Id fresh_id() {
    protocol::Id id;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(rng_());
    return id;
  }

  // Object i of the pool (1..pool); 0 is the root.
  static protocol::Id pool_id(int i) {
    protocol::Id id;
    if (i != 0) {
      id.bytes[0] = 0xA0;
      id.bytes[15] = static_cast<uint8_t>(i);
    }
    return id;
  }

  protocol::Id object() { return pool_id(pick(pool_ + 1)); }
  // The root more often than a single pool object: most entries live there.
  protocol::Id parent() { return chance(3) ? protocol::Id::zero() : object(); }

  protocol::Name name() {
    static const char* const kNames[] = {"a", "b", "c", ".tolvo", "caf\xc3\xa9", "q\"\\\n\x01"};
    return *protocol::Name::make(kNames[pick(6)]);
  }

  protocol::Link link() { return protocol::Link{parent(), name()}; }

  // With a tree, mostly a live directory of it.
  protocol::Link link(const protocol::Tree* tree) {
    if (tree == nullptr || chance(4)) return link();
    std::vector<protocol::Id> dirs;
    tree->for_each_object(
        [&](const protocol::Id& id, protocol::ObjectKind kind, const protocol::Id&, bool live) {
          if (live && kind == protocol::ObjectKind::kDir) dirs.push_back(id);
        });
    return protocol::Link{dirs[pick(static_cast<int>(dirs.size()))], name()};
  }

  // With a tree, mostly an object it does not hold yet.
  protocol::Id new_object(const protocol::Tree* tree) {
    for (int tries = 0; tree != nullptr && tries < 8 && !chance(4); ++tries) {
      protocol::Id id = object();
      if (!tree->contains(id)) return id;
    }
    return object();
  }

  protocol::Content content(protocol::ObjectKind kind) {
    switch (kind.value()) {
      case protocol::ObjectKind::kDir:
        return protocol::Content::dir();
      case protocol::ObjectKind::kSymlink:
        return protocol::Content::symlink(chance(2) ? "../t" : std::string("\xff\x00x", 3));
      default: {
        protocol::Hash h;
        for (auto& b : h.bytes) b = static_cast<uint8_t>(rng_());
        return protocol::Content::file(h, rng_() >> pick(64));
      }
    }
  }

  protocol::ObjectKind kind() {
    static const protocol::ObjectKind kKinds[] = {
        protocol::ObjectKind::kFile, protocol::ObjectKind::kDir, protocol::ObjectKind::kSymlink};
    return kKinds[pick(3)];
  }

  protocol::RevisionBody body(protocol::ObjectKind k) {
    protocol::RevisionBody b;
    b.content = content(k);
    b.metadata.mode = static_cast<uint32_t>(rng_() & 0777);
    b.metadata.mtime = protocol::Timestamp{static_cast<int64_t>(rng_()) >> pick(64),
                                           static_cast<uint32_t>(rng_() % 1000000000)};
    b.metadata.time_precision_ns = chance(2) ? 1 : 100;
    if (chance(3)) b.metadata.owner = protocol::Owner{1000, 1000, "\xc3\xa9ve", std::nullopt};
    if (chance(4)) b.metadata.btime = protocol::Timestamp{-5, 7};
    if (chance(4)) b.metadata.records[{"linux.xattr", "user.x"}] = std::string("v\0w", 3);
    if (chance(4)) b.metadata.streams.push_back({"macos.resource_fork", "", protocol::Hash{}});
    if (chance(5)) b.metadata.extra["zz"] = protocol::JsonValue::string("\xe2\x82\xac\t");
    return b;
  }

  // One operation. With a tree, bases and kinds mostly match its state.
  protocol::Op op(const protocol::Tree* tree = nullptr) {
    using namespace protocol;
    const int what = pick(6);
    const Id obj = what == 0 ? new_object(tree) : object();
    const auto state = tree != nullptr ? tree->kind_and_head(obj) : std::nullopt;
    const auto head = [&]() { return state && !chance(8) ? state->head : fresh_id(); };
    switch (what) {
      case 0: {
        OpCreate c{obj, fresh_id(), body(kind()), link(tree), std::nullopt};
        if (chance(4)) c.conflict_of = ConflictOf{object(), fresh_id()};
        return Op{std::move(c)};
      }
      case 1:
        return Op{OpLink{obj, link(tree)}};
      case 2: {
        // Mostly one of the object's own links, so that unlinks succeed.
        Link l = own_link(tree, obj);
        std::optional<Id> base;
        if (chance(2)) base = head();
        return Op{OpUnlink{obj, std::move(l), base}};
      }
      case 3: {
        Link from = own_link(tree, obj);
        Link to = chance(12) ? from : link(tree);
        return Op{OpMove{obj, std::move(from), std::move(to)}};
      }
      case 4: {
        ObjectKind k = state && !chance(8) ? state->kind : kind();
        OpUpdate u{obj, head(), fresh_id(), body(k), std::nullopt};
        if (chance(4)) u.restored_from = fresh_id();
        return Op{std::move(u)};
      }
      default: {
        static const char* const kTexts[] = {"", "merged", "\xe2\x9c\x93 d\xc3\xa9j\xc3\xa0",
                                             "x\"y"};
        OpNote n{obj, kTexts[pick(4)], {}};
        int also = chance(2) ? 0 : 1 + pick(3);
        for (int i = 0; i < also; ++i) n.also.push_back(chance(6) ? fresh_id() : object());
        return Op{std::move(n)};
      }
    }
  }

  std::vector<protocol::Op> ops(size_t n, const protocol::Tree* tree = nullptr) {
    std::vector<protocol::Op> out;
    for (size_t i = 0; i < n; ++i) out.push_back(op(tree));
    return out;
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(int one_in) { return pick(one_in) == 0; }

 private:
  protocol::Link own_link(const protocol::Tree* tree, const protocol::Id& obj) {
    if (tree != nullptr && !chance(6)) {
      auto links = tree->links(obj);
      if (!links.empty()) return links[pick(static_cast<int>(links.size()))];
    }
    return link();
  }

  std::mt19937_64 rng_;
  int pool_;
};

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_OP_GEN_TESTING_H_
