// The deleted-items index over a journal of 1,000,000 operations (creates of
// files and directories in a tree both wide and deep, moves of files and
// directories, unlinks of files and empty directories), in commits of 1 to
// 31 operations by three devices, spread over a year:
//
//   BM_TreeReplay / BM_IndexReplay: the same commits applied in memory to a
//     protocol Tree and to a DeletedIndex: operations per second of each,
//     and the index's heap bytes per live and per known object.
//   BM_TreeFromStore / BM_IndexFromStore: the same journal read back from a
//     SQLite store in the update's pages, applied to each.
//   BM_ListDeleted/{days}/{shallow}: the listing job as a request runs it
//     (the index brought up to date, one empty page read, then the entries)
//     and its JSON body, for the default window of 30 days and for all of
//     it; on this journal and on one alike but whose directories are not
//     chained deep, as most folders' are not. BM_CollectDeleted: the same
//     listing on an index in memory, without the store.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/tree.h"
#include "protocol/web_api.h"
#include "store/commit_testing.h"
#include "store/repo.h"
#include "util/clock.h"
#include "web/deleted_index.h"
#include "web/deleted_list.h"

namespace tolvo::web {
namespace {

using protocol::Content;
using protocol::Id;
using protocol::Link;
using protocol::Name;
using protocol::Op;
using protocol::Tree;

constexpr size_t kOps = 1'000'000;
constexpr int64_t kStart = 1'700'000'000;
constexpr int64_t kYear = 365 * 86400;

struct Journal {
  std::vector<store::Change> changes;
  size_t ops = 0;
  size_t creates = 0, moves = 0, unlinks = 0;
  int64_t last_time = 0;
};

class Generator {
 public:
  // shallow: new entries go under any directory alike, so depth grows as
  // the logarithm of the tree's size; else 3 in 10 go under the newest
  // directory, so chains hundreds deep grow.
  explicit Generator(bool shallow) : shallow_(shallow) {}

  Journal make() {
    Journal j;
    dirs_.push_back({Id::zero(), Link{Id::zero(), *Name::make("root")}});
    const char* devices[] = {"laptop", "phone", "desk"};
    while (j.ops < kOps) {
      store::Change c;
      c.seq = j.changes.size() + 1;
      c.device_name = devices[pick(3)];
      c.user = "ann";
      size_t n = 1 + pick(31);
      while (c.ops.size() < n && j.ops < kOps) {
        Op op = next();
        auto r = tree_.apply(op);
        if (!r) {
          if (r.error().kind == protocol::OpReject::Kind::kCycle) continue;
          std::fprintf(stderr, "generated operation refused: %s\n", r.error().fmt().c_str());
          std::abort();
        }
        commit(op);
        switch (op.kind()) {
          case Op::Kind::kCreate: ++j.creates; break;
          case Op::Kind::kMove: ++j.moves; break;
          case Op::Kind::kUnlink: ++j.unlinks; break;
          default: break;
        }
        c.ops.push_back(std::move(op));
        ++j.ops;
      }
      c.time = kStart + static_cast<int64_t>(j.ops * kYear / kOps);
      j.last_time = c.time;
      j.changes.push_back(std::move(c));
    }
    return j;
  }

 private:
  struct Entry {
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
  const Entry& parent() { return !shallow_ && pick(10) < 3 ? dirs_.back() : dirs_[pick(dirs_.size())]; }

