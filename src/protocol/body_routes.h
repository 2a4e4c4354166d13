// The JSON body routes of both APIs: which record each reads and the body
// limit its router gives it, so that a router can mount from one table.
// {view} stands for each of /v1/ns/{ns}, /v1/shared/{share} and
// /v1/links/{link}.
#ifndef TOLVO_PROTOCOL_BODY_ROUTES_H_
#define TOLVO_PROTOCOL_BODY_ROUTES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/json_record.h"
#include "protocol/request.h"

namespace tolvo::protocol {

struct BodyRoute {
  std::string_view record;  // "MoveRequest"
  std::string_view method;  // "POST"
  std::string_view route;   // "{view}/move"
  uint64_t limit;           // bytes
  // The record's key table, in order.
  const FieldTable& (*fields)();
  // Reads a whole body as the record (its from_json_body): the refusal, or
  // none when it reads.
  std::optional<RequestRejection> (*check)(std::string_view body);
};

// One entry per route; HashList has two.
std::span<const BodyRoute> body_routes();

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_BODY_ROUTES_H_
