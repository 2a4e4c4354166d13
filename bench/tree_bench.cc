// Replays a journal of 1,000,000 operations through Tree: creates of files
// and directories in a tree that is both wide (random parents) and deep
// (chains of new directories), moves of files and directories, and unlinks.
// Every operation is accepted; the figure is operations per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "protocol/tree.h"

namespace tolvo::protocol {
namespace {

constexpr size_t kOps = 1'000'000;

struct Journal {
  std::vector<Op> ops;
  size_t max_depth = 0;
  size_t objects = 0;
  size_t entries = 0;
};

class Generator {
 public:
  Journal make() {
    Journal j;
    j.ops.reserve(kOps);
    dirs_.push_back({Id::zero(), Link{Id::zero(), *Name::make("root")}, 0});  // never moved
    while (j.ops.size() < kOps) {
      Op op = next();
      auto r = tree_.apply(op);
      if (!r) {
        // A move of a directory under itself: the generator tracks no
        // ancestry and asks the tree instead; such moves are left out.
        if (r.error().kind == OpReject::Kind::kCycle) continue;
        std::fprintf(stderr, "generated operation refused: %s\n", r.error().fmt().c_str());
        std::abort();
      }
      commit(op);
      j.ops.push_back(std::move(op));
    }
    j.max_depth = max_depth();
    j.objects = tree_.object_count();
    j.entries = tree_.entry_count();
    return j;
  }

 private:
  struct Dir {
    Id id;
    Link link;
    size_t depth;
  };
  struct File {
    Id id;
    Link link;
  };

  Id random_id() {
    Id i;
    uint64_t a = rng_(), b = rng_();
    for (int k = 0; k < 8; ++k) {
      i.bytes[k] = static_cast<uint8_t>(a >> (8 * k));
      i.bytes[8 + k] = static_cast<uint8_t>(b >> (8 * k));
    }
    return i;
  }
  Name fresh_name() { return *Name::make(fmt::format("entry-{:07}.dat", names_++)); }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // Wide: any live directory. Deep: the newest one, so chains grow.
  const Dir& parent() {
    if (pick(10) < 3) return dirs_.back();
    return dirs_[pick(dirs_.size())];
  }

  Op next() {
    move_dir_ = 0;
    unlink_dir_ = 0;
    size_t roll = pick(100);
    if (roll < 60 || files_.empty()) {
      const Dir& p = parent();
      Link link{p.id, fresh_name()};
      bool dir = pick(10) < 3;
      RevisionBody body{dir ? Content::dir() : Content::file(Hash{}, 4096), {}};
      pending_depth_ = p.depth + 1;
      return Op{OpCreate{random_id(), random_id(), std::move(body), std::move(link), std::nullopt}};
    }
    if (roll < 80) {
      const Dir& to = dirs_[pick(dirs_.size())];
      if (pick(5) == 0 && dirs_.size() > 1) {
        move_dir_ = 1 + pick(dirs_.size() - 1);
        const Dir& d = dirs_[move_dir_];
        pending_depth_ = to.depth + 1;
        return Op{OpMove{d.id, d.link, Link{to.id, fresh_name()}}};
      }
      move_file_ = pick(files_.size());
      const File& f = files_[move_file_];
      return Op{OpMove{f.id, f.link, Link{to.id, fresh_name()}}};
    }
    // Unlink an empty directory now and then, else a file.
    if (pick(4) == 0 && dirs_.size() > 1) {
      size_t i = 1 + pick(dirs_.size() - 1);
      if (!tree_.has_children(dirs_[i].id)) {
        unlink_dir_ = i;
        return Op{OpUnlink{dirs_[i].id, dirs_[i].link, tree_.kind_and_head(dirs_[i].id)->head}};
      }
    }
    unlink_file_ = pick(files_.size());
    const File& f = files_[unlink_file_];
    return Op{OpUnlink{f.id, f.link, tree_.kind_and_head(f.id)->head}};
  }

  // Updates the generator's lists after the tree accepted op.
  void commit(const Op& op) {
    if (auto* c = std::get_if<OpCreate>(&op.value)) {
      if (c->body.content.is_dir()) {
        dirs_.push_back({c->object, c->link, pending_depth_});
      } else {
        files_.push_back({c->object, c->link});
      }
    } else if (auto* m = std::get_if<OpMove>(&op.value)) {
      if (move_dir_ != 0) {
        // Depths below it go stale; they only steer where new
        // directories go, and the report walks the tree instead.
        dirs_[move_dir_].link = m->to;
        dirs_[move_dir_].depth = pending_depth_;
      } else {
        files_[move_file_].link = m->to;
      }
    } else if (std::holds_alternative<OpUnlink>(op.value)) {
      if (unlink_dir_ != 0) {
        dirs_[unlink_dir_] = dirs_.back();
        dirs_.pop_back();
      } else {
        files_[unlink_file_] = files_.back();
        files_.pop_back();
      }
    }
  }

  // The depth of the deepest live directory, by walking up from each with
  // the depths found so far remembered.
  size_t max_depth() const {
    std::unordered_map<Id, size_t> depth{{Id::zero(), 0}};
    size_t max = 0;
    std::vector<Id> path;
    for (const Dir& d : dirs_) {
      Id x = d.id;
      while (!depth.contains(x)) {
        path.push_back(x);
        x = tree_.links(x).front().parent;
      }
      size_t n = depth[x];
      for (auto it = path.rbegin(); it != path.rend(); ++it) depth[*it] = ++n;
      path.clear();
      max = std::max(max, n);
    }
    return max;
  }

  std::mt19937_64 rng_{20240601};
  Tree tree_;
  std::vector<Dir> dirs_;  // live directories, the root first
  std::vector<File> files_;  // live files
  uint64_t names_ = 0;
  size_t pending_depth_ = 0;
  size_t move_dir_ = 0, move_file_ = 0, unlink_dir_ = 0, unlink_file_ = 0;
};

const Journal& journal() {
  static const Journal j = Generator().make();
  return j;
}

void BM_TreeReplay(benchmark::State& state) {
  const Journal& j = journal();
  size_t counts[6] = {};
  for (const Op& op : j.ops) ++counts[static_cast<size_t>(op.kind())];
  for (auto _ : state) {
    auto tree = std::make_unique<Tree>();
    for (const Op& op : j.ops) {
      if (!tree->apply(op)) std::abort();
    }
    benchmark::DoNotOptimize(tree->entry_count());
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * j.ops.size()));
  state.counters["creates"] = static_cast<double>(counts[0]);
  state.counters["moves"] = static_cast<double>(counts[3]);
  state.counters["unlinks"] = static_cast<double>(counts[2]);
  state.counters["objects"] = static_cast<double>(j.objects);
  state.counters["entries"] = static_cast<double>(j.entries);
  state.counters["max_depth"] = static_cast<double>(j.max_depth);
}
BENCHMARK(BM_TreeReplay)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace tolvo::protocol