  Op next() {
    move_dir_ = unlink_dir_ = 0;
    size_t roll = pick(100);
    if (roll < 60 || files_.empty()) {
      Link link{parent().id, fresh_name()};
      bool dir = pick(10) < 3;
      protocol::RevisionBody body{dir ? Content::dir() : Content::file(protocol::Hash{}, 4096 + pick(4096)), {}};
      return Op{protocol::OpCreate{random_id(), random_id(), std::move(body), std::move(link), std::nullopt}};
    }
    if (roll < 80) {
      const Entry& to = dirs_[pick(dirs_.size())];
      if (pick(5) == 0 && dirs_.size() > 1) {
        move_dir_ = 1 + pick(dirs_.size() - 1);
        const Entry& d = dirs_[move_dir_];
        return Op{protocol::OpMove{d.id, d.link, Link{to.id, fresh_name()}}};
      }
      move_file_ = pick(files_.size());
      const Entry& f = files_[move_file_];
      return Op{protocol::OpMove{f.id, f.link, Link{to.id, fresh_name()}}};
    }
    if (pick(4) == 0 && dirs_.size() > 1) {
      size_t i = 1 + pick(dirs_.size() - 1);
      if (!tree_.has_children(dirs_[i].id)) {
        unlink_dir_ = i;
        return Op{protocol::OpUnlink{dirs_[i].id, dirs_[i].link, std::nullopt}};
      }
    }
    unlink_file_ = pick(files_.size());
    const Entry& f = files_[unlink_file_];
    return Op{protocol::OpUnlink{f.id, f.link, std::nullopt}};
  }

  void commit(const Op& op) {
    if (auto* c = std::get_if<protocol::OpCreate>(&op.value)) {
      (c->body.content.is_dir() ? dirs_ : files_).push_back({c->object, c->link});
    } else if (auto* m = std::get_if<protocol::OpMove>(&op.value)) {
      (move_dir_ != 0 ? dirs_[move_dir_] : files_[move_file_]).link = m->to;
    } else if (std::holds_alternative<protocol::OpUnlink>(op.value)) {
      auto& list = unlink_dir_ != 0 ? dirs_ : files_;
      size_t i = unlink_dir_ != 0 ? unlink_dir_ : unlink_file_;
      list[i] = list.back();
      list.pop_back();
    }
  }

  bool shallow_;
  std::mt19937_64 rng_{20240601};
  Tree tree_;
  std::vector<Entry> dirs_;
  std::vector<Entry> files_;
  uint64_t names_ = 0;
  size_t move_dir_ = 0, move_file_ = 0, unlink_dir_ = 0, unlink_file_ = 0;
};

const Journal& journal(bool shallow = false) {
  if (shallow) {
    static const Journal j = Generator(true).make();
    return j;
  }
  static const Journal j = Generator(false).make();
  return j;
}

void add_counts(benchmark::State& state, const Journal& j) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * j.ops));
  state.counters["commits"] = static_cast<double>(j.changes.size());
  state.counters["creates"] = static_cast<double>(j.creates);
  state.counters["moves"] = static_cast<double>(j.moves);
  state.counters["unlinks"] = static_cast<double>(j.unlinks);
}

