// The web session: a browser signs in once and then carries the cookie
// `tolvo` instead of a bearer token. The cookie holds the digest of the
// token it was made from, an expiry and a MAC under the server's session
// key, so the server keeps no table of sessions: a cookie is good while its
// MAC is right, its expiry lies ahead and its token still belongs to a user.
// A browser may also sign in with a one-use ticket that a signed-in device
// asks for and hands over in a link.
//
// Secrets: the key, cookie values, tokens and tickets never appear in an
// error, a reply or a log line. MACs are compared in constant time; the
// ticket table is keyed by the tickets' digests, so that finding one takes
// no time that depends on how much of a guess was right.
//
// A session cannot be ended by the server one by one: sign-out only asks
// the browser to drop its cookie, and a signed-in browser can mint a ticket
// for a fresh cookie. Removing the token ends every session made from it;
// replacing session.key ends every session of every user.
#ifndef TOLVO_WEB_SESSION_H_
#define TOLVO_WEB_SESSION_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "server/http.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/random.h"

namespace tolvo::web {

using SessionKey = std::array<uint8_t, 32>;

// The cookie's name, and how long a signed-in browser keeps it (30 days).
inline constexpr std::string_view kSessionCookie = "tolvo";
inline constexpr int64_t kSessionSeconds = 2592000;
// How long a sign-in ticket may wait, how many may wait at once, and how
// many of them one token may have asked for.
inline constexpr std::chrono::seconds kTicketLifetime{120};
inline constexpr size_t kMaxTickets = 1024;
inline constexpr size_t kMaxTicketsPerToken = 16;

// ---- The key ----

// The key in <data>/web/session.key: 64 hex digits of either case, white
// space around them allowed. The directory web is made first (with its
// parents, 0777 before the umask; "create {dir}"). Only when session.key
// does not exist is a new key drawn from random and written as 64
// lower-case hex digits without a newline: to key.new (a stale one removed
// first) as a new 0600 file, synced, then renamed into place ("make
// {session.key}") and the directory synced ("sync {dir}"). Any other
// failure to reach or read the file is "read {session.key}" over the
// cause, and a file that holds no key is "{session.key} is not a session
// key (64 hex digits): remove it, and a new one is made, which signs every
// browser out": a key is never replaced on an error that may pass, since
// that would sign every browser out.
Result<SessionKey> load_session_key(const std::filesystem::path& data, Random& random);

// ---- The cookie ----

// Keyed BLAKE3 under key over a fixed 18-byte context, the credential and
// the expiry as 8 bytes little-endian.
protocol::Hash session_mac(const SessionKey& key, const protocol::Hash& credential, uint64_t expiry);

// "{credential hex}.{expiry decimal}.{mac hex}", hex in lower case.
std::string make_session_value(const SessionKey& key, const protocol::Hash& credential, uint64_t expiry);

// The credential of a value make_session_value made with this key, when
// now (Unix seconds) is before its expiry; none otherwise. The value must
// have exactly three parts split at '.': 64 hex digits, a decimal u64
// (digits after at most one '+', no overflow), 64 hex digits; hex of either
// case.
std::optional<protocol::Hash> verify_session_value(const SessionKey& key, std::string_view value,
                                                   int64_t now);

// The value of the first `tolvo=` pair of the request's cookie headers, in
// order, each split at ';' and its pieces trimmed of spaces and tabs; a
// header holding anything but visible ASCII and tabs is skipped. The value
// is neither decoded nor trimmed further.
std::optional<std::string_view> find_session_cookie(const std::vector<server::Header>& headers);

// "tolvo={value}; Path=/; Max-Age={lifetime}; HttpOnly; Secure;
// SameSite=Strict". A value with a byte a header may not hold is a broken
// invariant: the values made here are hex, digits and dots.
std::string session_set_cookie(std::string_view value, int64_t lifetime);

// ---- Tickets and the session state ----

// A ticket waiting to be redeemed: the digest of the token that asked for it.
struct SignInTicket {
  protocol::Hash digest;
  std::chrono::steady_clock::time_point expires;
  // Counts the session's issues: tells the oldest of a token's tickets
  // apart from those issued in the same instant.
  uint64_t issued = 0;
};

// The key and the waiting tickets. The key never changes after start-up;
// the ticket table has a mutex of its own, held only for the table's
// operations, never while the store is used. Time comes from the clock each
// call is given (the server's, which tests replace).
class WebSession {
 public:
  // random must outlive the session.
  WebSession(const SessionKey& key, Random& random) : key_(key), random_(&random) {}
  WebSession(const WebSession&) = delete;
  WebSession& operator=(const WebSession&) = delete;

  const SessionKey& key() const { return key_; }

  // A new ticket for the token with digest: 32 random bytes in URL-safe
  // base64 without padding (43 characters), good for kTicketLifetime by the
  // clock's monotonic time. Expired tickets are dropped first; then, when
  // this token already has kMaxTicketsPerToken waiting, the oldest of them
  // (so that one signed-in token cannot fill the table and keep every other
  // user out); none when kMaxTickets still wait. An error only when the
  // random source fails.
  Result<std::optional<std::string>> issue_ticket(const Clock& clock, const protocol::Hash& digest);

  // The digest a ticket was issued for, when it is still good. The ticket is
  // used up either way.
  std::optional<protocol::Hash> redeem_ticket(const Clock& clock, std::string_view ticket);

  // The credential of a cookie value made with this session's key and not
  // yet expired by the clock's Unix time.
  std::optional<protocol::Hash> verify(const Clock& clock, std::string_view value) const;

 private:
  const SessionKey key_;
  Random* random_;
  std::mutex mu_;
  // By the BLAKE3 digest of the ticket's text.
  std::map<protocol::Hash, SignInTicket> tickets_;
  uint64_t issued_ = 0;
};

}  // namespace tolvo::web

#endif  // TOLVO_WEB_SESSION_H_
