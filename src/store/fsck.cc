/*
 * Checks each folder of a Repo and gathers the findings into one FsckReport: counts of folders,
 * revisions, chunks, commits and unreferenced chunk files, plus problems as text prefixed with the
 * folder name. FolderCheck runs its passes in a fixed order because each fills a set a later one
 * reads: manifests_ from the revisions feeds chunk_pass, its referenced_ feeds the chunk file
 * pass, and the journal replay's named_ feeds the unnamed-revision check. Store errors abort the
 * whole check, while inconsistent data becomes a problem and the check goes on. Revisions, journal
 * pages and the stored tree are read through the fsck_ wrappers.
 */
#include "store/fsck.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "protocol/id.h"
#include "protocol/manifest.h"
#include "protocol/tree.h"
#include "store/parallel.h"

namespace tolvo::store {
namespace {

using protocol::Hash;
using protocol::Id;

// An error's outermost message, without what it says of its causes.
const std::string& outer_message(const Error& e) {
  // With frames, the first is taken as the outermost; without them the cause is the whole message.
  return e.frames().empty() ? e.cause() : e.frames().front();
}

// Everything one folder's check builds; dropped when the folder is done.
class FolderCheck {
 public:
  // name_ is kept as a reference, so the name must outlive the check; fsck passes an element of
  // its own vector.
  FolderCheck(Repo& repo, const std::string& name, FsckReport& report)
      : repo_(repo), name_(name), report_(report) {}

  Status run() {
    // The folder is counted before anything can fail.
    ++report_.namespaces;
    auto chunks = repo_.chunk_store(name_);
    if (!chunks) return fail(std::move(chunks.error()));
    chunks_ = std::move(*chunks);
    auto files = chunks_->walk();
    if (!files) return fail(std::move(files.error()));
    auto revisions = fsck_revisions(repo_, name_);
    if (!revisions) return fail(std::move(revisions.error()));
    report_.revisions += revisions->size();

    manifest_pass(*revisions);
    if (auto st = chunk_pass(); !st) return st;
    chunk_file_pass(*files);

    protocol::Tree replay;
    // A journal that does not replay, one whose pages cannot be read included, is a problem, not
    // an error: the tree comparison and the unnamed-revision check are skipped and fsck goes on to
    // the next folder.
    if (auto replayed = replay_journal(replay); !replayed) {
      problem(fmt::format("journal does not replay: {}", replayed.error().fmt()));
      return {};
    }
    if (auto st = compare_tree(replay); !st) return st;
    unnamed_revisions(*revisions);
    return {};
  }

 private:
  void problem(std::string text) {
    report_.problems.push_back(fmt::format("{}: {}", name_, text));
  }

  void manifest_pass(const std::vector<RevisionRow>& revisions) {
    for (const RevisionRow& row : revisions) {
      // Only file content has its manifest read and its size compared; stream manifests are only
      // collected for the chunk pass.
      if (const auto* file = row.body.content.file_if()) check_file_manifest(row, *file);
      for (const protocol::NamedStream& stream : row.body.metadata.streams) {
        manifests_.insert(stream.manifest);
      }
    }
  }

  void check_file_manifest(const RevisionRow& row, const protocol::Content::File& file) {
    const Hash& m = file.manifest;
    manifests_.insert(m);
    // read gives an error, no value for a missing manifest, or the bytes; each failure gives its
    // own problem and ends the check of this revision.
    auto bytes = chunks_->read(m);
    if (!bytes) {
      problem(fmt::format("manifest {}: {}", m.fmt(), outer_message(bytes.error())));
      return;
    }
    if (!*bytes) {
      problem(fmt::format("revision {} of object {} names missing manifest {}", row.id.fmt(),
                          row.object.fmt(), m.fmt()));
      return;
    }
    auto manifest = protocol::Manifest::from_json(**bytes);
    if (!manifest) {
      problem(fmt::format("manifest {}: {}", m.fmt(), manifest.error().fmt()));
      return;
    }
    // A revision saying 100 bytes over a manifest saying 96 is reported and nothing more.
    if (manifest->size != file.size) {
      problem(fmt::format("revision {} says {} bytes, manifest {} says {}", row.id.fmt(), file.size,
                          m.fmt(), manifest->size));
    }
  }

  // Each distinct manifest once: its chunks are looked up by their size
  // alone, none of their bytes read.
  Status chunk_pass() {
    for (const Hash& m : manifests_) {
      // The manifest is marked referenced so that its own stored file is not counted as
      // unreferenced.
      referenced_.insert(m);
      auto bytes = chunks_->read(m);
      // The manifest pass reported a file's manifest in this state already.
      if (!bytes || !*bytes) continue;
      auto manifest = protocol::Manifest::from_json(**bytes);
      if (!manifest) continue;
      for (const protocol::Segment& segment : manifest->segments) {
        for (const protocol::ChunkRef& ref : segment.chunks) {
          referenced_.insert(ref.hash);
          auto size = chunks_->size(ref.hash);
          // A failing size lookup is a store error and aborts the whole fsck, unlike a missing or
          // mis-sized chunk.
          if (!size) return fail(std::move(size.error()));
          if (!*size) {
            problem(fmt::format("manifest {} names missing chunk {}", m.fmt(), ref.hash.fmt()));
          } else if (**size != ref.len) {
            problem(fmt::format("chunk {} is {} bytes, manifest {} says {}", ref.hash.fmt(), **size,
                                m.fmt(), ref.len));
          }
        }
      }
    }
    return {};
  }