void BM_TreeReplay(benchmark::State& state) {
  const Journal& j = journal();
  for (auto _ : state) {
    auto tree = std::make_unique<Tree>();
    for (const store::Change& c : j.changes) {
      for (const Op& op : c.ops) {
        if (!tree->apply(op)) std::abort();
      }
    }
    benchmark::DoNotOptimize(tree->entry_count());
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  add_counts(state, j);
}
BENCHMARK(BM_TreeReplay)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_IndexReplay(benchmark::State& state) {
  const Journal& j = journal();
  for (auto _ : state) {
    auto index = std::make_unique<DeletedIndex>();
    for (const store::Change& c : j.changes) {
      if (index->apply(c)) std::abort();
    }
    benchmark::DoNotOptimize(index->seq);
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  add_counts(state, j);
  // Heap held by one index, as the allocator counts it.
  size_t before = mallinfo2().uordblks;
  auto index = std::make_unique<DeletedIndex>();
  for (const store::Change& c : j.changes) index->apply(c);
  double bytes = static_cast<double>(mallinfo2().uordblks - before);
  double live = static_cast<double>(index->objects.size() - index->deleted.size());
  state.counters["objects"] = static_cast<double>(index->objects.size());
  state.counters["deleted"] = static_cast<double>(index->deleted.size());
  state.counters["MiB"] = bytes / (1 << 20);
  state.counters["B_per_live"] = bytes / live;
  state.counters["B_per_object"] = bytes / static_cast<double>(index->objects.size());
}
BENCHMARK(BM_IndexReplay)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The journal written once into a store in a scratch directory, on tmpfs
// when there is one: the store syncs every commit, and writing a million
// operations to a disk that way takes longer than what is measured.
class StoredJournal {
 public:
  explicit StoredJournal(const Journal& journal) {
    std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "tolvo-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto repo = store::Repo::open_or_create(dir_);
    if (!repo || !(*repo)->add_folder("bench", {})) std::abort();
    repo_ = std::move(*repo);
    auto store = repo_->store();
    for (const store::Change& c : journal.changes) {
      store::CommitRequest req;
      req.op_id.bytes[0] = 1;
      std::memcpy(req.op_id.bytes.data() + 8, &c.seq, 8);
      req.device_name = c.device_name;
      req.ops = c.ops;
      auto r = store::testing::commit_one(**store, "bench", req, c.time, *c.user);
      if (!r || !std::holds_alternative<store::Committed>(*r)) std::abort();
    }
  }
  ~StoredJournal() {
    repo_.reset();
    std::filesystem::remove_all(dir_);
  }
  store::Repo& repo() { return *repo_; }

 private:
  std::string dir_;
  std::unique_ptr<store::Repo> repo_;
};

StoredJournal& stored(bool shallow = false) {
  if (shallow) {
    static StoredJournal s(journal(true));
    return s;
  }
  static StoredJournal s(journal());
  return s;
}

void BM_TreeFromStore(benchmark::State& state) {
  store::Repo& repo = stored().repo();
  for (auto _ : state) {
    auto tree = std::make_unique<Tree>();
    uint64_t after = 0;
    for (;;) {
      auto page = journal_page_job(repo, "bench", after);
      if (!page) std::abort();
      if (page->empty()) break;
      for (const store::Change& c : *page) {
        for (const Op& op : c.ops) {
          if (!tree->apply(op)) std::abort();
        }
        after = c.seq;
      }
    }
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  add_counts(state, journal());
}
BENCHMARK(BM_TreeFromStore)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_IndexFromStore(benchmark::State& state) {
  store::Repo& repo = stored().repo();
  for (auto _ : state) {
    auto index = std::make_unique<DeletedIndex>();
    if (!update_deleted_index(*index, repo, "bench")) std::abort();
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  add_counts(state, journal());
}
BENCHMARK(BM_IndexFromStore)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ListDeleted(benchmark::State& state) {
  bool shallow = state.range(1) != 0;
  store::Repo& repo = stored(shallow).repo();
  DeletedIndexes indexes;
  FakeClock clock(journal(shallow).last_time);
  auto days = static_cast<uint32_t>(state.range(0));
  if (!deleted_job(indexes, repo, clock, "bench", days)) std::abort();  // the first build
  size_t entries = 0, bytes = 0;
  for (auto _ : state) {
    auto reply = deleted_job(indexes, repo, clock, "bench", days);
    if (!reply) std::abort();
    std::string body;
    reply->to_json(body);
    entries = reply->items.size();
    bytes = body.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["body_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
// {days, shallow}
BENCHMARK(BM_ListDeleted)->Args({30, 0})->Args({36500, 0})->Args({30, 1})->Args({36500, 1})->Unit(benchmark::kMillisecond);

// The listing alone, on an index built in memory: the entries, then the
// JSON body.
void BM_CollectDeleted(benchmark::State& state) {
  bool shallow = state.range(1) != 0;
  static const DeletedIndex* built[2] = {nullptr, nullptr};
  if (built[shallow] == nullptr) {
    auto* index = new DeletedIndex();
    for (const store::Change& c : journal(shallow).changes) index->apply(c);
    built[shallow] = index;
  }
  int64_t cutoff = journal(shallow).last_time - state.range(0) * 86400;
  size_t entries = 0;
  for (auto _ : state) {
    protocol::DeletedReply reply{collect_deleted(*built[shallow], cutoff), true};
    std::string body;
    reply.to_json(body);
    entries = reply.items.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_CollectDeleted)->Args({30, 0})->Args({36500, 0})->Args({30, 1})->Args({36500, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvo::web
