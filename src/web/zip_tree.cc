#include "web/zip_tree.h"

#include <memory>
#include <utility>

#include "web/zip_writer.h"

namespace tolvo::web {

using protocol::Id;

namespace {

struct PendingFolder {
  Id object;
  std::vector<std::string> path;  // raw name bytes, the top folder first
};

// Buffers kept from one file to the next: fresh ones would cost the
// allocator's page faults on every megabyte archived.
// Keeps each piece and takes its CRC-32 while the piece is still in the
// cache from being read, instead of a second pass over the whole file.
class KeepAndCrc : public ByteWriter {
 public:
  explicit KeepAndCrc(std::string& into) : keep_(into) {}
  Status write_all(std::string_view bytes) override {
    (void)crc_.write_all(bytes);
    return keep_.write_all(bytes);
  }
  uint32_t crc() const { return crc_.crc(); }

 private:
  VecWriter keep_;
  Crc32Writer crc_;
};

struct Scratch {
  std::string chunk;
  std::string file;  // at most kZipBufferLimit bytes
};

Status write_file_entry(const store::ChunkStore& chunks, ZipOutput& zip,
                        const std::vector<std::string>& path, const ZipChild& file,
                        Scratch& scratch) {
  std::string name = zip_entry_name(path, false);
  // Refused before any chunk is read for it.
  if (auto st = check_zip_name(name); !st) return st;
  auto manifest = load_manifest(chunks, file.manifest);
  if (!manifest) return fail(std::move(manifest.error()));
  if (manifest->size != file.size) return fail("a manifest is not the size its revision says");
  if (file.size <= kZipBufferLimit) {
    scratch.file.clear();
    scratch.file.reserve(static_cast<size_t>(file.size));
    KeepAndCrc bytes(scratch.file);
    if (auto st = write_file_bytes(chunks, *manifest, 0, file.size, bytes); !st) {
      return st;
    }
    if (auto st = zip.write_header(std::move(name), false, file.mode, file.mtime, bytes.crc(),
                                   file.size);
        !st) {
      return st;
    }
    return zip.write_data(scratch.file);
  }
  // Too big to hold: one pass for the CRC-32, another for the data.
  Crc32Writer crc;
  if (auto st = write_file_bytes(chunks, *manifest, 0, file.size, crc); !st) {
    return st;
  }
  if (auto st = zip.write_header(std::move(name), false, file.mode, file.mtime, crc.crc(),
                                 file.size);
      !st) {
    return st;
  }
  return write_file_bytes(chunks, *manifest, 0, file.size, zip.data_writer());
}

}  // namespace

Result<std::optional<ZipListing>> zip_listing(store::Store& store, std::string_view folder, const Id& object) {
  auto row = store.object(folder, object);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<ZipListing>();
  auto children = store.list_dir(folder, object);
  if (!children) return fail(std::move(children.error()));
  ZipListing listing;
  listing.mode = (*row)->body.metadata.mode;
  listing.mtime = (*row)->body.metadata.mtime.sec;
  listing.children.reserve(children->size());
  for (store::DirEntry& e : *children) {
    ZipChild c;
    c.name = e.name.bytes();
    c.object = e.object;
    c.mode = e.body.metadata.mode;
    c.mtime = e.body.metadata.mtime.sec;
    const auto* file = e.body.content.file_if();
    if (e.kind == protocol::ObjectKind::kDir) {
      c.kind = ZipChild::Kind::kFolder;
    } else if (e.kind == protocol::ObjectKind::kFile && file != nullptr) {
      c.kind = ZipChild::Kind::kFile;
      c.manifest = file->manifest;
      c.size = file->size;
    }
    listing.children.push_back(std::move(c));
  }
  return std::optional<ZipListing>(std::move(listing));
}

Result<std::optional<ZipListing>> zip_tree_job(store::Repo& repo, std::string_view folder,
                                               const Id& object) {
  auto store = repo.store();
  return zip_listing(**store, folder, object);
}

Status write_zip(store::Repo& repo, const server::View& view, const Id& top,
                 const std::string& top_name, ByteWriter& out) {
  auto list = [&](const Id& object) { return zip_tree_job(repo, view.folder, object); };
  return write_zip(repo, list, view, top, top_name, out);
}

Status write_zip(store::Repo& repo, const ZipLister& list, const server::View& view, const Id& top,
                 const std::string& top_name, ByteWriter& out) {
  auto chunks = repo.chunk_store(view.folder);
  if (!chunks) return fail(std::move(chunks.error()));
  ZipOutput zip(out);
  Scratch scratch;
  std::vector<PendingFolder> stack;
  stack.push_back(PendingFolder{top, {top_name}});
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    auto listing = list(folder.object);
    if (!listing) return fail(std::move(listing.error()));
    if (!*listing) continue;  // gone since its parent was listed
    if (auto st = zip.write_header(zip_entry_name(folder.path, true), true, (*listing)->mode,
                                   (*listing)->mtime, 0, 0);
        !st) {
      return st;
    }
    std::vector<PendingFolder> subfolders;
    for (const ZipChild& child : (*listing)->children) {
      if (child.kind == ZipChild::Kind::kOther) continue;
      std::vector<std::string> path = folder.path;
      path.push_back(child.name);
      if (child.kind == ZipChild::Kind::kFolder) {
        subfolders.push_back(PendingFolder{child.object, std::move(path)});
        continue;
      }
      if (auto st = write_file_entry(**chunks, zip, path, child, scratch); !st) return st;
    }
    // The first subfolder is taken next.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
      stack.push_back(std::move(*it));
    }
  }
  return zip.finish();
}

}  // namespace tolvo::web
