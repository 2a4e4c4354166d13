// Reading request bodies and query strings into records, and the refusals a
// client gets when they do not fit.
//
// Free of any HTTP library: callers pass header values, body bytes and the
// route's limit. Checks come in a fixed order and the first that fails
// decides: the query string (400), the content type (415, before any body
// byte is read), the body's size and transfer (413, 400), then the JSON in
// reading order (400 for grammar, 422 for shape).
#ifndef TOLVO_PROTOCOL_REQUEST_H_
#define TOLVO_PROTOCOL_REQUEST_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/json_record.h"

namespace tolvo::protocol {

// Body limits of the routes. Routes for which the router sets none take the
// default.
inline constexpr uint64_t kDefaultBodyLimit = 2'097'152;    // 2 MiB
inline constexpr uint64_t kWebViewBodyLimit = 67'108'864;   // 64 MiB
inline constexpr uint64_t kSyncBodyLimit = 134'217'728;     // 128 MiB

class RequestRejection {
 public:
  enum class Kind : uint8_t {
    kNotJsonContentType,  // 415
    kBodyTooLarge,        // 413
    kBodyUnreadable,      // 400
    kMalformedJson,       // 400
    kJsonShape,           // 422
    kQueryInvalid,        // 400
  };

  struct Response {
    int status;
    std::string content_type;  // "text/plain; charset=utf-8"
    std::string body;
  };

  static RequestRejection not_json_content_type() { return {Kind::kNotJsonContentType, ""}; }
  static RequestRejection body_too_large() { return {Kind::kBodyTooLarge, ""}; }
  // transport: the transport's own description of the failed transfer.
  static RequestRejection body_unreadable(std::string transport) {
    return {Kind::kBodyUnreadable, std::move(transport)};
  }
  // kMalformedJson for a grammar fault, kJsonShape otherwise.
  static RequestRejection from_json_error(const JsonError& e);
  static RequestRejection query_invalid(std::string description) {
    return {Kind::kQueryInvalid, std::move(description)};
  }

  Kind kind() const { return kind_; }
  // The part after the kind's fixed prefix (empty for the first two kinds).
  const std::string& description() const { return description_; }
  int status() const;
  // The reply body: the kind's text with the description appended.
  std::string text() const;
  Response into_response() const;

 private:
  RequestRejection(Kind kind, std::string description)
      : kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  std::string description_;
};

// Whether a Content-Type value declares JSON: application/json or a subtype
// with the suffix +json, any parameters, ASCII case ignored.
bool is_json_content_type_value(std::string_view value);

// Headers as (name, value) pairs in request order; the first Content-Type
// (name compared without regard to ASCII case) decides. None: not JSON.
using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;
bool is_json_content_type(const HeaderList& headers);

// Reads a record from a whole body: whitespace, the record (read by read,
// with an empty path and the nesting count at zero), whitespace, nothing
// else.
std::expected<void, RequestRejection> from_json_body(std::string_view body, ElementFn read);

// The whole JSON body step for a record type T with
//   static std::expected<T, RequestRejection> T::from_json_body(std::string_view).
// read_body is called only once the content type passed; it fills the body
// within limit or refuses (body_too_large / body_unreadable).
template <typename T, typename ReadBody>
std::expected<T, RequestRejection> read_json_body(const HeaderList& headers, ReadBody&& read_body,
                                                  uint64_t limit) {
  if (!is_json_content_type(headers)) {
    return std::unexpected(RequestRejection::not_json_content_type());
  }
  std::expected<std::string_view, RequestRejection> body = read_body(limit);
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->size() > limit) return std::unexpected(RequestRejection::body_too_large());
  return T::from_json_body(*body);
}

// The same for a body already buffered whole.
template <typename T>
std::expected<T, RequestRejection> read_json_body(const HeaderList& headers,
                                                  std::string_view body, uint64_t limit) {
  return read_json_body<T>(
      headers,
      [&](uint64_t) -> std::expected<std::string_view, RequestRejection> { return body; },
      limit);
}

// ---- Query strings ----

// "+" becomes a space, then "%" and two hex digits the byte they give (a
// stray "%" stays), then invalid UTF-8 becomes U+FFFD.
std::string decode_query_component(std::string_view text);

// Unsigned decimal: ASCII digits with an optional single leading "+".
std::expected<uint64_t, std::string> parse_query_unsigned(std::string_view text, uint64_t max);
// Exactly "true" or "false".
std::expected<bool, std::string> parse_query_bool(std::string_view text);

// The frame of a query record: pieces split at "&" (empty ones skipped), key
// and value at the first "=", both decoded; unknown keys ignored; a known key
// twice: "duplicate field `k`"; set(field, value) converts a value and
// returns its message on failure (reported as "key: message"); afterwards
// the first required key not seen: "missing field `k`".
std::expected<void, RequestRejection> read_query_fields(
    std::string_view query, const FieldTable& table,
    FunctionRef<std::optional<std::string>(size_t, std::string_view)> set);

template <typename T>
std::expected<T, RequestRejection> read_query(std::string_view query) {
  return T::from_query(query);
}

// GET .../changes
struct ChangesQuery {
  uint64_t after = 0;
  std::optional<uint32_t> limit;
  uint64_t wait = 0;  // seconds
  bool ops = true;

  static std::optional<size_t> field_of(std::string_view key);
  static std::expected<ChangesQuery, RequestRejection> from_query(std::string_view query);
};

// GET .../shares
struct SharesQuery {
  std::optional<std::string> object;

  static std::optional<size_t> field_of(std::string_view key);
  static std::expected<SharesQuery, RequestRejection> from_query(std::string_view query);
};

// PUT .../uploads/{upload}
struct PartQuery {
  uint64_t offset = 0;  // required

  static std::optional<size_t> field_of(std::string_view key);
  static std::expected<PartQuery, RequestRejection> from_query(std::string_view query);
};

// GET .../content/{object}
struct ContentQuery {
  std::optional<std::string> revision;
  std::optional<std::string> download;

  static std::optional<size_t> field_of(std::string_view key);
  static std::expected<ContentQuery, RequestRejection> from_query(std::string_view query);
};

// GET .../deleted
struct DeletedQuery {
  std::optional<uint32_t> days;

  static std::optional<size_t> field_of(std::string_view key);
  static std::expected<DeletedQuery, RequestRejection> from_query(std::string_view query);
};

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_REQUEST_H_
