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

Status write_file_entry(const store::ChunkStore& chunks, ZipOutput& zip,
                        const std::vector<std::string>& path, const store::DirEntry& child,
                        const protocol::Content::File& file) {
  std::string name = zip_entry_name(path, false);
  // Refused before any chunk is read for it.
  if (auto st = check_zip_name(name); !st) return st;
  auto manifest = load_manifest(chunks, file.manifest);
  if (!manifest) return fail(std::move(manifest.error()));
  if (manifest->size != file.size) return fail("a manifest is not the size its revision says");
  const auto& meta = child.body.metadata;
  if (file.size <= kZipBufferLimit) {
    VecWriter bytes(static_cast<size_t>(file.size));
    if (auto st = write_file_bytes(chunks, *manifest, 0, file.size, bytes); !st) return st;
    Crc32Writer crc;
    (void)crc.write_all(bytes.bytes);
    if (auto st = zip.write_header(std::move(name), false, meta.mode, meta.mtime.sec, crc.crc(),
                                   file.size);
        !st) {
      return st;
    }
    return zip.write_data(bytes.bytes);
  }
  // Too big to hold: one pass for the CRC-32, another for the data.
  Crc32Writer crc;
  if (auto st = write_file_bytes(chunks, *manifest, 0, file.size, crc); !st) return st;
  if (auto st = zip.write_header(std::move(name), false, meta.mode, meta.mtime.sec, crc.crc(),
                                 file.size);
      !st) {
    return st;
  }
  return write_file_bytes(chunks, *manifest, 0, file.size, zip.data_writer());
}

}  // namespace

Result<std::optional<ZipListing>> zip_tree_job(store::Repo& repo, std::string_view folder,
                                               const Id& object) {
  auto store = repo.store();
  auto row = (*store)->object(folder, object);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<ZipListing>();
  auto children = (*store)->list_dir(folder, object);
  if (!children) return fail(std::move(children.error()));
  return std::optional<ZipListing>(ZipListing{std::move(**row), std::move(*children)});
}

Status write_zip(store::Repo& repo, const server::View& view, const Id& top,
                 const std::string& top_name, ByteWriter& out) {
  auto chunks = repo.chunk_store(view.folder);
  if (!chunks) return fail(std::move(chunks.error()));
  ZipOutput zip(out);
  std::vector<PendingFolder> stack;
  stack.push_back(PendingFolder{top, {top_name}});
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    auto listing = zip_tree_job(repo, view.folder, folder.object);
    if (!listing) return fail(std::move(listing.error()));
    if (!*listing) continue;  // gone since its parent was listed
    const auto& meta = (*listing)->row.body.metadata;
    if (auto st = zip.write_header(zip_entry_name(folder.path, true), true, meta.mode,
                                   meta.mtime.sec, 0, 0);
        !st) {
      return st;
    }
    std::vector<PendingFolder> subfolders;
    for (const store::DirEntry& child : (*listing)->children) {
      std::vector<std::string> path = folder.path;
      path.push_back(child.name.bytes());
      if (child.kind == protocol::ObjectKind::kDir) {
        subfolders.push_back(PendingFolder{child.object, std::move(path)});
        continue;
      }
      const auto* file = child.body.content.file_if();
      if (child.kind != protocol::ObjectKind::kFile || file == nullptr) continue;
      if (auto st = write_file_entry(**chunks, zip, path, child, *file); !st) return st;
    }
    // The first subfolder is taken next.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
      stack.push_back(std::move(*it));
    }
  }
  return zip.finish();
}

}  // namespace tolvo::web
