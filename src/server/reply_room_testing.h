// The server's reply room set to a bound of a test's choosing for one scope,
// and put back as it was at the scope's end.
#ifndef TOLVO_SERVER_REPLY_ROOM_TESTING_H_
#define TOLVO_SERVER_REPLY_ROOM_TESTING_H_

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

}  // namespace tolvo::server::testing

#endif  // TOLVO_SERVER_REPLY_ROOM_TESTING_H_
