// A small device client of the sync API, for tests that need a folder
// filled the way devices fill it (a sync between devices, or content for
// the web to show): it cuts files into chunks and manifests, asks which
// chunks the folder lacks, uploads them in packs and commits; it follows
// the changes feed, downloads what it lacks and rebuilds the tree.
// Header-only, so that it stays out of the library.
#ifndef TOLVO_SERVER_DEVICE_TESTING_H_
#define TOLVO_SERVER_DEVICE_TESTING_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "protocol/chunk_pack.h"
#include "protocol/id.h"
#include "protocol/json_reader.h"
#include "protocol/json_record.h"
#include "protocol/json_value.h"
#include "protocol/manifest.h"
#include "protocol/name.h"
#include "protocol/op_json.h"
#include "protocol/record.h"
#include "server/test_client.h"

namespace tolvo::server::testing {

using protocol::Hash;
using protocol::Id;
using protocol::JsonValue;

// What a path holds on a device's disk.
struct Node {
  // Defaults to an empty directory; the defaulted == lets two Trees be compared whole.
  enum Kind { kDir, kFile, kLink } kind = kDir;
  std::string data;  // file bytes or link target
  bool operator==(const Node&) const = default;
};
// Path ("a/b/c") to what is there; a map keeps parents before children.
using Tree = std::map<std::string, Node>;

// body_of cuts files into chunks of this size; a 600 KiB file gives chunks of 256, 256 and 88 KiB.
inline constexpr size_t kChunkSize = 256 * 1024;
// push sends a pack once it reaches this size, so one pack can pass it by up to one record.
inline constexpr size_t kPackBytes = 4 * 1024 * 1024;

// Linear search of the object's members; returns the first match, or nullptr when the key is
// absent.
inline const JsonValue* member(const JsonValue& v, std::string_view key) {
  for (const auto& m : v.as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

// A pack that fails to parse is recorded as a test failure and read as no entries.
inline std::vector<protocol::ChunkPack::Entry> parse_pack(const std::string& body) {
  auto entries = protocol::ChunkPack::parse(body);
  EXPECT_TRUE(entries);
  return entries.value_or(std::vector<protocol::ChunkPack::Entry>{});
}

// One request to the server: method, target, header lines, body.
using Send = std::function<std::optional<RawResponse>(
    const std::string&, const std::string&, std::vector<std::string>, std::optional<std::string>)>;

// Holds one device's view: ops_, pending_ and content_ build the next batch until push or forget,
// while after_, objects_, heads_ and entries_ mirror the folder as far as pull has applied it.
class Device {
 public:
  // tag goes into the first byte of every fresh id and names the device in commits, so two devices
  // with different tags never make the same id.
  Device(Send send, std::string token, std::string folder, uint8_t tag)
      : send_(std::move(send)), token_(std::move(token)), folder_(std::move(folder)), tag_(tag) {}

  // ---- Changes of this device, gathered into one batch ----

  void create(const std::string& path, const Node& node) {
    // The path is recorded in pending_ so later ops of the same batch can resolve it before the
    // commit.
    auto [parent, name] = split(path);
    Id object = fresh_id();
    pending_[path] = object;
    ops_.push_back(protocol::Op{protocol::OpCreate{
        .object = object, .revision = fresh_id(), .body = body_of(node), .link = link(parent, name), .conflict_of = {}}});
  }
  void create_conflict_copy(const std::string& path, const Node& node, const std::string& of) {
    create(path, node);
    auto& op = std::get<protocol::OpCreate>(ops_.back().value);
    // heads_.at throws unless of was already seen through pull; an object created in this batch
    // has no head yet.
    Id object = resolve(of);
    op.conflict_of = protocol::ConflictOf{object, heads_.at(object)};
  }
  void update(const std::string& path, const Node& node) {
    // The base is the head last pulled, so updating an object created in this batch needs a push
    // and a pull first.
    Id object = resolve(path);
    ops_.push_back(protocol::Op{protocol::OpUpdate{
        .object = object, .base = heads_.at(object), .revision = fresh_id(), .body = body_of(node), .restored_from = {}}});
  }
  void move(const std::string& from, const std::string& to) {
    Id object = resolve(from);
    auto [fp, fname] = split(from);
    auto [tp, tname] = split(to);
    // Both links are resolved against this batch first, then the pulled tree, so a move into a
    // directory just created works.
    ops_.push_back(protocol::Op{protocol::OpMove{.object = object, .from = link(fp, fname), .to = link(tp, tname)}});
  }
  void remove(const std::string& path) {
    Id object = resolve(path);
    auto [parent, name] = split(path);
    ops_.push_back(protocol::Op{protocol::OpUnlink{.object = object, .link = link(parent, name), .base = heads_.at(object)}});
  }

  // Uploads what the folder lacks, then commits the batch; the reply body.
  std::string push() {
    // Every chunk and manifest gathered since the last push; only those the server lists as
    // missing are uploaded.
    std::vector<Hash> hashes;
    for (const auto& [hash, bytes] : content_) hashes.push_back(hash);
    auto missing = post("chunks/missing", hash_list(hashes));
    EXPECT_EQ(missing.status, 200) << missing.body;
    JsonValue listed = parse(missing.body);
    std::string pack;
    for (const JsonValue& h : member(listed, "hashes")->as_array()) {
      const std::string& bytes = content_.at(*Hash::from_hex(h.as_string()));
      protocol::ChunkPack::push(pack, *Hash::from_hex(h.as_string()), bytes);
      // std::exchange hands the full pack to upload and leaves pack empty for the next records.
      if (pack.size() >= kPackBytes) upload(std::exchange(pack, std::string()));
    }
    if (!pack.empty()) upload(pack);
    content_.clear();
    // device and device_name both come from tag_, so each tag is one device to the server.
    std::string body = fmt::format(R"({{"op_id":"{}","device":"{}","device_name":"device {}","ops":{}}})",
                                   fresh_id().fmt(), Id{{tag_}}.fmt(), tag_, protocol::ops_to_json(ops_));
    ops_.clear();
    // After the commit, its paths resolve only through entries_, which a pull must first fill.
    pending_.clear();
    auto r = post("commit", body);
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  // Drops the batch gathered so far.
  void forget() {
    ops_.clear();
    pending_.clear();
    content_.clear();
  }

  // ---- Following the folder ----

  // One changes request (a long poll when wait is set); true when it
  // brought commits.
  bool pull(int wait = 0) {
    // after_ is the seq of the last change applied; the server answers with changes after it.
    std::string target = fmt::format("/v1/ns/{}/changes?after={}", folder_, after_);
    if (wait) target += fmt::format("&wait={}", wait);
    auto r = send_("GET", target, {"Authorization: Bearer " + token_}, std::nullopt);
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return false;
    JsonValue page = parse(r->body);
    const auto& changes = member(page, "changes")->as_array();
    for (const JsonValue& change : changes) {
      for (const JsonValue& op_json : member(change, "ops")->as_array()) {
        auto op = protocol::op_from_json(protocol::JsonIn::value(op_json));
        EXPECT_TRUE(op);
        if (op) apply(*op);
      }
      // after_ advances per change, so the next pull resumes right after the last change seen.
      after_ = member(change, "seq")->as_u64();
    }
    return !changes.empty();
  }
  void catch_up() {
    // Pulls without waiting until a page comes back with no changes.
    while (pull()) {
    }
  }

  // The tree as the folder holds it, every file's bytes downloaded.
  Tree rebuild() {
    Tree tree;
    // The root directory is Id zero, matching the parent that link uses for top-level paths.
    walk(Id::zero(), "", tree);
    return tree;
  }

 private:
  struct Object {
    // The revision body last seen for an object, as created or updated by a pulled op.
    protocol::RevisionBody body;
  };

  RawResponse post(const std::string& route, const std::string& body) {
    auto r = send_("POST", fmt::format("/v1/ns/{}/{}", folder_, route),
                   {"Authorization: Bearer " + token_, "Content-Type: application/json"}, body);
    EXPECT_TRUE(r);
    return r.value_or(RawResponse{});
  }
  // The pack goes as the raw body; success is a 204.
  void upload(const std::string& pack) {
    auto r = send_("POST", fmt::format("/v1/ns/{}/chunks/upload", folder_),
                        {"Authorization: Bearer " + token_}, pack);
    EXPECT_TRUE(r && r->status == 204);
  }
  std::vector<std::string> download(const std::vector<Hash>& hashes) {
    auto r = post("chunks/download", hash_list(hashes));
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> out;
    auto entries = parse_pack(r.body);
    for (size_t i = 0; i < entries.size(); ++i) {
      // Entries pair with the asked hashes by position, so the reply must keep request order.
      EXPECT_EQ(entries[i].hash(), hashes[i]);
      out.emplace_back(entries[i].bytes());
    }
    EXPECT_EQ(out.size(), hashes.size());
    return out;
  }

  static std::string hash_list(const std::vector<Hash>& hashes) {
    std::string out = R"({"hashes":[)";
    for (size_t i = 0; i < hashes.size(); ++i) out += (i ? ",\"" : "\"") + hashes[i].fmt() + "\"";
    return out + "]}";
  }
  static JsonValue parse(const std::string& text) {
    JsonValue v;
    protocol::JsonReader reader(text);
    EXPECT_TRUE(reader.parse_value(v)) << text;
    return v;
  }
  static std::pair<std::string, std::string> split(const std::string& path) {
    size_t slash = path.rfind('/');
    // "a/b/c" splits into {"a/b", "c"}; a path with no slash has parent "", the root.
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
  }
  protocol::Link link(const std::string& parent, const std::string& name) {
    // An empty parent stands for the root; the name is made from the last path component.
    return protocol::Link{parent.empty() ? Id::zero() : resolve(parent), *protocol::Name::make(name)};
  }
  Id fresh_id() {
    Id id;
    id.bytes[0] = tag_;
    uint64_t n = ++counter_;
    // The counter fills the last eight bytes, highest byte first; with tag 2 the third id has
    // bytes[0] = 2, bytes[15] = 3 and bytes 8 to 14 zero.
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
  }
  // A path of this batch, or of the folder as this device last saw it.
  Id resolve(const std::string& path) {
    // Paths created in the current batch win over the pulled tree.
    if (auto it = pending_.find(path); it != pending_.end()) return it->second;
    Id at = Id::zero();
    size_t start = 0;
    for (;;) {
      size_t slash = path.find('/', start);
      // The component runs up to the next slash, or to the end for the last one.
      std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      auto it = entries_.find({at, part});
      if (it == entries_.end()) {
        // An unknown component fails the test and yields the root id.
        ADD_FAILURE() << "no " << path;
        return Id::zero();
      }
      at = it->second;
      if (slash == std::string::npos) return at;
      start = slash + 1;
    }
  }
  // Cuts a file into chunks and its manifest, kept for the next push.
  protocol::RevisionBody body_of(const Node& node) {
    protocol::RevisionBody body;
    // Directories get 0755 and everything else, links included, 0644.
    body.metadata.mode = node.kind == Node::kDir ? 0755 : 0644;
    body.metadata.time_precision_ns = 1;
    if (node.kind == Node::kDir) {
      body.content = protocol::Content::dir();
    } else if (node.kind == Node::kLink) {
      body.content = protocol::Content::symlink(node.data);
    } else {
      protocol::Manifest manifest;
      manifest.size = node.data.size();
      // An empty file has no segments and a size of 0; otherwise one segment at offset 0 holds
      // every chunk.
      if (!node.data.empty()) manifest.segments.push_back(protocol::Segment{0, {}});
      for (size_t at = 0; at < node.data.size(); at += kChunkSize) {
        std::string piece = node.data.substr(at, kChunkSize);
        Hash h = protocol::blake3(piece);
        manifest.segments[0].chunks.push_back({h, static_cast<uint32_t>(piece.size())});
        content_[h] = std::move(piece);
      }
      std::string text = manifest.to_json();
      Hash named = protocol::blake3(text);
      // The manifest's JSON is itself stored as content under its own hash, the hash the file's
      // content refers to, so push uploads it with the chunks.
      content_[named] = text;
      body.content = protocol::Content::file(named, node.data.size());
    }
    return body;
  }
  // Applies one pulled op to the mirror; op kinds not listed here change nothing.
  void apply(const protocol::Op& op) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, protocol::OpCreate>) {
            objects_[o.object] = Object{o.body};
            heads_[o.object] = o.revision;
            entries_[{o.link.parent, o.link.name.bytes()}] = o.object;
          } else if constexpr (std::is_same_v<T, protocol::OpLink>) {
            entries_[{o.link.parent, o.link.name.bytes()}] = o.object;
          } else if constexpr (std::is_same_v<T, protocol::OpUnlink>) {
            // Only the name goes; the object and its head stay, since another link may still name
            // it.
            entries_.erase({o.link.parent, o.link.name.bytes()});
          } else if constexpr (std::is_same_v<T, protocol::OpMove>) {
            entries_.erase({o.from.parent, o.from.name.bytes()});
            entries_[{o.to.parent, o.to.name.bytes()}] = o.object;
          } else if constexpr (std::is_same_v<T, protocol::OpUpdate>) {
            objects_[o.object].body = o.body;
            heads_[o.object] = o.revision;
          }
        },
        op.value);
  }
  void walk(const Id& dir, const std::string& prefix, Tree& tree) {
    // Every level scans the whole entries_ map for children of dir; the map's order gives names
    // sorted within each directory.
    for (const auto& [key, object] : entries_) {
      if (key.first != dir) continue;
      std::string path = prefix.empty() ? key.second : prefix + "/" + key.second;
      const protocol::Content& content = objects_.at(object).body.content;
      if (content.is_dir()) {
        tree[path] = Node{Node::kDir, ""};
        walk(object, path, tree);
      } else if (auto* link = content.symlink_if()) {
        tree[path] = Node{Node::kLink, link->target};
      } else {
        const auto* file = content.file_if();
        // The manifest is downloaded first, then its chunks in manifest order, concatenated and
        // checked against the file's size.
        auto manifest = protocol::Manifest::from_json(download({file->manifest})[0]);
        EXPECT_TRUE(manifest);
        std::vector<Hash> hashes;
        for (const auto& seg : manifest->segments)
          for (const auto& c : seg.chunks) hashes.push_back(c.hash);
        std::string bytes;
        for (std::string& piece : download(hashes)) bytes += piece;
        EXPECT_EQ(bytes.size(), file->size) << path;
        tree[path] = Node{Node::kFile, std::move(bytes)};
      }
    }
  }

  Send send_;
  std::string token_;
  std::string folder_;
  uint8_t tag_;
  // Source of the counter in fresh_id; only grows.
  uint64_t counter_ = 0;
  uint64_t after_ = 0;
  std::vector<protocol::Op> ops_;
  // Paths created in the current batch, cleared by push and forget.
  std::map<std::string, Id> pending_;
  // Hash to bytes of every chunk and manifest gathered for the next push.
  std::map<Hash, std::string> content_;
  std::map<Id, Object> objects_;
  std::map<Id, Id> heads_;
  // (parent id, name bytes) to the object linked there, as pulled.
  std::map<std::pair<Id, std::string>, Id> entries_;
};

// Bytes that differ from file to file and do not repeat within one.
inline std::string bytes_of(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // Seed 0 gives a starting state of 1; each step then applies an xorshift and keeps the state's
  // low byte.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}
}  // namespace tolvo::server::testing

#endif  // TOLVO_SERVER_DEVICE_TESTING_H_
