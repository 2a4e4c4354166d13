// A request body read through the spool (spool.h): past a small buffer in
// memory its bytes go into a spool file as they arrive, so that a body whose
// client is slow, or stops, holds neither body room nor more than one read's
// buffer, however much it declared; once it is whole it takes its room in
// the body room (waiting there, holding only its file) and is read into
// memory for its route.
//
// The file is taken against the request's party (party.h) for the body's
// declared length, before anything past the first bytes is read; a chunked
// body's reservation grows as its bytes arrive (spool.h). A body the spool
// has no room for, at its start or as it grows, is read on in memory as a
// body without a spool is, and so is one the disk fails midway (a file the
// spool cannot create, a write the disk refuses): never refused for the
// spool. Bytes already spooled take their room in the body room before
// they are read back into memory for that.
#ifndef TOLVO_SERVER_SPOOLED_BODY_H_
#define TOLVO_SERVER_SPOOLED_BODY_H_

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "server/http.h"

namespace tolvo::server {

// Bodies up to this length stay in memory, a file costing more than they
// do; each takes its room in the body room before its buffer (body_room.h).
inline constexpr size_t kHeldInMemory = 64 * 1024;

// What reading a body through the spool came to: the body whole in memory
// with its room, or (whole empty) the bytes read so far, to be read on in
// memory, and the room they hold (none for a few bytes read before the
// spool was asked).
struct SpooledBody {
  std::optional<HeldBody> whole;
  std::string partial;
  std::shared_ptr<BodyRoom::Hold> partial_room;
};

// Reads req's body through spool, first being the bytes already read from
// it. Rejections: the body's own (Request::read_body), and kFailed when
// the spooled bytes cannot be read back.
Task<std::expected<SpooledBody, BodyRejection>> read_spooled(Request& req, Spool& spool, std::string first);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_SPOOLED_BODY_H_
