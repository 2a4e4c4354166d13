// What a file download says about itself: the one byte range it serves, its
// type guessed from the name, its disposition, its entity tag and the
// headers that keep a user's file from acting as a page of this server.
//
// Files are served from the server's own origin, so an uploaded HTML or SVG
// file shown inline could run script as the signed-in user: every content
// reply carries a sandboxing content-security-policy and nosniff. Only PDF
// goes without the policy, because browsers' PDF viewers do not run inside
// a sandbox.
#ifndef TOLVO_WEB_CONTENT_HEADERS_H_
#define TOLVO_WEB_CONTENT_HEADERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "server/http.h"

namespace tolvo::web {

// The byte range a request asks for, read against the file's size.
struct RangeRequest {
  enum class Kind { kIgnored, kSatisfiable, kUnsatisfiable };
  Kind kind = Kind::kIgnored;
  uint64_t start = 0;  // kSatisfiable: the first byte
  uint64_t end = 0;    // kSatisfiable: one past the last byte, at most size

  static RangeRequest ignored() { return {}; }
  static RangeRequest unsatisfiable() { return {Kind::kUnsatisfiable, 0, 0}; }
  static RangeRequest satisfiable(uint64_t start, uint64_t end) {
    return {Kind::kSatisfiable, start, end};
  }
  bool operator==(const RangeRequest&) const = default;
};

// Reads the first `range` header. Only one range of the form
// "bytes=first-last", "bytes=first-" or "bytes=-suffix" is honoured
// (white space around the whole and around each number allowed, a number
// may carry one leading '+'); anything else, a control byte, several
// ranges, and any range on an empty file are ignored. A range that starts at
// or past the end, or a suffix of 0, is unsatisfiable; one that runs past
// the end is cut there.
RangeRequest parse_range(const std::vector<server::Header>& headers, uint64_t size);

// False when the request carries `if-range` and its first one is not exactly
// etag: the file changed since the client's first part, so gluing a range of
// this revision onto it would corrupt the download; the whole file is sent.
bool if_range_holds(const std::vector<server::Header>& headers, std::string_view etag);

// The content type by the name's extension (after the last '.', ASCII
// letters compared without case); "application/octet-stream" when unknown.
std::string_view mime_for_name(std::string_view name);

// `{kind}; filename="{fallback}"; filename*=UTF-8''{encoded}`. The fallback
// keeps the space and '!'..'~' except '"' and '\', and has one '_' for each
// other character, so the header never carries CR, LF or a quote; the
// encoded form keeps A-Z a-z 0-9 - . _ ~ and writes every other byte %XX.
std::string content_disposition(std::string_view kind, std::string_view name);

// The revision's Id as 32 lower-case hex digits inside double quotes.
std::string etag_for(const protocol::Id& revision);

// The headers of a 200 (partial false) or 206 reply serving [start, end)
// of a file of size bytes, in the order they are sent. content-length is
// left to the response's own length.
std::vector<server::Header> content_reply_headers(std::string_view name, bool attachment,
                                                  const protocol::Id& revision, uint64_t start,
                                                  uint64_t end, uint64_t size, bool partial);

// The headers of a ZIP archive reply for the archive's file name.
std::vector<server::Header> zip_reply_headers(std::string_view file_name);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_CONTENT_HEADERS_H_
