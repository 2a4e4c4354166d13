// The binary pieces of which the store builds its revision bodies and journal
// rows: numbers, byte strings, timestamps, ns texts, contents, metadata and
// links. Only Id (16 bytes) and Hash (32 bytes) have a fixed width; every
// other number is one LEB128 form.
//
// Writers append to a buffer and never fail. Readers consume from the front
// of the remaining input and either return the value, leaving the input
// shortened by what they took, or fail without detail (the caller words the
// error and discards the whole value it was reading; the input is then left
// at an unspecified point). A reader never looks past what it needs.
//
// Readers are built for untrusted bytes: a length is compared with what
// remains before anything is taken, and a count is bounded by what remains
// before anything is reserved, so resource use is bounded by the input.
#ifndef TOLVO_PROTOCOL_CODEC_H_
#define TOLVO_PROTOCOL_CODEC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/id.h"
#include "protocol/record.h"

namespace tolvo::protocol {

// The one-byte codes of the well-known ns texts; kOther is followed by the
// text itself.
enum class NsCode : uint8_t {
  kOther = 0,
  kLinuxXattr = 1,         // "linux.xattr"
  kMacosXattr = 2,         // "macos.xattr"
  kMacosFinderInfo = 3,    // "macos.finder_info"
  kMacosResourceFork = 4,  // "macos.resource_fork"
  kWindowsAcl = 5,         // "windows.acl"
  kWindowsAttributes = 6,  // "windows.attributes"
  kWindowsAds = 7,         // "windows.ads"
};

// Zigzag: 0, -1, 1, -2 ... become 0, 1, 2, 3 ...
uint64_t zigzag_encode(int64_t s);
int64_t zigzag_decode(uint64_t n);

// Writers.

// LEB128, shortest form: 0 is 00, 300 is AC 02, 2^64-1 is FF x9 01.
void write_varint(std::string& out, uint64_t n);
// The length as a number, then the bytes.
void write_bytes(std::string& out, std::string_view bytes);
// sec zigzagged, then nsec.
void write_timestamp(std::string& out, const Timestamp& t);
// The code byte of a well-known text (compared bytewise), else 00 and the
// text as bytes.
void write_ns(std::string& out, std::string_view ns);
// The ObjectKind number as tag (0 file, 1 dir, 2 symlink), then the fields.
void write_content(std::string& out, const Content& content);
// The canonical form: a flags byte, then only the parts that are present and
// not at their default. extra goes as the compact JSON text of one object.
// m.extra must hold no known key (every reader guarantees it).
void write_metadata(std::string& out, const Metadata& m);
// The parent's 16 bytes, then the name as bytes.
void write_link(std::string& out, const Link& link);

// Readers.

// At most ten bytes, the tenth 00 or 01; longer-than-needed forms (80 00)
// are accepted.
std::optional<uint64_t> read_varint(std::string_view& in);
// A number that must be below 2^32.
std::optional<uint32_t> read_varint32(std::string_view& in);
// A length, then that many bytes; fails when fewer remain.
std::optional<std::string> read_bytes(std::string_view& in);
// nsec may be 10^9 or more.
std::optional<Timestamp> read_timestamp(std::string_view& in);
// Codes 1 to 7 give their texts; code 0 takes bytes that must be UTF-8 (the
// empty text and the well-known texts included); other codes fail.
std::optional<std::string> read_ns(std::string_view& in);
std::optional<Content> read_content(std::string_view& in);
// Accepts more than write_metadata writes (non-minimal numbers, flags for
// empty parts, a precision of 1, well-known texts after code 0, records in
// any order or repeated, the later value winning); writing the result gives
// the canonical form. A user or group flag without the owner flag fails, and
// so does an extra that holds a known key: no writer produces one, and
// passing it on would make the JSON writer emit that key twice.
std::optional<Metadata> read_metadata(std::string_view& in);
// The name must pass the name rule.
std::optional<Link> read_link(std::string_view& in);

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_CODEC_H_
