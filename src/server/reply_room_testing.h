// The server's reply room set to a bound of a test's choosing for one scope,
// and put back as it was at the scope's end; the same for its stall floor.
#ifndef TOLVO_SERVER_REPLY_ROOM_TESTING_H_
#define TOLVO_SERVER_REPLY_ROOM_TESTING_H_

#include <chrono>
#include <cstdint>

#include "server/reply_room.h"

namespace tolvo::server::testing {

class ReplyRoomLimit {
 public:
  explicit ReplyRoomLimit(uint64_t limit) : before_(reply_room().limit()) { reply_room().set_limit(limit); }
  ~ReplyRoomLimit() { reply_room().set_limit(before_); }
  ReplyRoomLimit(const ReplyRoomLimit&) = delete;
  ReplyRoomLimit& operator=(const ReplyRoomLimit&) = delete;

 private:
  uint64_t before_;
};

// The age past which a stalled reply may be cut for room (ReplyRoom's stall
// floor), set for one scope.
class StallFloor {
 public:
  explicit StallFloor(std::chrono::steady_clock::duration floor) : before_(reply_room().stall_floor()) {
    reply_room().set_stall_floor(floor);
  }
  ~StallFloor() { reply_room().set_stall_floor(before_); }
  StallFloor(const StallFloor&) = delete;
  StallFloor& operator=(const StallFloor&) = delete;

 private:
  std::chrono::steady_clock::duration before_;
};

}  // namespace tolvo::server::testing

#endif  // TOLVO_SERVER_REPLY_ROOM_TESTING_H_
