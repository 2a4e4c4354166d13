// A folder and everything below it as one ZIP archive, written while the
// tree is read.
//
// The tree is read one folder at a time, each folder's object and listing
// in one state of the store (one read on a pool reader for a download) and
// never while chunk bytes are read, so a long download holds no lock and no
// snapshot for its whole length; commits made meanwhile show in the folders
// read after them. Entries come depth first: a folder,
// its files by name, then its subfolders by name, each with all below it.
// Symlinks are left out. Names that would be written alike in one folder
// are told apart (" (2)" before the extension), so an extraction keeps
// every file. The first failure ends the archive: a broken file
// is never skipped, so a download that completes holds every file.
#ifndef TOLVO_WEB_ZIP_TREE_H_
#define TOLVO_WEB_ZIP_TREE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "server/body_stream.h"
#include "server/extensions.h"
#include "store/repo.h"
#include "store/store.h"
#include "util/error.h"
#include "web/file_bytes.h"

namespace tolvo::web {

// What the archive needs of one child of a folder. A folder of 100,000
// entries is held in this form while its files are written, a fraction of
// the store's full rows.
struct ZipChild {
  enum class Kind : uint8_t { kFolder, kFile, kOther };
  Kind kind = Kind::kOther;
  std::string name;  // the entry name's bytes
  protocol::Id object;
  protocol::Hash manifest;  // kFile
  uint64_t size = 0;        // kFile
  uint32_t mode = 0;
  int64_t mtime = 0;
};

// One folder's own mode and time, and its children by name.
struct ZipListing {
  uint32_t mode = 0;
  int64_t mtime = 0;
  std::vector<ZipChild> children;
};

// In one state of the store (a read transaction or the store mutex): the
// object, then its listing; none when the object no longer exists. A child
// is kFile only when it is a file whose head content is a file; symlinks
// are kOther.
Result<std::optional<ZipListing>> zip_listing(store::Store& store, std::string_view folder,
                                              const protocol::Id& object);

// zip_listing under one hold of the store mutex.
Result<std::optional<ZipListing>> zip_tree_job(store::Repo& repo, std::string_view folder,
                                               const protocol::Id& object);

// Lists one folder of the view's folder for an archive, as zip_listing.
using ZipLister = std::function<Result<std::optional<ZipListing>>(const protocol::Id& object)>;

// The archive of the folder `top` of the view's folder, named top_name (raw
// name bytes), made a block at a time (server::ResumableStream). Its place
// in the walk is state: the path of folders being written with what is
// left of each one's subfolders, the folder's files, and the file being
// read. A file larger than kZipBufferLimit is read twice a block at a time
// (its CRC-32, then its bytes; a block of the CRC-32 pass is a step of its
// own, midway, so a large file's pass holds no thread for its whole
// length), so the memory held is a few blocks, one
// folder's listing per level of the path, and the central directory's
// records up to CentralDirectory's memory limit, past which they go to an
// unnamed file in spill_dir (none: kept in memory).
class ZipBlocks final : public server::BlockSource {
 public:
  ZipBlocks(store::Repo& repo, ZipLister list, std::string folder, protocol::Id top, std::string top_name,
            std::string spill_dir, size_t block_bytes);
  ~ZipBlocks() override;

  // Errors as write_zip's. A block made before a failure comes with it.
  Status next(std::string& block, size_t most) override;
  bool midway() const override;
  void pause() override;
  size_t held_bytes() const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes the archive of the folder `top` of the view's folder, named
// top_name (raw name bytes), into out, and flushes it. Errors: the chunk
// store's (before anything is written), the store's, load_manifest's and
// write_file_bytes's, "a manifest is not the size its revision says", a
// name too long for the format, and out's own.
// Each folder is listed by list; the repository gives the folder's chunk
// store. The form without list lists with zip_tree_job.
Status write_zip(store::Repo& repo, const ZipLister& list, const server::View& view,
                 const protocol::Id& top, const std::string& top_name, ByteWriter& out);
Status write_zip(store::Repo& repo, const server::View& view, const protocol::Id& top,
                 const std::string& top_name, ByteWriter& out);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_ZIP_TREE_H_
