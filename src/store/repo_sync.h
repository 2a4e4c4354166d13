// The pieces of the repository's sync calls (Repo::commit, changes,
// change_headers, missing_chunks in repo.h) that stand on their own: the
// check of the manifests and chunks a batch names, and the one place where
// the sync API's records become the store's and back.
#ifndef TOLVO_STORE_REPO_SYNC_H_
#define TOLVO_STORE_REPO_SYNC_H_

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/record.h"
#include "protocol/sync_api.h"
#include "store/chunks.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {

// Checks what the batch's file revisions name before the store may apply
// it. Only create and update bodies whose content is a file are looked at
// (a directory or symlink revision is skipped with its named streams). Each
// gives, in order, its content's manifest with the content's size, then each
// named stream's manifest with no size. A manifest named again in this call
// is not read again; a size given with it is compared with the manifest's
// size read the first time ("revision says {} bytes, manifest says {}").
// For each manifest the first time, in order:
//   - its chunk is read (and checked against its hash): absent is
//     missing_chunk with the manifest's hash;
//   - Manifest::from_json: a failure is bad_manifest with the parse error's
//     text;
//   - a size that differs from the expected one is bad_manifest
//     "revision says {} bytes, manifest says {}";
//   - every chunk of every segment, in order, by its file's size: absent is
//     missing_chunk with the chunk's hash, another length bad_manifest
//     "chunk {} is {} bytes, manifest says {}". Chunk bytes are not hashed:
//     their names were checked when they were stored.
// The first problem is the answer; none when every check passes. A chunk
// file that cannot be read, or a manifest whose bytes no longer match its
// hash, is an error, not a rejection.
//
// Sound only because no chunk file is ever deleted: what was found here is
// still there when the store applies the batch.
Result<std::optional<protocol::CommitRejection>> check_commit_chunks(
    const ChunkStore& chunks, std::span<const protocol::Op> ops);

// The batch as the store takes it; the operations are moved, not copied.
CommitRequest to_store_request(protocol::CommitRequest&& request);

// The store's answer to a commit as the device gets it.
protocol::CommitResult to_commit_result(const CommitOutcome& outcome);

// A page read from the journal as the device gets it; moved, not copied.
protocol::ChangesPage to_changes_page(std::vector<Change>&& changes, uint64_t head);

// The commits after `after` (with their operations, bounded by limit and
// budget as Store::changes is; without them, as Store::change_headers),
// then the folder's head, both through store. The caller makes the two
// reads see one state (one holding of the store mutex, or one read
// transaction), so the head is never older than the page.
Result<protocol::ChangesPage> read_changes_page(Store& store, std::string_view folder, uint64_t after,
                                                uint32_t limit, uint64_t budget, bool ops);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_REPO_SYNC_H_
