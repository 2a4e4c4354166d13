// ReplyRoom: one server-wide bound on the memory that large replies hold
// while slow readers take them.
//
// A reply that will hold a lot of memory until its reader has taken it (a
// large body, a download's list of chunks) first takes its size in room,
// before it is built where its size can be counted first (a reply built
// after it waited holds nothing while it waits; see Response::room);
// past the bound it waits, without failing, until room is given back. A
// reply larger than the whole bound takes all of it, alone (one of a party
// with no user all of their part, below). Small replies
// take no room and never wait.
//
// Room is shared between parties (party.h: a user, or an address): waiters
// are served party by party in turn, first the party whose room held and
// room granted to its waiters come to the least, each party's in the order
// they came (party_queues.h), so that one party's many or large replies
// never keep another's waiting, and each party's readers together move
// about as much as another's, however many each has. A waiter is served as soon
// as it fits in the room that is free: a small one never waits behind a
// large one that does not fit. So that a large one is not starved by small
// ones passing it, the first waiter that does not fit has the room given
// back from then on kept for it, until it fits. While other parties wait,
// a party that already holds room takes no more than its share: the bound
// divided among the parties that hold or want room, those with no user
// counted as one (below). The work of a grant or
// a give-back does not grow with the number of parties or waiters: a
// public link read by thousands of phones is thousands of parties.
//
// Parties with no user (a public link's readers) hold together at most
// kAnonymousShare of the bound, however many addresses they come from,
// and each of them at most that part's share among them while others of
// them wait: signed-in users always have the rest, and a crowd of link
// readers, however large, never keeps a user's download, range or listing
// waiting.
//
// A party's turn comes when room is given back, which a crowd of slow
// readers does in waves: each holds its block until its reader has taken
// it, tens of seconds at the stall rate, and readers that began together
// need their next blocks together. So a part of the bound (kKeptPart), and
// the same part of the anonymous part, is kept for replies that start
// (their first room: a whole reply, a stream's first block) of parties
// that hold little: what they hold and their waiters want together is at
// most kLittle, or they hold none and want one reply. A fresh reader, a
// signed-in user's download beside a range, gets its first block at once
// while a crowd holds all the rest, without cutting readers that read; a
// crowd's party, which holds much or has many waiting, never takes of that
// part, nor does a block that goes on with a reply under way, however
// little its party holds: thousands of parties that each hold a block or
// two would take it all. Room kept for a waiter that does not fit comes out
// of the rest only. A party that holds more waits for its turn, which
// comes at the next give-back while it holds less than the others. The
// crowd goes without that part only while it fills the room, when its
// readers are slow enough that the room bounds them.
//
// A reply that holds room and waits for more (a chunk download's list,
// then its blocks) could wait for good once such replies hold all but the
// kept part. So once waiters have waited kStuck with no room given back
// and none served, the first waiter in turn that fits may borrow of the
// kept part, one borrower at a time; what it gives back goes to the next
// while the room stays stuck.
//
// A reply read from the store takes room for an upper bound of its size
// known before its rows are decoded (try_hold), and once it is built gives
// back what its body did not use (fit): a reply waiting for room has read
// nothing, and what is decoded at once stays within the bound.
//
// A reply whose reader stopped taking its bytes holds room: a streamed one
// the one block its write waits on (body_stream.h), a whole one its body.
// While such a write waits, the reply is listed as stalled (stalled()), with
// its reader's progress (ReadProgress: what its end acknowledged). A reader
// has stopped when it took less than kStallRate a second over the last stall
// window: one that reads, however slowly past that rate and whatever its
// block's size or age, is never cut. When the waiters' room cannot be had,
// stopped replies are cut (their connections closed, as the write timeout
// does), those holding the most room first, until what they hold covers what
// the waiters lack; a new reader is then served within a tick (kReclaimTick)
// instead of after the write timeout. Readers stop as time passes, so the
// stalled replies are looked over again a tick after a look that cut none, by
// one waiter that keeps time for them all (the others wait for their grant
// alone); a stall listed meanwhile is looked at by itself, and a look that
// cut one is followed at once when more is wanted. Thousands of stalled
// readers are thus looked over ten times a second, not at every block.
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
#include <string>
#include <utility>

