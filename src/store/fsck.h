// The consistency check of a whole data directory, folder by folder in name
// order: every chunk file against its hash, every manifest a revision names
// and every chunk such a manifest names, and the stored tree and revisions
// against a replay of the folder's whole journal in a protocol::Tree.
//
// It reads nothing else (journal heads, conflicts, users, tokens, grants,
// shares and former names are not looked at) and changes no row and no
// chunk file; getting a folder's chunk store prepares its directories.
//
// Each store call takes the store mutex for that call alone; the chunk
// store calls run without it. No transaction spans the calls, so the caller
// holds the data directory's lock to keep a server from committing while
// the check runs.
//
// Problems are lines of text, folder by folder, and within a folder in this
// order (name is the folder's current name; Ids in 32 and Hashes in 64
// lower-case hex digits):
//
//   manifest pass, once per revision row whose content is a file, so a
//   manifest named by several revisions is reported once for each:
//     "{name}: manifest {M}: {outer message of the read error}"
//     "{name}: revision {id} of object {object} names missing manifest {M}"
//     "{name}: manifest {M}: {ManifestError}"
//     "{name}: revision {id} says {S} bytes, manifest {M} says {size}"
//   chunk pass, each distinct manifest (of files and of named streams) once,
//   in Hash order; a manifest that cannot be read or parsed is passed over
//   silently; a chunk named twice is reported twice:
//     "{name}: manifest {M} names missing chunk {C}"
//     "{name}: chunk {C} is {N} bytes, manifest {M} says {L}"
//   chunk file pass, in walk order:
//     "{name}: {outer message of the verify error}"
//   replay (which ends the folder's check when it fails):
//     "{name}: journal does not replay: {whole error chain}"
//   comparison with the stored tree:
//     "{name}: entries table ({stored} rows) differs from the journal's replay ({replay} rows)"
//     "{name}: object heads differ from the journal's replay"
//   revision rows that no create or update names (the root's own is exempt):
//     "{name}: revision {id} of object {object} at commit {seq} is named by no commit"
//
// The check ends with an error, and no report, when listing the folders,
// getting a chunk store, walking it, listing a folder's revisions, asking a
// named chunk's size, or reading a stored tree fails.
#ifndef TOLVO_STORE_FSCK_H_
#define TOLVO_STORE_FSCK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/repo.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {

struct FsckReport {
  // One line per problem, in the order found.
  std::vector<std::string> problems;
  // Folders checked.
  uint64_t namespaces = 0;
  // Journal commits taken for the replay, a commit that does not apply too.
  uint64_t commits = 0;
  // Revision rows read, each folder's root revision included.
  uint64_t revisions = 0;
  // Chunk files listed by the folders' chunk stores.
  uint64_t chunks = 0;
  // Chunk files whose Hash is neither a manifest nor a chunk named by a
  // readable manifest of their own folder. Not a problem.
  uint64_t unreferenced = 0;
};

// The journal is read in pages of this many commits at most ...
inline constexpr uint32_t kFsckPageCommits = 1000;
// ... and of at most this many bytes of operations by their json_len.
inline constexpr uint64_t kFsckPageBudget = uint64_t{64} << 20;

// Checks every folder of repo; see above.
Result<FsckReport> fsck(Repo& repo);

// The single store calls the check makes, each under its own holding of the
// store mutex, results unchanged: every revision by seq, a page of the
// journal after `after` (kFsckPageCommits, kFsckPageBudget; every row
// stored, past the folder's head too), the stored tree.
Result<std::vector<RevisionRow>> fsck_revisions(Repo& repo, std::string_view folder);
Result<std::vector<Change>> fsck_changes(Repo& repo, std::string_view folder, uint64_t after);
Result<FolderTree> fsck_tree(Repo& repo, std::string_view folder);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_FSCK_H_
