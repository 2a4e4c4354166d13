#include "web/zip_tree.h"

#include <fmt/format.h>

#include <memory>
#include <unordered_set>
#include <utility>

#include "web/zip_writer.h"

namespace tolvo::web {

using protocol::Id;

namespace {

// Appends what the archive writes to the string it is given.
class StringWriter : public ByteWriter {
 public:
  explicit StringWriter(std::string& into) : into_(into) {}
  Status write_all(std::string_view bytes) override {
    into_.append(bytes);
    return {};
  }

 private:
  std::string& into_;
};

// A folder or file of a listing with the name it is written under.
struct Named {
  ZipChild child;
  std::string written;
};

// name with " (n)" before its extension (its last '.', unless that is its
// first character).
std::string numbered(std::string_view name, unsigned n) {
  const size_t dot = name.rfind('.');
  const size_t cut = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return fmt::format("{} ({}){}", name.substr(0, cut), n, name.substr(cut));
}

// The written names of a folder's children that go into the archive. Two
// stored names may be written the same (ill-formed UTF-8 made U+FFFD, '\'
// made '_'), and an extraction would then keep only one: a name written as
// it is stored keeps it, and a name already taken gets " (2)", " (3)"...
// The set of names taken is this folder's only.
std::vector<Named> written_children(std::vector<ZipChild> children) {
  std::vector<Named> out;
  out.reserve(children.size());
  std::unordered_set<std::string> taken;
  for (ZipChild& c : children) {
    if (c.kind == ZipChild::Kind::kOther) continue;
    std::string written = zip_name_component(c.name);
    if (written == c.name) taken.insert(written);
    out.push_back(Named{std::move(c), std::move(written)});
  }
  for (Named& n : out) {
    if (n.written == n.child.name) continue;
    if (taken.contains(n.written)) {
      unsigned i = 2;
      while (taken.contains(numbered(n.written, i))) ++i;
      n.written = numbered(n.written, i);
    }
    taken.insert(n.written);
  }
  return out;
}

}  // namespace

struct ZipBlocks::State {
  enum class Phase : uint8_t { kStart, kFiles, kCrc, kData, kCentral, kDone };
  // A folder of the path being written: where its name ends in path, and
  // its subfolders, the next one to write first.
  struct Frame {
    size_t path_len = 0;
    std::vector<Named> subfolders;
    size_t next = 0;
  };

  State(store::Repo& r, ZipLister l, std::string f, protocol::Id t, std::string n, std::string spill, size_t b)
      : repo(r), list(std::move(l)), folder(std::move(f)), top(t), top_name(std::move(n)), block_bytes(b),
        writer(pending), zip(writer, std::move(spill)) {}

  store::Repo& repo;
  ZipLister list;
  std::string folder;
  protocol::Id top;
  std::string top_name;
  size_t block_bytes;

  Phase phase = Phase::kStart;
  std::optional<StoreChunks> chunks;
  // Bytes made and not yet handed out: headers, a small file's data, the
  // end records.
  std::string pending;
  size_t pending_at = 0;
  StringWriter writer;
  ZipOutput zip;

  std::vector<Frame> frames;
  std::string path;  // the written path of the folder being written, with its '/'
  std::vector<Named> files;
  size_t file_at = 0;
  std::shared_ptr<const protocol::Manifest> manifest;
  std::optional<FileReader> reader;
  std::string scratch;  // the CRC-32 pass's block
  Crc32Writer crc;      // of the file being read for it
  // The last fill did a step of the CRC-32 pass and made no bytes.
  bool midway = false;
  uint64_t central_at = 0;
  uint64_t central_offset = 0;