#include "server/http.h"
#include "server/party_queues.h"
#include "server/read_progress.h"

namespace tolvo::server {

class Waker;

class ReplyRoom {
 public:
  using Clock = std::chrono::steady_clock;
  // Replies below this size take no room.
  static constexpr uint64_t kLargeReply = uint64_t{1} << 20;
  // The part of the bound kept for parties that hold little (see above):
  // one in this many; what a party may hold and want together and still
  // hold little; and how long waiters wait with nothing given back or
  // served before one may borrow of that part.
  static constexpr uint64_t kKeptPart = 32;
  // The part of the bound that parties with no user hold together: one in
  // this many.
  static constexpr uint64_t kAnonymousShare = 2;
  static constexpr uint64_t kLittle = uint64_t{1} << 20;
  static constexpr Clock::duration kStuck = std::chrono::seconds(1);

  explicit ReplyRoom(uint64_t limit) : limit_(limit) {}
  ReplyRoom(const ReplyRoom&) = delete;
  ReplyRoom& operator=(const ReplyRoom&) = delete;

  // Room held by a party; given back when the last copy of its pointer goes.
  class Grant {
   public:
    // borrowed: of the kept part, by a waiter of a stuck room.
    Grant(ReplyRoom* room, uint64_t bytes, std::string party, bool borrowed = false)
        : room_(room), bytes_(bytes), party_(std::move(party)), borrowed_(borrowed) {}
    ~Grant();
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    // The room held: the reply's size, or all its party may hold (the
    // whole bound, or the anonymous part) for a larger one.
    uint64_t bytes() const { return bytes_; }
    // Gives back what is held beyond bytes; holding less than bytes, keeps
    // what it holds. Not to be called beside another use of this grant.
    void shrink(uint64_t bytes);

   private:
    friend class ReplyRoom;
    ReplyRoom* room_;
    uint64_t bytes_;  // changed only under the room's mutex
    const std::string party_;
    const bool borrowed_;
  };

  // Waits until bytes fit (see above); nullptr at once for a small reply.
  // party is whom the room is counted against (party.h). The room must
  // outlive the grant.
  Task<std::shared_ptr<Grant>> acquire(uint64_t bytes, std::string party = {});
  // As acquire, without waiting, from any thread: none when bytes do not
  // fit now, the party is past its share while others wait, or the party's
  // own waiters came before it (they keep their turn).
  std::optional<std::shared_ptr<Grant>> try_acquire(uint64_t bytes, const std::string& party = {});
  // Whether a grant covers a reply of bytes (none covers only a small one).
  bool covers(const std::shared_ptr<Grant>& grant, uint64_t bytes) const;
  // Makes held cover a reply of at most bytes, without waiting: keeps it
  // when it does, else gives it back and takes bytes in its place. False,
  // holding nothing, when that does not fit now (as try_acquire); true at
  // once for a small reply, whatever held is.
  bool try_hold(std::shared_ptr<Grant>& held, uint64_t bytes, const std::string& party = {});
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
  // the block does not fit now (as try_acquire), so a stream that holds
  // room never waits for more. starts: the block is its reply's first (see
  // above); a stream's later blocks pass false.
  Task<std::shared_ptr<Grant>> acquire_block(uint64_t bytes, std::string party = {}, bool starts = true);
  std::shared_ptr<Grant> try_acquire_block(uint64_t bytes, const std::string& party = {}, bool starts = true);

  // A write of a reply that waits on its reader while it holds bytes of
  // room, listed for as long as this lives.
  class Stall {
   public:
    ~Stall();
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;

