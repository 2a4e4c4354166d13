// Which bytes a download serves: the file revision a content request names
// inside its View, and the folder a ZIP request names.
//
// A miss says the same whether the thing does not exist or only lies
// outside the view. A public link serves only the head of what it points
// to: an older revision through a link is a miss.
#ifndef TOLVO_WEB_CONTENT_H_
#define TOLVO_WEB_CONTENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/id.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "server/http.h"
#include "store/chunks.h"
#include "store/repo.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::web {

inline constexpr std::string_view kNoSuchFile = "no such file here";
inline constexpr std::string_view kNoSuchRevision = "no such revision here";
inline constexpr std::string_view kNotAFile = "that is not a file";
inline constexpr std::string_view kNoSuchZipFolder = "no such folder here";
inline constexpr std::string_view kOnlyFoldersZip = "only a folder is sent as a zip";

// One file revision as the store names it.
struct FileRevision {
  std::string name;  // display form of the entry name, or the folder's name
  protocol::Id revision;
  protocol::Hash manifest;
  uint64_t size = 0;
};

// The same with the folder's chunk store, ready to stream.
struct ResolvedFile {
  FileRevision file;
  std::shared_ptr<const store::ChunkStore> chunks;
};

// Either the thing asked for, or the finished refusal.
template <typename T>
using Resolved = std::variant<T, server::Response>;

// In one state of the store (a read transaction or the store mutex): the
// object located in the view (else 404 kNoSuchFile); the head, or the
// asked revision when it is another (404 kNoSuchFile through a public
// link, or when it is no revision of this object); 400 kNotAFile when that
// revision is no file.
Result<Resolved<FileRevision>> file_revision_job(store::Store& store, const server::View& view,
                                                 const protocol::Id& object,
                                                 std::optional<protocol::Id> revision);

// For a thread of the blocking pool: file_revision_job on a pool reader
// (read_job, readers.h), then the folder's chunk store (without the store
// mutex held); the chunk store's error is the error.
Result<Resolved<ResolvedFile>> resolve_file(server::AppState& state, const server::View& view,
                                            const protocol::Id& object,
                                            std::optional<protocol::Id> revision);

// In one state of the store: the raw name bytes of the folder an archive is
// made of (its entry name, or the view's folder name for the folder's root);
// 404 kNoSuchZipFolder outside the view, 400 kOnlyFoldersZip for anything
// but a folder.
Result<Resolved<std::string>> zip_check_job(store::Store& store, const server::View& view,
                                            const protocol::Id& object);

// The `revision` query value: absent or empty is none; otherwise it must be
// 32 hex digits of either case, else 404 kNoSuchRevision.
Resolved<std::optional<protocol::Id>> read_revision_param(const std::optional<std::string>& text);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_CONTENT_H_