  // Writes the folder's entry and takes its listing; nothing when it is
  // gone since its parent was listed.
  Status enter(const protocol::Id& object, std::string_view written, size_t parent_len) {
    auto listing = list(object);
    if (!listing) return fail(std::move(listing.error()));
    if (!*listing) return {};
    path.resize(parent_len);
    path += written;
    path.push_back('/');
    if (auto st = zip.write_header(path, true, (*listing)->mode, (*listing)->mtime, 0, 0); !st) return st;
    std::vector<Named> children = written_children(std::move((*listing)->children));
    Frame frame{path.size(), {}, 0};
    files.clear();
    for (Named& n : children) {
      (n.child.kind == ZipChild::Kind::kFolder ? frame.subfolders : files).push_back(std::move(n));
    }
    file_at = 0;
    frames.push_back(std::move(frame));
    return {};
  }

  // The next folder once a folder's files are written: its first
  // subfolder, or the next one of the nearest folder above that has one.
  Status next_folder() {
    files.clear();
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next < f.subfolders.size()) {
        Named sub = std::move(f.subfolders[f.next++]);
        const size_t parent_len = f.path_len;
        // A folder whose last subfolder is taken is done with: a chain of
        // nested folders holds one frame, not one per level.
        if (f.next == f.subfolders.size()) frames.pop_back();
        return enter(sub.child.object, sub.written, parent_len);
      }
      frames.pop_back();
    }
    phase = Phase::kCentral;
    central_offset = zip.offset();
    return {};
  }

  Status start_file() {
    const ZipChild& file = files[file_at].child;
    std::string name = path + files[file_at].written;
    // Refused before any chunk is read for it.
    if (auto st = check_zip_name(name); !st) return st;
    auto m = manifest_cache().get(*chunks, file.manifest);
    if (!m) return fail(std::move(m.error()));
    if ((*m)->size != file.size) return fail("a manifest is not the size its revision says");
    manifest = std::move(*m);
    if (file.size <= kZipBufferLimit) {
      // Small: read once, kept in pending after its header.
      scratch.clear();
      FileReader whole(*chunks, manifest, 0, file.size);
      if (auto st = whole.read(scratch, static_cast<size_t>(file.size)); !st) return st;
      Crc32Writer crc;
      (void)crc.write_all(scratch);
      if (auto st = zip.write_header(name, false, file.mode, file.mtime, crc.crc(), file.size); !st) return st;
      if (auto st = zip.write_data(scratch); !st) return st;
      ++file_at;
      return {};
    }
    reader.emplace(*chunks, manifest, 0, file.size, false);
    crc = Crc32Writer();
    phase = Phase::kCrc;
    return {};
  }

  // One block of the CRC-32 pass over a large file; its header once the
  // pass is done.
  Status crc_step() {
    const ZipChild& file = files[file_at].child;
    scratch.clear();
    if (auto st = reader->read(scratch, block_bytes); !st) return st;
    (void)crc.write_all(scratch);
    if (reader->left() > 0) return {};
    if (auto st = zip.write_header(path + files[file_at].written, false, file.mode, file.mtime, crc.crc(),
                                   file.size);
        !st) {
      return st;
    }
    reader.emplace(*chunks, manifest, 0, file.size);
    phase = Phase::kData;
    return {};
  }

  // Makes more of the archive into block, up to limit bytes.
  Status fill(std::string& block, size_t limit) {
    while (block.size() < limit) {
      const size_t room = limit - block.size();
      if (pending_at < pending.size()) {
        const size_t n = std::min(room, pending.size() - pending_at);
        block.append(pending, pending_at, n);
        pending_at += n;
        if (pending_at == pending.size()) {
          pending.clear();
          pending_at = 0;
        }
        continue;
      }
      switch (phase) {
        case Phase::kStart: {
          auto c = repo.chunk_store(folder);
          if (!c) return fail(std::move(c.error()));
          chunks.emplace(std::move(*c));
          phase = Phase::kFiles;
          if (auto st = enter(top, zip_name_component(top_name), 0); !st) return st;
          if (frames.empty()) {
            phase = Phase::kCentral;
            central_offset = zip.offset();
          }
          break;
        }
        case Phase::kFiles:
          if (file_at < files.size()) {
            if (auto st = start_file(); !st) return st;
          } else if (auto st = next_folder(); !st) {
            return st;
          }
          break;
        case Phase::kCrc:
          if (auto st = crc_step(); !st) return st;
          // A pass over a large file gives its thread back between blocks:
          // what was made goes out, or the step is all this call did.
          if (phase == Phase::kCrc) {
            midway = block.empty();
            return {};
          }
          break;
        case Phase::kData: {
          const size_t before = block.size();
          if (auto st = reader->read(block, room); !st) return st;
          zip.add_data(block.size() - before);
          if (reader->left() == 0) {
            reader.reset();
            manifest.reset();
            ++file_at;
            phase = Phase::kFiles;
          }
          break;
        }
        case Phase::kCentral: {
          const auto& central = zip.central();
          if (central_at < central.size()) {
            const size_t before = block.size();
            if (auto st = central.read(central_at, block, room); !st) return st;
            central_at += block.size() - before;
            break;
          }
          pending = zip.end_records(central_offset);
          pending_at = 0;
          phase = Phase::kDone;
          break;
        }
        case Phase::kDone:
          return {};
      }
    }
    return {};
  }
};

