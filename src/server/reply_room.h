// ReplyRoom: one server-wide bound on the memory that large replies hold
// while slow readers take them.
//
// A reply that will hold a lot of memory until its reader has taken it (a
// large body, a download's list of chunks) first takes its size in room,
// before it is built where its size can be counted first (a reply built
// after it waited holds nothing while it waits; see Response::room);
// past the bound it waits, without failing, until earlier replies have
// ended and given theirs back. Waiters are served in the order they came. A
// reply larger than the whole bound takes all of it, alone. Small replies
// take no room and never wait.
//
// A reply read from the store takes room for an upper bound of its size
// known before its rows are decoded (try_hold), and once it is built gives
// back what its body did not use (fit): a reply waiting for room has read
// nothing, and what is decoded at once stays within the bound.
//
// A streamed reply whose reader stopped taking its bytes holds the room of
// the one block its write waits on (body_stream.h). While that write
// waits, the reply is listed as stalled (stalled()), with the time its
// block was handed to the write. When the waiters' room cannot be had,
// the stalled replies whose blocks were handed out longest ago, and at
// least stall_floor() ago, are cut (their connections closed, as the
// write timeout does), oldest first, until what they hold covers what the
// waiters lack; a new reader is then served in a turn of the event loop
// instead of after the write timeout. The age that counts is the block's,
// not the time since the reader last took a byte: a reader that takes a
// byte now and then keeps its block as long as one that takes none, and
// only a reader that takes a block's worth of bytes ages less than its
// block's. Many connections of one client are so many blocks, each aging
// as its own: the room they hold goes back oldest first, whatever their
// number.
//
// Thread-safe.
#ifndef TOLVO_SERVER_REPLY_ROOM_H_
#define TOLVO_SERVER_REPLY_ROOM_H_

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "server/http.h"

namespace tolvo::server {

class Waker;

class ReplyRoom {
 public:
  // Replies below this size take no room.
  static constexpr uint64_t kLargeReply = uint64_t{1} << 20;

  explicit ReplyRoom(uint64_t limit) : limit_(limit) {}
  ReplyRoom(const ReplyRoom&) = delete;
  ReplyRoom& operator=(const ReplyRoom&) = delete;

  // Room held; given back when the last copy of its pointer goes.
  class Grant {
   public:
    Grant(ReplyRoom* room, uint64_t bytes) : room_(room), bytes_(bytes) {}
    ~Grant();
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    // The room held: the reply's size, or the whole bound for a larger one.
    uint64_t bytes() const { return bytes_; }
    // Gives back what is held beyond bytes; holding less than bytes, keeps
    // what it holds. Not to be called beside another use of this grant.
    void shrink(uint64_t bytes);

   private:
    friend class ReplyRoom;
    ReplyRoom* room_;
    uint64_t bytes_;  // changed only under the room's mutex
  };

  // Waits until bytes fit beside what other replies hold; nullptr at once
  // for a small reply. The room must outlive the grant.
  Task<std::shared_ptr<Grant>> acquire(uint64_t bytes);
  // As acquire, without waiting, from any thread: none when bytes do not
  // fit now or others wait before it (they keep their turn).
  std::optional<std::shared_ptr<Grant>> try_acquire(uint64_t bytes);
  // Whether a grant covers a reply of bytes (none covers only a small one).
  bool covers(const std::shared_ptr<Grant>& grant, uint64_t bytes) const;
  // Makes held cover a reply of at most bytes, without waiting: keeps it
  // when it does, else gives it back and takes bytes in its place. False,
  // holding nothing, when that does not fit now (or others wait); true at
  // once for a small reply, whatever held is.
  bool try_hold(std::shared_ptr<Grant>& held, uint64_t bytes);
  // Leaves held covering a body of length and no more: a small body keeps
  // no room. Requires covers(held, length).
  static void fit(std::shared_ptr<Grant>& held, uint64_t length);
  // The room to hold while a reply of at most bound is built from rows read
  // from the store: its JSON, and as much again for the rows it is written
  // from (decoded, or as the database hands them over), which are let go
  // only once it is written. Saturating.
  static uint64_t building(uint64_t bound);

  // Room for one block of a streamed body, whatever its size: a stream
  // takes it block by block, never for its whole body. The waiting form is
  // for a stream that holds no room; the other fails (nullptr) at once when
  // the block does not fit or others wait, so a stream that holds room
  // never waits for more.
  Task<std::shared_ptr<Grant>> acquire_block(uint64_t bytes);
  std::shared_ptr<Grant> try_acquire_block(uint64_t bytes);

