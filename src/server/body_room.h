// BodyRoom: one server-wide bound on the memory that request bodies hold
// while they are read and until they are let go, apart from the replies'
// room (reply_room.h).
//
// Every buffer a body is read whole into takes its size here before it is
// made, however small: the buffer grows in steps (Request::read_body
// doubles it from 256 KiB, or makes it once at its declared length when
// that is shorter), and each step takes the buffer's new size first. A
// large body thus holds at most about twice what its client has sent, and
// a client that declares 128 MiB and sends one byte holds one first step
// here and nothing of the replies' room. A small body holds its declared
// length from its first byte on, as its buffer does: thousands of clients
// that each trickle a small body wait here, holding no buffer, instead of
// each holding one.
//
// Past the bound a step waits, holding only what the body already holds;
// what it holds stays in use. Waiting steps are served party by party in
// turn (party.h: a user, or an address for a request that has none), each
// party's in the order they came, and a step is served as soon as it fits:
// a small one never waits behind a large one that does not fit, and the
// room given back after the first step that does not fit is kept for it
// until it does, so that it is not starved either. While other parties
// wait, a party that holds room takes no more than its share (the bound
// divided among the parties holding or wanting room, those with no user
// counted as one; and for one of those, their share divided among them).
// The work of a grant
// or a give-back does not grow with the number of parties or waiters
// (party_queues.h): thousands of addresses each trickling a sign-in are
// thousands of parties. Bodies of parties
// with no user (read before any credential is checked: a sign-in, a public
// link's) hold together at most kAnonymousShare of the bound. So that
// bodies that each hold a part and wait for more never wait for each other
// for good, the body that began first among those still being read may
// always grow, as long as everything else held is within the bound (and,
// for one without a user, what the others without one hold is within their
// share): the memory held stays within the bound plus one body, and the
// oldest body always goes on while its client sends.
//
// A body that can go on with the buffers it has (an upload part, written
// out as it arrives) never waits: it grows only when the room fits now,
// and keeps what it holds when it does not; its buffers below kFree take
// no room. It never goes first past the bound either, so it takes that
// turn from no body that waits.
//
// A hold is given back when its last pointer goes: a route keeps it while
// the body, or what was decoded from it, is in memory and no other room
// covers it.
//
// Thread-safe.
#ifndef TOLVO_SERVER_BODY_ROOM_H_
#define TOLVO_SERVER_BODY_ROOM_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/party_queues.h"

namespace tolvo::server {

class Waker;

class BodyRoom {
  struct Waiter;

 public:
  // A body that never waits (try_grow) takes room only for buffers of this
  // size or more: it makes its first, smaller ones whether or not the room
  // has them (an upload part's, which the connections bound), so counting
  // them would count only some.
  static constexpr uint64_t kFree = uint64_t{1} << 20;
  // The part of the bound that bodies of parties with no user may hold
  // together: one in this many.
  static constexpr uint64_t kAnonymousShare = 16;

  explicit BodyRoom(uint64_t limit) : limit_(limit) {}
  BodyRoom(const BodyRoom&) = delete;
  BodyRoom& operator=(const BodyRoom&) = delete;

  // The room one body holds. Made by start(); given back when the last
  // pointer to it goes. The room must outlive it.
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    uint64_t bytes() const;
    // Gives back what is held beyond bytes (what was decoded from the body
    // takes less than its text); holding less, keeps what it holds.
    void shrink(uint64_t bytes);
    // The body is read whole: it no longer goes first past the bound.
    void done_reading();

   private:
    friend class BodyRoom;
    Hold(BodyRoom* room, uint64_t order, std::string party, bool anonymous)
        : room_(room), order_(order), party_(std::move(party)), anonymous_(anonymous) {}
    BodyRoom* room_;
    const uint64_t order_;  // when the body began, among all bodies
    const std::string party_;
    const bool anonymous_;  // of a party with no user
    uint64_t bytes_ = 0;    // changed only under the room's mutex
    bool reading_ = true;   // likewise
    Waiter* waiting_ = nullptr;  // its step that waits; likewise
  };

  // A hold for a body of party (party.h) that begins to be read: of first
  // bytes when they fit now as grow would take them (a small body's whole
  // length, in the same pass under the room's lock), else of nothing.
  std::shared_ptr<Hold> start(std::string party = {}, uint64_t first = 0);
  // The same for a body that grows only through try_grow: it is never the
  // body that goes first past the bound.
  std::shared_ptr<Hold> start_never_waiting(std::string party = {});
  // Makes hold cover a buffer of bytes, waiting for room when it does not
  // fit (see above); at once when it already covers them.
  boost::asio::awaitable<void> grow(std::shared_ptr<Hold> hold, uint64_t bytes);
  // Makes hold cover a buffer of bytes when grow would without waiting,
  // passing no waiting body of its party: true then (and when it already
  // covers them, or bytes are below kFree); false otherwise, hold keeping
  // what it held.
  bool try_grow(Hold& hold, uint64_t bytes);
  // Makes hold cover a buffer of bytes, however small, when they fit now
  // and none of its party waits: whether it does.
  bool try_take(Hold& hold, uint64_t bytes);

  void set_limit(uint64_t limit);
  uint64_t limit() const;
  // For tests: room held, and bodies waiting for room; the parties' turns
  // offered so far, the room's work, which must not grow with the number
  // of parties.
  uint64_t held() const;
  size_t waiting() const;
  uint64_t turns() const;
  // For tests: what is wrong with the waiters' queues (PartyQueues::check).
  std::string check() const;

 private:
  struct Waiter {
    Hold* hold;
    uint64_t to;     // what the hold is to cover
    uint64_t bytes;  // more than it held as it began to wait
    std::shared_ptr<Waker> waker;
    bool granted = false;
  };
  // Whether w may take its bytes now (see above). Requires mu_.
  bool fits_locked(const Waiter& w) const;
  // The part of the bound the parties with no user hold together; the
  // share of a party (with no user: anonymous) while others wait. Requires
  // mu_.
  uint64_t anonymous_limit_locked() const;
  uint64_t share_locked(bool anonymous) const;
  // Whether hold's party may hold bytes more while others wait. Requires mu_.
  bool within_share_locked(const Hold& hold, uint64_t more) const;
  // Takes hold's bytes at once when they fit and none of its party waits:
  // whether it did. Requires mu_.
  bool take_now_locked(Hold& hold, uint64_t bytes);
  void take_locked(Hold& hold, uint64_t bytes);
  // Serves the oldest bodies' steps, then the parties in turn while any
  // waiter can go on. Requires mu_.
  void grant_locked();
  void grant_waiter_locked(Waiter& w);
  using Queues = PartyQueues<Waiter>;
  Queues::Turn serve_party_locked(Queues::Party& party);
  void give_locked(Hold& hold, uint64_t bytes);
  void drop_waiter_locked(const std::shared_ptr<Waiter>& waiter);
  uint64_t free_locked() const;

  mutable std::mutex mu_;
  uint64_t limit_;
  uint64_t held_ = 0;
  uint64_t anonymous_held_ = 0;
  uint64_t next_order_ = 0;
  // The bodies still being read by their order, and those of parties with
  // no user among them.
  std::map<uint64_t, Hold*> reading_;
  std::map<uint64_t, Hold*> anonymous_reading_;
  // The waiting steps, by party, with the room each party holds.
  Queues queues_;
  // The step that room given back is kept for, and how much is kept.
  Waiter* reserved_for_ = nullptr;
  uint64_t reserve_ = 0;
};

// The server's body room; the HTTP engine sets its bound.
BodyRoom& body_room();

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_BODY_ROOM_H_
