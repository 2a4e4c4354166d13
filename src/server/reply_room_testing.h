// The server's reply room set to a bound of a test's choosing for one scope,
// and put back as it was at the scope's end; the same for its stall window.
#ifndef TOLVO_SERVER_REPLY_ROOM_TESTING_H_
#define TOLVO_SERVER_REPLY_ROOM_TESTING_H_

#include <chrono>
#include <cstdint>

#include "server/reply_room.h"

namespace tolvo::server::testing {

// The smallest bound that leaves usable bytes besides its kept part
// (ReplyRoom::kKeptPart): for a test that fills the room to the byte with
// parties that do not hold little.
inline uint64_t with_kept_part(uint64_t usable) {
  uint64_t bound = usable + usable / (ReplyRoom::kKeptPart - 1);
  while (bound - bound / ReplyRoom::kKeptPart < usable) ++bound;
  return bound;
}

class ReplyRoomLimit {
 public:
  explicit ReplyRoomLimit(uint64_t limit) : before_(reply_room().limit()) { reply_room().set_limit(limit); }
  ~ReplyRoomLimit() { reply_room().set_limit(before_); }
  ReplyRoomLimit(const ReplyRoomLimit&) = delete;
  ReplyRoomLimit& operator=(const ReplyRoomLimit&) = delete;

 private:
  uint64_t before_;
};

// The window over which a stalled reader's progress is judged (ReplyRoom's
// stall window; zero: every stalled reader counts as stopped), set for one
// scope.
class StallWindow {
 public:
  explicit StallWindow(std::chrono::steady_clock::duration window) : before_(reply_room().stall_window()) {
    reply_room().set_stall_window(window);
  }
  ~StallWindow() { reply_room().set_stall_window(before_); }
  StallWindow(const StallWindow&) = delete;
  StallWindow& operator=(const StallWindow&) = delete;

 private:
  std::chrono::steady_clock::duration before_;
};

}  // namespace tolvo::server::testing

#endif  // TOLVO_SERVER_REPLY_ROOM_TESTING_H_
