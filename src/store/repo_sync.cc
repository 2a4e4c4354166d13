/*
 * Checks the manifests and chunks that a commit batch names, converts the sync API's commit and
 * change records to the store's and back, and implements Repo's sync calls on top of both.
 * Repo::commit and Repo::commit_async each run check_chunks first. A rejection or error returns at
 * that point and nothing reaches commit_queue_. A batch that passes is converted with
 * to_store_request and queued, and its outcome is turned into a CommitAnswer by to_answer. changes
 * and change_headers lock the store and read through read_changes_page, so the page and the head
 * come from one holding of the lock.
 */
#include "store/repo_sync.h"

#include <unordered_map>
#include <utility>
#include <variant>

#include "protocol/manifest.h"
#include "store/commit_trace.h"
#include "store/repo.h"

namespace tolvo::store {
namespace {

using protocol::CommitRejection;
using protocol::Hash;

// One manifest to check and the size the revision gives it, if any.
struct ManifestCheck {
  Hash manifest;
  // Set only for a file's own manifest, to the revision's content size; a named stream's manifest
  // leaves it empty, so the size comparison is skipped for streams.
  std::optional<uint64_t> size;
};

// Points into op, so the result lives only as long as op; any op kind other than create or update
// gives nullptr, and check_commit_chunks skips it.
const protocol::RevisionBody* body_of(const protocol::Op& op) {
  if (const auto* create = std::get_if<protocol::OpCreate>(&op.value)) return &create->body;
  if (const auto* update = std::get_if<protocol::OpUpdate>(&op.value)) return &update->body;
  return nullptr;
}

// Checks one manifest and, when it passes, gives its size in manifest_size.
Result<std::optional<CommitRejection>> check_manifest(const ChunkStore& chunks,
                                                      const ManifestCheck& check,
                                                      uint64_t& manifest_size) {
  // There are two layers here: a failed Result is a read or damage error and is passed on as an
  // error, while an empty optional means no chunk is stored under that hash, which is a rejection.
  auto bytes = chunks.read(check.manifest);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return CommitRejection::missing_chunk(check.manifest);
  auto manifest = protocol::Manifest::from_json(**bytes);
  if (!manifest) return CommitRejection::bad_manifest(check.manifest, manifest.error().fmt());
  // Written before the size comparison, but the caller records it only when the whole check
  // returns no rejection.
  manifest_size = manifest->size;
  // For example, a revision saying 99 bytes over a manifest of 100 gives
  // revision_size_mismatch(99, 100).
  if (check.size && *check.size != manifest->size) {
    return CommitRejection::bad_manifest(
        check.manifest, protocol::revision_size_mismatch(*check.size, manifest->size));
  }
  // Only stored sizes are compared, never chunk content, and the first absent or mismatched chunk
  // ends the check; a ref of length 4 over a stored 3-byte chunk gives chunk_size_mismatch(hash,
  // 3, 4).
  for (const protocol::Segment& segment : manifest->segments) {
    for (const protocol::ChunkRef& ref : segment.chunks) {
      auto size = chunks.size(ref.hash);
      if (!size) return fail(std::move(size.error()));
      if (!*size) return CommitRejection::missing_chunk(ref.hash);
      if (**size != ref.len) {
        return CommitRejection::bad_manifest(
            check.manifest, protocol::chunk_size_mismatch(ref.hash, **size, ref.len));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<CommitRejection>> check_commit_chunks(const ChunkStore& chunks,
                                                           std::span<const protocol::Op> ops) {
  // The size of every manifest that passed. A manifest named again is not
  // read again, but a size given with it must still agree: a revision that
  // states another size than its content has would be stored otherwise.
  std::unordered_map<Hash, uint64_t> checked;
  // Reused for every op; it holds only the current op's manifests.
  std::vector<ManifestCheck> work;
  for (const protocol::Op& op : ops) {
    const protocol::RevisionBody* body = body_of(op);
    if (body == nullptr) continue;
    const protocol::Content::File* file = body->content.file_if();
    if (file == nullptr) continue;
    work.clear();
    // The file's own manifest goes before its streams, so when both are faulty the file's problem
    // is the one reported.
    work.push_back({file->manifest, file->size});
    for (const protocol::NamedStream& stream : body->metadata.streams) {
      work.push_back({stream.manifest, std::nullopt});
    }
    for (const ManifestCheck& check : work) {
      // On a repeat the manifest is not read again. For example, op one names a manifest with size
      // 20, and op two names it with 99; op two is rejected against the recorded 20.
      if (auto it = checked.find(check.manifest); it != checked.end()) {
        if (check.size && *check.size != it->second) {
          return CommitRejection::bad_manifest(
              check.manifest, protocol::revision_size_mismatch(*check.size, it->second));
        }
        continue;
      }
      uint64_t manifest_size = 0;
      auto rejection = check_manifest(chunks, check, manifest_size);
      // An error and a rejection are both returned unchanged; only a clean pass goes on to record
      // the size.
      if (!rejection || *rejection) return rejection;
      checked.emplace(check.manifest, manifest_size);
    }
  }
  return std::nullopt;
}

// device_name and ops are moved out of request, so the caller must not read them afterwards.
CommitRequest to_store_request(protocol::CommitRequest&& request) {
  return CommitRequest{request.op_id, request.device, std::move(request.device_name),
                       std::move(request.ops)};
}

protocol::CommitResult to_commit_result(const CommitOutcome& outcome) {
  if (const auto* committed = std::get_if<Committed>(&outcome)) {
    return protocol::CommitResult::committed(committed->seq);
  }
  // Any outcome that is not Committed is read as Rejected; std::get throws std::bad_variant_access
  // if it holds neither.
  const auto& rejected = std::get<Rejected>(outcome);
  return protocol::CommitResult::rejected(
      CommitRejection::op(rejected.op_index, protocol::OpReject{rejected.kind, rejected.object}));
}

protocol::ChangesPage to_changes_page(std::vector<Change>&& changes, uint64_t head) {
  protocol::ChangesPage page;
  // The head is set even when the page is empty, so a device asking after a sequence past the head
  // still learns the real head.
  page.head = head;
  page.changes.reserve(changes.size());
  // device_name, ops and user are moved out of each Change, so the input vector is left holding
  // hollow rows.
  for (Change& c : changes) {
    page.changes.push_back(protocol::Change{c.seq, c.op_id, c.device, std::move(c.device_name),
                                            c.time, std::move(c.ops), std::move(c.user)});
  }
  return page;
}

// ---- Repo's sync calls ----

Result<std::optional<protocol::CommitRejection>> Repo::check_chunks(
    std::string_view folder, const protocol::CommitRequest& request) {
  // An unknown folder fails here, before anything is read.
  auto chunks = chunk_store(folder);
  if (!chunks) return fail(std::move(chunks.error()));
  return check_commit_chunks(**chunks, request.ops);
}

namespace {

CommitAnswer to_answer(const CommitOutcome& outcome) {
  const auto* committed = std::get_if<Committed>(&outcome);
  // Only a Committed outcome can report repeated; a rejection is never reported as a repeat.
  return CommitAnswer{to_commit_result(outcome), committed != nullptr && committed->repeated};
}

}  // namespace

Result<CommitAnswer> Repo::commit(std::string_view folder, protocol::CommitRequest request,
                                  int64_t time, std::optional<std::string_view> user,
                                  const CommitCondition* condition) {
  auto rejection = check_chunks(folder, request);
  if (!rejection) return fail(std::move(rejection.error()));
  if (*rejection) return CommitAnswer{protocol::CommitResult::rejected(std::move(**rejection))};
  // The queue borrows &batch and folder. commit returns the outcome directly, so both outlive the
  // call.
  const CommitRequest batch = to_store_request(std::move(request));
  auto outcome = commit_queue_.commit(GroupedCommit{folder, &batch, time, user, nullptr, condition});
  if (!outcome) return fail(std::move(outcome.error()));
  return to_answer(*outcome);
}

void Repo::commit_async(std::string folder, protocol::CommitRequest request, int64_t time,
                        std::optional<std::string> user, CommitDone done, CommitTrace* trace) {
  auto rejection = check_chunks(folder, request);
  // Marked even when the check failed; trace may be null.
  if (trace != nullptr) trace->mark(CommitStage::kChecked);
  if (!rejection) return done(fail(std::move(rejection.error())));
  // Each early return hands done its single answer without queueing anything.
  if (*rejection) return done(CommitAnswer{protocol::CommitResult::rejected(std::move(**rejection))});
  // What the queued commit borrows, kept until its outcome is handed on.
  struct Owned {
    std::string folder;
    CommitRequest batch;
    std::optional<std::string> user;
    CommitDone done;
  };
  auto owned = std::make_shared<Owned>(
      Owned{std::move(folder), to_store_request(std::move(request)), std::move(user), std::move(done)});
  GroupedCommit c{owned->folder, &owned->batch, time, std::nullopt, trace};
  // Taken from owned->user, not the moved-from parameter, so the borrowed text lives as long as
  // owned.
  if (owned->user) c.user = *owned->user;
  // trace is captured as a raw pointer, so the caller must keep it alive until the callback has
  // marked kAnswered.
  commit_queue_.submit(c, [owned, trace](Result<CommitOutcome> outcome) {
    if (trace != nullptr) trace->mark(CommitStage::kAnswered);
    if (!outcome) return owned->done(fail(std::move(outcome.error())));
    owned->done(to_answer(*outcome));
  });
}

Result<protocol::ChangesPage> read_changes_page(Store& store, std::string_view folder, uint64_t after,
                                                uint32_t limit, uint64_t budget, bool ops) {
  // Only the full read takes the budget; header rows are bounded by limit alone.
  auto changes = ops ? store.changes(folder, after, limit, budget) : store.change_headers(folder, after, limit);
  if (!changes) return fail(std::move(changes.error()));
  // The head is read after the page; the caller's lock or transaction makes both reads one state.
  auto head = store.head(folder);
  if (!head) return fail(std::move(head.error()));
  return to_changes_page(std::move(*changes), *head);
}

Result<protocol::ChangesPage> Repo::changes(std::string_view folder, uint64_t after, uint32_t limit,
                                            uint64_t budget) {
  // The lock is held until read_changes_page returns, covering both reads.
  auto store = store_.lock();
  return read_changes_page(**store, folder, after, limit, budget, true);
}

Result<protocol::ChangesPage> Repo::change_headers(std::string_view folder, uint64_t after,
                                                   uint32_t limit) {
  auto store = store_.lock();
  return read_changes_page(**store, folder, after, limit, 0, false);
}

Result<std::vector<protocol::Hash>> Repo::missing_chunks(
    std::string_view folder, const std::vector<protocol::Hash>& hashes) {
  auto chunks = chunk_store(folder);
  if (!chunks) return fail(std::move(chunks.error()));
  std::vector<protocol::Hash> missing;
  for (const protocol::Hash& hash : hashes) {
    // A chunk that is present but damaged counts as missing. Output follows input order with
    // duplicates kept, so {absent, present, damaged, absent} gives {absent, damaged, absent}.
    auto intact = (*chunks)->is_intact(hash);
    // The first read error discards everything found so far.
    if (!intact) return fail(std::move(intact.error()));
    if (!*intact) missing.push_back(hash);
  }
  return missing;
}

}  // namespace tolvo::store