ZipBlocks::ZipBlocks(store::Repo& repo, ZipLister list, std::string folder, protocol::Id top, std::string top_name,
                     std::string spill_dir, size_t block_bytes)
    : state_(std::make_unique<State>(repo, std::move(list), std::move(folder), top, std::move(top_name),
                                     std::move(spill_dir), block_bytes)) {}

ZipBlocks::~ZipBlocks() = default;

Status ZipBlocks::next(std::string& block, size_t most) {
  const size_t limit = std::clamp<size_t>(most, 1, state_->block_bytes);
  block.reserve(limit);
  state_->midway = false;
  return state_->fill(block, limit);
}

bool ZipBlocks::midway() const { return state_->midway; }

void ZipBlocks::pause() {
  // Only a file's CRC-32 pass uses it, a block at a time: a stream that
  // waits for its reader holds none.
  state_->scratch = std::string();
  if (state_->pending.empty()) state_->pending.shrink_to_fit();
}

size_t ZipBlocks::held_bytes() const {
  const State& s = *state_;
  size_t bytes = sizeof(State) + s.pending.capacity() + s.path.capacity() + s.scratch.capacity() +
                 s.zip.central().held_bytes();
  auto named = [](const std::vector<Named>& v) {
    size_t n = v.capacity() * sizeof(Named);
    for (const Named& x : v) n += x.child.name.capacity() + x.written.capacity();
    return n;
  };
  bytes += named(s.files) + s.frames.capacity() * sizeof(State::Frame);
  for (const State::Frame& f : s.frames) bytes += named(f.subfolders);
  return bytes;
}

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
  return repo.with_store([&](store::Store& store) { return zip_listing(store, folder, object); });
}

Status write_zip(store::Repo& repo, const server::View& view, const Id& top,
                 const std::string& top_name, ByteWriter& out) {
  auto list = [&](const Id& object) { return zip_tree_job(repo, view.folder, object); };
  return write_zip(repo, list, view, top, top_name, out);
}

Status write_zip(store::Repo& repo, const ZipLister& list, const server::View& view, const Id& top,
                 const std::string& top_name, ByteWriter& out) {
  ZipBlocks blocks(repo, list, view.folder, top, top_name, {}, kReadBlock);
  std::string block;
  for (;;) {
    block.clear();
    Status st = blocks.next(block, kReadBlock);
    // What was made before a failure is written too.
    if (!block.empty()) {
      if (auto wrote = out.write_all(block); !wrote) return wrote;
    }
    if (!st) return st;
    if (block.empty() && !blocks.midway()) break;
  }
  return out.flush();
}

}  // namespace tolvo::web
