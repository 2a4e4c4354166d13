// A request body read through the spool (spool.h): past a small buffer in
// memory its bytes go into a spool file as they arrive, so that a body whose
// client is slow, or stops, holds neither body room nor more than one read's
// buffer, however much it declared; once it is whole it takes its room in
// the body room (waiting there, holding only its file) and is read into
// memory for its route.
//
// The file is taken for the most the body may hold (its declared length,
// or for a chunked one the route's limit) against the request's party
// (party.h), before anything past the first bytes is read: a body the
// spool has no room for is refused (BodyRejection::kDiskFull, 507 "the
// server's disk is full", as a full disk is refused) without reading on,
// and a body taken never fails for the spool's bound. A spool that fails
// it for another cause (a file it cannot create, a write the disk refuses)
// hands the bytes read so far back to be read on in memory as a body
// without a spool is.
#ifndef TOLVO_SERVER_SPOOLED_BODY_H_
#define TOLVO_SERVER_SPOOLED_BODY_H_

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "server/http.h"

namespace tolvo::server {

// Bodies up to this length stay in memory, a file costing more than they
// do; each takes its room in the body room before its buffer (body_room.h).
inline constexpr size_t kHeldInMemory = 64 * 1024;

// What reading a body through the spool came to: the body whole in memory
// with its room, or (whole empty) the bytes read so far, to be read on in
// memory.
struct SpooledBody {
  std::optional<HeldBody> whole;
  std::string partial;
};

// Reads req's body through spool, first being the bytes already read from
// it. Rejections: the body's own (Request::read_body), kDiskFull, and
// kFailed when the spooled bytes cannot be read back.
Task<std::expected<SpooledBody, BodyRejection>> read_spooled(Request& req, Spool& spool, std::string first);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_SPOOLED_BODY_H_