  // A write of a streamed reply that waits on its reader while it holds
  // bytes of room, listed for as long as this lives.
  class Stall {
   public:
    ~Stall();
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;

   private:
    friend class ReplyRoom;
    struct Entry {
      uint64_t bytes;
      std::function<void()> cut;
      bool cut_asked = false;
    };
    using List = std::multimap<std::chrono::steady_clock::time_point, Entry>;
    Stall(ReplyRoom* room, List::iterator at) : room_(room), at_(at) {}
    ReplyRoom* room_;
    List::iterator at_;
  };
  // Lists a write that waits holding bytes of room for a block handed to it
  // at since. cut ends that reply; it is called at most once, under the
  // room's lock while the Stall lives, so it must only hand the cut to the
  // reply's own thread (post) and never call back into the room.
  std::unique_ptr<Stall> stalled(std::chrono::steady_clock::time_point since, uint64_t bytes,
                                 std::function<void()> cut);
  // How long a block must have been handed out before its reply may be cut
  // for waiters: a reader that takes its blocks in less is never cut for
  // room, however short it is.
  static constexpr std::chrono::steady_clock::duration kStallFloor = std::chrono::seconds(1);
  void set_stall_floor(std::chrono::steady_clock::duration floor);
  std::chrono::steady_clock::duration stall_floor() const;

  // Changes the bound; waiters that now fit go on.
  void set_limit(uint64_t limit);
  uint64_t limit() const;
  // For tests: room held, replies waiting for room, stalled replies listed
  // now and cut so far.
  uint64_t held() const;
  size_t waiting() const;
  size_t stalled_now() const;
  uint64_t stalls_cut() const;

 private:
  struct Waiter {
    uint64_t bytes;
    std::shared_ptr<Waker> waker;
    bool granted = false;
  };
  Task<std::shared_ptr<Grant>> wait_for(uint64_t bytes);
  void release(uint64_t bytes);
  void shrink(Grant& grant, uint64_t bytes);
  // Grants the waiters at the front that fit. Requires mu_.
  void grant_locked();
  // Cuts stalled replies, oldest first, until what they hold and what the
  // ones cut before still hold cover what the waiters lack. Requires mu_.
  void reclaim_locked();

  mutable std::mutex mu_;
  uint64_t limit_;
  uint64_t held_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  Stall::List stalls_;
  // Room held by stalled replies that were cut and have not ended yet.
  uint64_t cutting_ = 0;
  uint64_t cut_count_ = 0;
  std::chrono::steady_clock::duration floor_ = kStallFloor;
};

// The server's room; the HTTP engine sets its bound.
ReplyRoom& reply_room();

// Room taken by a blocking job that builds its reply, before the reply is
// built. While a JobRoom lives on a thread, for_reply(length) there gives
// the grant that covers a body of length (null for a small one: none is
// needed), taking it from the room, or none when the room is short: the job
// then builds no reply and gives up, and its caller waits for wanted()
// bytes of room (ReplyRoom::acquire) and runs the job again with that
// grant. Outside a JobRoom, for_reply takes no room (a null grant): the
// engine takes it as the reply is sent.
class JobRoom {
 public:
  explicit JobRoom(std::shared_ptr<ReplyRoom::Grant> held = nullptr);
  ~JobRoom();
  JobRoom(const JobRoom&) = delete;
  JobRoom& operator=(const JobRoom&) = delete;

  // The room a reply that gave up waits for; 0 when none gave up.
  uint64_t wanted() const { return wanted_; }

  static std::optional<std::shared_ptr<ReplyRoom::Grant>> for_reply(uint64_t length);
  // Holds room for building a reply of at most bound (ReplyRoom::building),
  // before it is read: false when the room is short (the job gives up, and
  // its next run holds that room). True outside a JobRoom.
  static bool reserve(uint64_t bound);
  // Holds bytes of room before a read that takes that much memory of its
  // own whatever it returns (store::Store::journal_row_bound): false when
  // the room is short, as reserve. A later reserve keeps it when it covers
  // the building too. True outside a JobRoom.
  static bool hold(uint64_t bytes);

 private:
  std::shared_ptr<ReplyRoom::Grant> held_;
  uint64_t wanted_ = 0;
  JobRoom* outer_;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_REPLY_ROOM_H_