   private:
    friend class ReplyRoom;
    struct Entry {
      std::shared_ptr<const ReadProgress> progress;
      std::function<void()> cut;
      bool cut_asked = false;
    };
    // The most room first.
    using List = std::multimap<uint64_t, Entry, std::greater<>>;
    Stall(ReplyRoom* room, List::iterator at) : room_(room), at_(at) {}
    ReplyRoom* room_;
    List::iterator at_;
  };
  // Lists a write that waits holding bytes of room, whose reader's progress
  // is progress. cut ends that reply; it is called at most once, under the
  // room's lock while the Stall lives, so it must only hand the cut to the
  // reply's own thread (post) and never call back into the room.
  std::unique_ptr<Stall> stalled(std::shared_ptr<const ReadProgress> progress, uint64_t bytes,
                                 std::function<void()> cut);
  // A reader has stopped when it took less than kStallRate bytes a second
  // over the last kStallWindow (and has been reading that long). A steady
  // reader of a slow link takes far more; a client that takes a block now
  // and then to keep its reply alive takes less.
  static constexpr Clock::duration kStallWindow = std::chrono::seconds(20);
  static constexpr uint64_t kStallRate = 8 * 1024;
  // How often a reply waiting for room has the stalled ones looked over
  // again: readers stop while it waits.
  static constexpr Clock::duration kReclaimTick = std::chrono::milliseconds(100);
  // For tests: the window (zero: every stalled reply counts as stopped) and
  // the clock the room judges progress and waits by (set, the room looks at
  // its waiters again, as their next tick would).
  void set_stall_window(Clock::duration window);
  Clock::duration stall_window() const;
  void set_clock(std::function<Clock::time_point()> clock);

  // Changes the bound; waiters that now fit go on.
  void set_limit(uint64_t limit);
  uint64_t limit() const;
  // For tests: room held, replies waiting for room, stalled replies listed
  // now and cut so far.
  uint64_t held() const;
  size_t waiting() const;
  size_t stalled_now() const;
  uint64_t stalls_cut() const;
  // For tests: the room's work so far, parties' turns offered and stalled
  // replies looked at, which must not grow with the number of parties.
  uint64_t work() const;
  // For tests: what is wrong with the waiters' queues (PartyQueues::check).
  std::string check() const;

