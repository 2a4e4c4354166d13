/*
 * Builds what a file or ZIP download says about itself. parse_range and if_range_holds read the
 * request's first range and if-range headers, each found by a case-insensitive name.
 * content_reply_headers assembles the type from mime_for_name, the disposition from
 * content_disposition and the tag from etag_for, together with caching and sandboxing headers. The
 * caller decides from the RangeRequest kind and from if_range_holds whether to answer 206, 416 or
 * with the whole file; content_reply_headers writes a content-range only when told the reply is
 * partial.
 */
#include "web/content_headers.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "protocol/utf8.h"

namespace tolvo::web {

using server::Header;

namespace {

// Only space and tab count as white space; CR and LF never reach here because parse_range rejects
// control bytes first.
bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An optional single '+' then decimal digits only, within 64 bits.
std::optional<uint64_t> read_number(std::string_view s) {
  // The '+' is dropped at most once; a second one then fails as a non-digit, so "++5" is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // An empty text, or a lone '+', is no number.
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Refuses before n * 10 + digit could pass UINT64_MAX: with n = 1844674407370955161, digit 5
    // gives exactly UINT64_MAX and is kept, while digit 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Returns the first header whose name matches; later headers of the same name are never looked at.
const std::string* first_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (server::iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace

RangeRequest parse_range(const std::vector<Header>& headers, uint64_t size) {
  const std::string* value = first_header(headers, "range");
  if (value == nullptr) return RangeRequest::ignored();
  // Any byte outside printable ASCII other than tab, whether CR, LF, DEL or a UTF-8 byte, makes
  // the whole header ignored, before any trimming.
  for (unsigned char c : *value) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return RangeRequest::ignored();
  }
  std::string_view text = trim(*value);
  constexpr std::string_view kPrefix = "bytes=";
  // The unit is case-sensitive and the '=' must follow it directly, so "Bytes=0-1" and "bytes =
  // 0-1" are ignored.
  if (!text.starts_with(kPrefix)) return RangeRequest::ignored();
  const std::string_view spec = text.substr(kPrefix.size());
  // A comma anywhere means several ranges. An empty file honours no range at all, so a range on it
  // is ignored rather than unsatisfiable.
  if (spec.find(',') != std::string_view::npos || size == 0) return RangeRequest::ignored();
  const size_t dash = spec.find('-');
  // Only the first '-' splits: in "1--3" the last part is "-3", which read_number refuses.
  if (dash == std::string_view::npos) return RangeRequest::ignored();
  const std::string_view first = trim(spec.substr(0, dash));
  const std::string_view last = trim(spec.substr(dash + 1));

  if (!first.empty()) {
    const auto start = read_number(first);
    if (!start) return RangeRequest::ignored();
    uint64_t end = size;
    if (!last.empty()) {
      const auto last_byte = read_number(last);
      // A last byte before the first, as in "bytes=5-2", is ignored rather than unsatisfiable.
      if (!last_byte || *last_byte < *start) return RangeRequest::ignored();
      // last_byte + 1 is the exclusive end. UINT64_MAX is kept as it is so that it cannot wrap to
      // 0, and size then caps it: "bytes=0-18446744073709551615" on 10 bytes gives 0..10.
      const uint64_t past = *last_byte == UINT64_MAX ? UINT64_MAX : *last_byte + 1;
      end = std::min(past, size);
    }
    // Checked only after the end is read, so "bytes=10-20" on 10 bytes is 416, while a malformed
    // last number is still ignored.
    if (*start >= size) return RangeRequest::unsatisfiable();
    return RangeRequest::satisfiable(*start, end);
  }
  // With no first number the range is a suffix; "bytes=-" leaves an empty last part, which
  // read_number refuses.
  const auto suffix = read_number(last);
  if (!suffix) return RangeRequest::ignored();
  if (*suffix == 0) return RangeRequest::unsatisfiable();
  // The last suffix bytes of the file: "-3" on 10 gives 7..10, and a suffix longer than the file
  // starts at 0.
  return RangeRequest::satisfiable(*suffix > size ? 0 : size - *suffix, size);
}

bool if_range_holds(const std::vector<Header>& headers, std::string_view etag) {
  const std::string* value = first_header(headers, "if-range");
  // An absent if-range keeps the range; otherwise only a byte-for-byte equal value does, so a weak
  // tag, a date or an upper-case tag sends the whole file.
  return value == nullptr || *value == etag;
}

std::string_view mime_for_name(std::string_view name) {
  static constexpr std::string_view kOctet = "application/octet-stream";
  const size_t dot = name.rfind('.');
  // No dot, or a dot at the very end, means no extension. A leading dot still counts, so ".txt" is
  // text while ".bashrc" is unknown.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kOctet;
  const std::string_view raw = name.substr(dot + 1);
  // No listed extension is longer than 8 letters.
  if (raw.size() > 8) return kOctet;
  // Only ASCII letters are lowered; any other byte stays as it is and matches no listed extension.
  std::string ext(raw);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Type {
    std::string_view mime;
    std::initializer_list<std::string_view> extensions;
  };
  // Scanned in order, and the first type listing the extension wins; only the part after the last
  // dot is looked up, so "archive.TAR.GZ" is gzip.
  static const std::array<Type, 26> kTypes = {{
      {"text/plain; charset=utf-8",
       {"c",   "h",   "r",   "cc",  "go",  "js",  "kt",   "md",   "pl",   "py",    "rb",
        "rs",  "sh",  "ts",  "cfg", "cpp", "css", "csv",  "hpp",  "ini",  "jsx",   "log",
        "lua", "mjs", "php", "sql", "srt", "tex", "tsv",  "tsx",  "txt",  "vtt",   "xml",
        "yml", "zsh", "bash", "conf", "diff", "java", "toml", "yaml", "patch", "swift",
        "markdown"}},
      {"text/html; charset=utf-8", {"htm", "html"}},
      {"application/json", {"json"}},
      {"application/pdf", {"pdf"}},
      {"application/zip", {"zip"}},
      {"application/gzip", {"gz", "tgz"}},
      {"image/png", {"png"}},
      {"image/jpeg", {"jpg", "jpeg"}},
      {"image/gif", {"gif"}},
      {"image/webp", {"webp"}},
      {"image/avif", {"avif"}},
      {"image/heic", {"heic"}},
      {"image/bmp", {"bmp"}},
      {"image/svg+xml", {"svg"}},
      {"image/x-icon", {"ico"}},
      {"audio/mpeg", {"mp3"}},
      {"audio/mp4", {"m4a"}},
      {"audio/aac", {"aac"}},
      {"audio/wav", {"wav"}},
      {"audio/ogg", {"ogg", "oga"}},
      {"audio/opus", {"opus"}},
      {"audio/flac", {"flac"}},
      {"video/mp4", {"mp4", "m4v"}},
      {"video/webm", {"webm"}},
      {"video/quicktime", {"mov"}},
      {"video/x-matroska", {"mkv"}},
  }};
  for (const Type& t : kTypes) {
    for (std::string_view e : t.extensions) {
      if (e == ext) return t.mime;
    }
  }
  return kOctet;
}

std::string content_disposition(std::string_view kind, std::string_view name) {
  std::string fallback;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      // Printable ASCII stays, except '"' and '\', which would end or escape the quoted filename.
      const bool keep = c == ' ' || (c >= '!' && c <= '~' && c != '"' && c != '\\');
      fallback.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One '_' per character, whatever its length; a stray byte counts as one.
    const auto ch = protocol::next_utf8_char(name.substr(i));
    // One '_' for each character, so "é" gives one; bytes that next_utf8_char does not take as a
    // character move on one at a time, so "x\xff\x80y" gives "x__y".
    fallback.push_back('_');
    i += ch ? ch->len : 1;
  }
  std::string encoded;
  // Works byte by byte, so "é" becomes %C3%A9 and a space becomes %20.
  for (unsigned char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      encoded.push_back(static_cast<char>(c));
    } else {
      // Upper-case hex digits, two for every byte.
      encoded += fmt::format("%{:02X}", c);
    }
  }
  // kind goes in as given; callers pass "inline" or "attachment".
  return fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", kind, fallback, encoded);
}

std::string etag_for(const protocol::Id& revision) {
  // Appended piece by piece: g++ 12 at -O3 takes the concatenation of a
  // literal and a temporary for overlapping copies (-Wrestrict).
  std::string tag = "\"";
  tag += revision.fmt();
  tag += '"';
  return tag;
}

std::vector<Header> content_reply_headers(std::string_view name, bool attachment,
                                          const protocol::Id& revision, uint64_t start,
                                          uint64_t end, uint64_t size, bool partial) {
  // Computed once, both for content-type and for the PDF exception below.
  const std::string_view mime = mime_for_name(name);
  std::vector<Header> h;
  h.push_back({"content-type", std::string(mime)});
  h.push_back({"accept-ranges", "bytes"});
  h.push_back({"content-disposition", content_disposition(attachment ? "attachment" : "inline", name)});
  h.push_back({"x-content-type-options", "nosniff"});
  h.push_back({"x-frame-options", "SAMEORIGIN"});
  h.push_back({"cache-control", "private, no-cache"});
  h.push_back({"etag", etag_for(revision)});
  // Compared against the exact string that mime_for_name returns for pdf, so only a name ending in
  // .pdf, of any case, goes without the policy.
  if (mime != "application/pdf") {
    h.push_back({"content-security-policy",
                 "sandbox; default-src 'none'; img-src 'self' data: blob:; media-src 'self' "
                 "blob:; style-src 'unsafe-inline'; frame-ancestors 'self'"});
  }
  if (partial) {
    // end is exclusive, while content-range names the last byte, hence end - 1: [3, 7) of 10 gives
    // "bytes 3-6/10". With partial false, start and end are never read.
    h.push_back({"content-range", fmt::format("bytes {}-{}/{}", start, end - 1, size)});
  }
  return h;
}

std::vector<Header> zip_reply_headers(std::string_view file_name) {
  // Unlike a content reply there is no etag, no accept-ranges and no policy, and no-store keeps
  // the archive out of caches.
  return {
      {"content-type", "application/zip"},
      {"content-disposition", content_disposition("attachment", file_name)},
      {"x-content-type-options", "nosniff"},
      {"cache-control", "no-store"},
  };
}

}  // namespace tolvo::web