  // Hashing every chunk file is the heavy part of the whole check, so the
  // files are verified on worker threads; what they found is reported
  // afterwards in walk order, as if verified one after another.
  void chunk_file_pass(const std::vector<Hash>& files) {
    // One slot per file, so each worker writes only its own index.
    std::vector<std::optional<Error>> errors(files.size());
    (void)run_parallel(files.size(), [&](size_t i) -> Status {
      auto intact = chunks_->verify(files[i]);
      // False: the file went away since the walk, which is no problem.
      if (!intact) errors[i] = std::move(intact.error());
      return {};
    });
    for (size_t i = 0; i < files.size(); ++i) {
      ++report_.chunks;
      if (errors[i]) problem(outer_message(*errors[i]));
      // A chunk file is unreferenced when neither a manifest nor a chunk reference put its hash in
      // referenced_.
      if (!referenced_.contains(files[i])) ++report_.unreferenced;
    }
  }

  Status replay_journal(protocol::Tree& replay) {
    uint64_t after = 0;
    for (;;) {
      // Each page starts after the last seq seen; an empty page ends the replay.
      auto page = fsck_changes(repo_, name_, after);
      if (!page) return fail(std::move(page.error()));
      if (page->empty()) return {};
      after = page->back().seq;
      for (const Change& change : *page) {
        ++report_.commits;
        for (const protocol::Op& op : change.ops) {
          if (const auto* create = std::get_if<protocol::OpCreate>(&op.value)) {
            // Only create and update ops name revisions; other ops are replayed but add nothing to
            // named_.
            named_.insert(create->revision);
          } else if (const auto* update = std::get_if<protocol::OpUpdate>(&op.value)) {
            named_.insert(update->revision);
          }
          if (auto applied = replay.apply(op); !applied) {
            // The seq in the text locates the commit whose op failed.
            return fail(fmt::format("seq {}: {}", change.seq, applied.error().fmt()));
          }
        }
      }
    }
  }

  Status compare_tree(const protocol::Tree& replay) {
    auto stored = fsck_tree(repo_, name_);
    if (!stored) return fail(std::move(stored.error()));

    using Triple = std::tuple<Id, std::string, Id>;
    std::vector<Triple> replayed_entries;
    replayed_entries.reserve(replay.entry_count());
    replay.for_each_entry([&](const Id& parent, const protocol::Name& name, const Id& object) {
      replayed_entries.emplace_back(parent, name.bytes(), object);
    });
    std::vector<Triple> stored_entries;
    stored_entries.reserve(stored->entries.size());
    for (const FolderTree::Entry& e : stored->entries) {
      stored_entries.emplace_back(e.parent, e.name, e.object);
    }
    // Both sides become sorted tuples, so row order does not matter and a differing count or a
    // differing row is caught alike.
    std::sort(replayed_entries.begin(), replayed_entries.end());
    std::sort(stored_entries.begin(), stored_entries.end());
    if (stored_entries != replayed_entries) {
      // Only the row counts are reported, not which rows differ.
      problem(fmt::format("entries table ({} rows) differs from the journal's replay ({} rows)",
                          stored_entries.size(), replayed_entries.size()));
    }

    using Pair = std::pair<Id, Id>;
    std::vector<Pair> replayed_heads;
    replayed_heads.reserve(replay.object_count());
    replay.for_each_object([&](const Id& object, protocol::ObjectKind, const Id& head, bool) {
      replayed_heads.emplace_back(object, head);
    });
    std::vector<Pair> stored_heads;
    stored_heads.reserve(stored->heads.size());
    for (const FolderTree::Head& h : stored->heads) stored_heads.emplace_back(h.object, h.head);
    std::sort(stored_heads.begin(), stored_heads.end());
    if (stored_heads != replayed_heads) problem("object heads differ from the journal's replay");
    return {};
  }

  void unnamed_revisions(const std::vector<RevisionRow>& revisions) {
    for (const RevisionRow& row : revisions) {
      // The row with zero id and zero object at seq 0 needs no naming commit.
      const bool root_first = row.id.is_zero() && row.object.is_zero() && row.seq == 0;
      if (root_first || named_.contains(row.id)) continue;
      problem(fmt::format("revision {} of object {} at commit {} is named by no commit",
                          row.id.fmt(), row.object.fmt(), row.seq));
    }
  }

  Repo& repo_;
  const std::string& name_;
  FsckReport& report_;
  std::shared_ptr<const ChunkStore> chunks_;
  // Ordered and distinct, so each manifest is read once in chunk_pass however many revisions share
  // it.
  std::set<Hash> manifests_;
  std::unordered_set<Hash> referenced_;
  // Filled by replay_journal and read by unnamed_revisions.
  std::unordered_set<Id> named_;
};

}  // namespace

Result<std::vector<RevisionRow>> fsck_revisions(Repo& repo, std::string_view folder) {
  return (*repo.store())->revisions(folder);
}

Result<std::vector<Change>> fsck_changes(Repo& repo, std::string_view folder, uint64_t after) {
  // Pages are bounded by kFsckPageCommits and kFsckPageBudget.
  return (*repo.store())->all_changes(folder, after, kFsckPageCommits, kFsckPageBudget);
}

Result<FolderTree> fsck_tree(Repo& repo, std::string_view folder) {
  return (*repo.store())->tree(folder);
}

Result<FsckReport> fsck(Repo& repo) {
  auto names = repo.folder_names();
  if (!names) return fail(std::move(names.error()));
  FsckReport report;
  for (const std::string& name : *names) {
    // Each FolderCheck is a temporary, so its sets are freed before the next folder; the first
    // error discards the report gathered so far.
    if (auto st = FolderCheck(repo, name, report).run(); !st) return fail(std::move(st.error()));
  }
  return report;
}

}  // namespace tolvo::store
