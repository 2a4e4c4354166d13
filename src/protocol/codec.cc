#include "protocol/codec.h"

#include <array>
#include <cstring>

#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/utf8.h"
#include "util/error.h"

namespace tolvo::protocol {

namespace {

constexpr std::array<std::string_view, 8> kNsTexts = {
    "",  // kOther: the text follows
    "linux.xattr",       "macos.xattr", "macos.finder_info", "macos.resource_fork",
    "windows.acl",       "windows.attributes", "windows.ads",
};

enum : uint8_t {
  kFlagOwner = 0x01,
  kFlagUser = 0x02,
  kFlagGroup = 0x04,
  kFlagBtime = 0x08,
  kFlagPrecision = 0x10,
  kFlagRecords = 0x20,
  kFlagStreams = 0x40,
  kFlagExtra = 0x80,
};

// The smallest record is an ns code, an empty name and an empty value; the
// smallest stream an ns code, an empty name and a manifest.
constexpr uint64_t kMinRecordLen = 3;
constexpr uint64_t kMinStreamLen = 2 + Hash::kSize;

std::optional<uint8_t> read_byte(std::string_view& in) {
  if (in.empty()) return std::nullopt;
  auto b = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

template <size_t N>
bool read_fixed(std::string_view& in, std::array<uint8_t, N>& out) {
  if (in.size() < N) return false;
  std::memcpy(out.data(), in.data(), N);
  in.remove_prefix(N);
  return true;
}

// ---- extra as JSON text ------------------------------------------------
//
// The binary form carries extra as the metadata's JSON writer writes it, so
// both go through the one writer and the one reader.

void write_extra_json(std::string& out, const Metadata::Extra& extra) {
  JsonAppender w(out);
  w.punct('{');
  bool first = true;
  for (const auto& [key, value] : extra) {
    if (!first) w.punct(',');
    first = false;
    w.key(key);
    // Values built in code may hold unsorted maps; the bytes stay canonical.
    w.value(value.normalized());
  }
  w.punct('}');
}

// Any JSON object with at most 127 arrays and objects open; keys are
// normalized (sorted, the last of a repeated key kept).
std::optional<Metadata::Extra> read_extra_json(std::string_view text) {
  JsonReader reader(text);
  JsonValue value;
  if (!reader.parse_value(value) || !reader.finish() || !value.is_object()) return std::nullopt;
  Metadata::Extra extra;
  for (JsonMember& m : value.as_object()) {
    extra.insert_or_assign(std::move(m.key), m.value.normalized());
  }
  return extra;
}

}  // namespace

// ---- numbers -------------------------------------------------------------

uint64_t zigzag_encode(int64_t s) {
  return (static_cast<uint64_t>(s) << 1) ^ static_cast<uint64_t>(s >> 63);
}

int64_t zigzag_decode(uint64_t n) { return static_cast<int64_t>((n >> 1) ^ (0 - (n & 1))); }

void write_varint(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(n) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

std::optional<uint64_t> read_varint(std::string_view& in) {
  uint64_t n = 0;
  for (int i = 0; i < 10; ++i) {
    auto b = read_byte(in);
    if (!b) return std::nullopt;
    if (i == 9) {
      // Only the value's top bit is left, and the number must end here.
      if (*b > 1) return std::nullopt;
      return n | (uint64_t{*b} << 63);
    }
    n |= uint64_t{static_cast<uint8_t>(*b & 0x7F)} << (7 * i);
    if ((*b & 0x80) == 0) return n;
  }
  return std::nullopt;  // not reached
}

std::optional<uint32_t> read_varint32(std::string_view& in) {
  auto n = read_varint(in);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// ---- bytes, timestamps, ns -------------------------------------------------

void write_bytes(std::string& out, std::string_view bytes) {
  write_varint(out, bytes.size());
  out.append(bytes);
}

std::optional<std::string> read_bytes(std::string_view& in) {
  auto n = read_varint(in);
  if (!n || *n > in.size()) return std::nullopt;
  std::string bytes(in.substr(0, static_cast<size_t>(*n)));
  in.remove_prefix(static_cast<size_t>(*n));
  return bytes;
}

void write_timestamp(std::string& out, const Timestamp& t) {
  write_varint(out, zigzag_encode(t.sec));
  write_varint(out, t.nsec);
}

std::optional<Timestamp> read_timestamp(std::string_view& in) {
  auto sec = read_varint(in);
  if (!sec) return std::nullopt;
  auto nsec = read_varint32(in);
  if (!nsec) return std::nullopt;
  return Timestamp{zigzag_decode(*sec), *nsec};
}

void write_ns(std::string& out, std::string_view ns) {
  for (size_t code = 1; code < kNsTexts.size(); ++code) {
    if (ns == kNsTexts[code]) {
      out.push_back(static_cast<char>(code));
      return;
    }
  }
  out.push_back(static_cast<char>(NsCode::kOther));
  write_bytes(out, ns);
}

std::optional<std::string> read_ns(std::string_view& in) {
  auto code = read_byte(in);
  if (!code || *code >= kNsTexts.size()) return std::nullopt;
  if (*code != static_cast<uint8_t>(NsCode::kOther)) return std::string(kNsTexts[*code]);
  auto text = read_bytes(in);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// ---- content, link ---------------------------------------------------------

void write_content(std::string& out, const Content& content) {
  out.push_back(static_cast<char>(content.kind().value()));
  if (const auto* f = content.file_if()) {
    out.append(reinterpret_cast<const char*>(f->manifest.bytes.data()), Hash::kSize);
    write_varint(out, f->size);
  } else if (const auto* s = content.symlink_if()) {
    write_bytes(out, s->target);
  }
}

std::optional<Content> read_content(std::string_view& in) {
  auto tag = read_byte(in);
  if (!tag) return std::nullopt;
  switch (*tag) {
    case ObjectKind::kFile: {
      Hash manifest;
      if (!read_fixed(in, manifest.bytes)) return std::nullopt;
      auto size = read_varint(in);
      if (!size) return std::nullopt;
      return Content::file(manifest, *size);
    }
    case ObjectKind::kDir:
      return Content::dir();
    case ObjectKind::kSymlink: {
      auto target = read_bytes(in);
      if (!target) return std::nullopt;
      return Content::symlink(std::move(*target));
    }
    default:
      return std::nullopt;
  }
}

void write_link(std::string& out, const Link& link) {
  out.append(reinterpret_cast<const char*>(link.parent.bytes.data()), Id::kSize);
  write_bytes(out, link.name.bytes());
}

std::optional<Link> read_link(std::string_view& in) {
  Id parent;
  if (!read_fixed(in, parent.bytes)) return std::nullopt;
  auto bytes = read_bytes(in);
  if (!bytes) return std::nullopt;
  auto name = Name::make(std::move(*bytes));
  if (!name) return std::nullopt;
  return Link{parent, std::move(*name)};
}

// ---- metadata ----------------------------------------------------------------

void write_metadata(std::string& out, const Metadata& m) {
  uint8_t flags = 0;
  if (m.owner) {
    flags |= kFlagOwner;
    if (m.owner->user) flags |= kFlagUser;
    if (m.owner->group) flags |= kFlagGroup;
  }
  if (m.btime) flags |= kFlagBtime;
  if (m.time_precision_ns != 1) flags |= kFlagPrecision;
  if (!m.records.empty()) flags |= kFlagRecords;
  if (!m.streams.empty()) flags |= kFlagStreams;
  if (!m.extra.empty()) flags |= kFlagExtra;

  out.push_back(static_cast<char>(flags));
  write_varint(out, m.mode);
  if (m.owner) {
    write_varint(out, m.owner->uid);
    write_varint(out, m.owner->gid);
    if (m.owner->user) write_bytes(out, *m.owner->user);
    if (m.owner->group) write_bytes(out, *m.owner->group);
  }
  write_timestamp(out, m.mtime);
  if (m.btime) write_timestamp(out, *m.btime);
  if (flags & kFlagPrecision) write_varint(out, m.time_precision_ns);
  if (flags & kFlagRecords) {
    write_varint(out, m.records.size());
    for (const auto& [key, value] : m.records) {
      write_ns(out, key.first);
      write_bytes(out, key.second);
      write_bytes(out, value);
    }
  }
  if (flags & kFlagStreams) {
    write_varint(out, m.streams.size());
    for (const NamedStream& s : m.streams) {
      write_ns(out, s.ns);
      write_bytes(out, s.name);
      out.append(reinterpret_cast<const char*>(s.manifest.bytes.data()), Hash::kSize);
    }
  }
  if (flags & kFlagExtra) {
    std::string text;
    write_extra_json(text, m.extra);
    write_bytes(out, text);
  }
}

std::optional<Metadata> read_metadata(std::string_view& in) {
  auto flags = read_byte(in);
  if (!flags) return std::nullopt;
  Metadata m;
  auto mode = read_varint32(in);
  if (!mode) return std::nullopt;
  m.mode = *mode;

  if (*flags & kFlagOwner) {
    Owner owner;
    auto uid = read_varint32(in);
    if (!uid) return std::nullopt;
    auto gid = read_varint32(in);
    if (!gid) return std::nullopt;
    owner.uid = *uid;
    owner.gid = *gid;
    if (*flags & kFlagUser) {
      auto user = read_bytes(in);
      if (!user) return std::nullopt;
      owner.user = std::move(*user);
    }
    if (*flags & kFlagGroup) {
      auto group = read_bytes(in);
      if (!group) return std::nullopt;
      owner.group = std::move(*group);
    }
    m.owner = std::move(owner);
  } else if (*flags & (kFlagUser | kFlagGroup)) {
    return std::nullopt;
  }

  auto mtime = read_timestamp(in);
  if (!mtime) return std::nullopt;
  m.mtime = *mtime;
  if (*flags & kFlagBtime) {
    auto btime = read_timestamp(in);
    if (!btime) return std::nullopt;
    m.btime = *btime;
  }
  m.time_precision_ns = 1;
  if (*flags & kFlagPrecision) {
    auto precision = read_varint32(in);
    if (!precision) return std::nullopt;
    m.time_precision_ns = *precision;
  }

  if (*flags & kFlagRecords) {
    auto count = read_varint(in);
    if (!count || *count > in.size() / kMinRecordLen) return std::nullopt;
    for (uint64_t i = 0; i < *count; ++i) {
      auto ns = read_ns(in);
      if (!ns) return std::nullopt;
      auto name = read_bytes(in);
      if (!name) return std::nullopt;
      auto value = read_bytes(in);
      if (!value) return std::nullopt;
      m.records.insert_or_assign({std::move(*ns), std::move(*name)}, std::move(*value));
    }
  }

  if (*flags & kFlagStreams) {
    auto count = read_varint(in);
    if (!count || *count > in.size() / kMinStreamLen) return std::nullopt;
    m.streams.reserve(static_cast<size_t>(*count));
    for (uint64_t i = 0; i < *count; ++i) {
      NamedStream s;
      auto ns = read_ns(in);
      if (!ns) return std::nullopt;
      auto name = read_bytes(in);
      if (!name) return std::nullopt;
      if (!read_fixed(in, s.manifest.bytes)) return std::nullopt;
      s.ns = std::move(*ns);
      s.name = std::move(*name);
      m.streams.push_back(std::move(s));
    }
  }

  if (*flags & kFlagExtra) {
    auto text = read_bytes(in);
    if (!text) return std::nullopt;
    auto extra = read_extra_json(*text);
    if (!extra) return std::nullopt;
    for (const auto& [key, value] : *extra) {
      if (Metadata::is_known_key(key)) return std::nullopt;
    }
    m.extra = std::move(*extra);
  }
  return m;
}

}  // namespace tolvo::protocol