 private:
  struct Waiter {
    uint64_t bytes;
    std::string party;
    std::shared_ptr<Waker> waker;
    bool starts = true;  // its reply's first room
    bool granted = false;
    bool borrowed = false;  // granted of the kept part of a stuck room
  };
  Task<std::shared_ptr<Grant>> wait_for(uint64_t bytes, std::string party, bool starts);
  // Takes bytes for party now when they fit and the party may have them,
  // as the try_ forms do. Requires mu_.
  bool try_take_locked(uint64_t bytes, const std::string& party, bool starts);
  // waited: granted to a waiter (PartyQueues::take). Requires mu_.
  void take_locked(uint64_t bytes, const std::string& party, bool waited = false);
  void release(uint64_t bytes, const std::string& party, bool borrowed);
  void shrink(Grant& grant, uint64_t bytes);
  // Gives back bytes held by party, kept for the reserved waiter first;
  // borrowed: of the kept part (see above). Requires mu_.
  void give_back_locked(uint64_t bytes, const std::string& party, bool borrowed);
  // The room not held, and the part of it past the kept part, which the
  // reserve is kept from. Requires mu_.
  uint64_t unheld_locked() const;
  uint64_t past_kept_locked() const;
  // The anonymous parties' part of the bound; the most party may hold (a
  // reply larger takes it all, alone). Requires mu_.
  uint64_t anonymous_limit_locked() const;
  uint64_t bound_locked(const std::string& party) const;
  // What of the anonymous part is not held. Requires mu_.
  uint64_t anonymous_unheld_locked() const;
  // Whether party holds little (see above) when it takes bytes: bytes
  // more besides what its waiters want unless waiting says it is one of
  // them. Requires mu_.
  bool holds_little_locked(const std::string& party, uint64_t bytes, bool waiting) const;
  // The room party may take bytes of now (waiting as above): the room not
  // held, less the kept part unless the reply starts and its party holds
  // little (or nothing at all is held, so that a reply as large as the
  // bound takes all of it),
  // and for a party with no user no more than is left of their part
  // (likewise less its kept part); less what is kept for the reserved
  // waiter unless reserved says it is that waiter. Requires mu_.
  uint64_t room_for_locked(const std::string& party, uint64_t bytes, bool waiting, bool reserved,
                           bool starts) const;
  // What a waiter of party may borrow of the kept part now (see above):
  // nothing unless the room is stuck and nobody borrows. Requires mu_.
  uint64_t lendable_locked(const std::string& party, bool reserved) const;
  // Notes that room moved: given back or granted (neither borrowed), or
  // waiting began. Requires mu_.
  void moved_locked();
  // Once waiters have waited kStuck with nothing moving, lets the next one
  // served borrow of the kept part, and serves. Requires mu_.
  void unstick_locked();
  // Whether party may take bytes more now: it holds nothing, no other
  // party waits, or it stays within its share (and a party with no user
  // within its share of their part). Requires mu_.
  bool within_share_locked(const std::string& party, uint64_t bytes) const;
  // A party's turn: grants its first waiter that fits (or the reserved
  // one, once its room is kept); reserves for the first that does not when
  // none is. Requires mu_.
  using Queues = PartyQueues<Waiter>;
  Queues::Turn serve_party_locked(Queues::Party& party);
  // Serves the waiter room is kept for when it fits, then the parties in
  // turn while any waiter can go on. Requires mu_.
  void grant_locked();
  // Gives w its room (borrow: of the kept part), w being out of its queue.
  // Requires mu_.
  void grant_waiter_locked(Waiter& w, bool borrow);
  void drop_waiter_locked(const std::shared_ptr<Waiter>& waiter);
  // The waiter that keeps time for all (see above) left: another takes
  // it on. Requires mu_.
  void left_locked(const Waiter* waiter);
  // What the waiters lack: what they want past the free room (the kept
  // part not counted on: it is for parties that hold little) and the room
  // of the stalled replies cut that have not ended yet. Requires mu_.
  uint64_t lack_locked() const;
  // Cuts stopped replies, those holding the most first, until what they
  // hold and what the ones cut before still hold cover what the waiters
  // lack. Requires mu_.
  void reclaim_locked();
  void cut_locked(Stall::List::iterator at);

  mutable std::mutex mu_;
  uint64_t limit_;
  uint64_t held_ = 0;
  // Held by the parties with no user together.
  uint64_t anonymous_held_ = 0;
  // The waiters, by party, with the room each party holds and wants.
  Queues queues_;
  // The waiter that room given back is kept for, and how much is kept.
  Waiter* reserved_for_ = nullptr;
  uint64_t reserve_ = 0;
  // The waiter that keeps time (see above).
  const Waiter* ticker_ = nullptr;
  // When room last moved; whether waiters have waited kStuck since; the
  // room borrowed of the kept part.
  Clock::time_point moved_at_;
  bool stuck_ = false;
  uint64_t borrowed_ = 0;
  Stall::List stalls_;
  // Room held by stalled replies that were cut and have not ended yet.
  uint64_t cutting_ = 0;
  uint64_t cut_count_ = 0;
  uint64_t looked_ = 0;
  Clock::duration window_ = kStallWindow;
  std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
  // The stalled replies are looked over at most once a tick, unless the
  // last look cut one and the waiters changed since.
  Clock::time_point reclaimed_at_;
  bool reclaim_due_ = true;
  bool reclaim_cut_ = false;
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
  // party is whom the job's room is counted against (party.h).
  explicit JobRoom(std::shared_ptr<ReplyRoom::Grant> held = nullptr, std::string party = {});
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
  const std::string party_;
  uint64_t wanted_ = 0;
  JobRoom* outer_;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_REPLY_ROOM_H_
