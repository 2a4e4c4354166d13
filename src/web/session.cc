/*
 * Keeps the server's session key on disk, builds and checks the signed cookie value, finds that
 * value in a request's cookie headers and holds the short-lived sign-in tickets in memory.
 * load_session_key reads or creates the key once, and WebSession then holds it. make_session_value
 * and verify_session_value both go through session_mac, so the bytes fed to the MAC must stay
 * identical on both sides or every existing cookie stops verifying. issue_ticket and redeem_ticket
 * share tickets_ and issued_, touched only under mu_; verify takes no lock because the key is
 * const.
 */
#include "web/session.h"

#include <errno.h>
#include <sys/stat.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "protocol/base64.h"
#include "protocol/blake3.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"
#include "store/folders.h"
#include "store/fs.h"

namespace tolvo::web {
namespace {

// Fixed for the life of the format: changing it signs every browser out.
constexpr std::string_view kMacContext = "tolvo-session-mac1";
// Pins the context length that session_mac feeds in, so an edit that changes the string's size
// fails to build.
static_assert(kMacContext.size() == 18);

// Rejects the whole value on any control byte, DEL (0x7F) or non-ASCII byte; an empty value
// passes.
bool is_visible_or_tab(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every byte is looked at whatever the first difference, so the time taken
// says nothing about where a forged MAC went wrong.
bool equal_in_constant_time(const protocol::Hash& a, const protocol::Hash& b) {
  // volatile keeps the OR loop from ending at the first differing byte; both hashes have the same
  // fixed size.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) diff = diff | (a.bytes[i] ^ b.bytes[i]);
  return diff == 0;
}

std::optional<uint64_t> parse_expiry(std::string_view text) {
  // One leading '+' is allowed here because from_chars rejects it; the digit loop then rejects
  // '-', spaces and a second '+', and from_chars fails on overflow: "+42" gives 42, while "+", ""
  // and 18446744073709551616 give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<protocol::Hash> parse_hash(std::string_view text) {
  protocol::Hash hash;
  if (!protocol::hex_decode_into(text, hash.bytes)) return std::nullopt;
  return hash;
}

// The key is written under a side name and renamed over, so readers see either no session.key or a
// whole one; a key.new left by a crash is removed first so the new-file write can succeed.
Status make_key_file(const std::string& dir, const std::string& path, Random& random) {
  const std::string temp = dir + "/key.new";
  (void)store::remove_file(temp);
  SessionKey key;
  if (auto st = random.fill(key); !st) return with_context(std::move(st), fmt::format("make {}", path));
  const std::string text = protocol::hex_lower(key);
  if (auto st = store::write_new_file(temp, text); !st)
    return with_context(std::move(st), fmt::format("make {}", path));
  if (auto st = store::rename_file(temp, path); !st)
    return with_context(std::move(st), fmt::format("make {}", path));
  // The directory sync makes the rename itself durable; without it a crash could lose session.key,
  // and its replacement would sign every browser out.
  return with_context(store::sync_dir(dir), fmt::format("sync {}", dir));
}

}  // namespace

Result<SessionKey> load_session_key(const std::filesystem::path& data, Random& random) {
  const std::string dir = (data / "web").string();
  const std::string path = dir + "/session.key";
  auto made = store::create_dirs(dir, 0777);
  if (!made) return fail(std::move(made.error()).context(fmt::format("create {}", dir)));
  // A directory made now reaches the disk with its parent, or the key in it
  // could vanish in a crash.
  for (const std::string& d : *made) {
    const std::string parent = store::parent_dir(d);
    if (auto st = store::sync_dir(parent); !st) return fail(std::move(st.error()).context(fmt::format("create {}", dir)));
  }
  struct stat st;
  // stat only decides whether to create: ENOENT leads to a new key, and any other error fails
  // rather than risk overwriting a key that is still there.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(Error::last_os().context(fmt::format("read {}", path)));
    if (auto made_key = make_key_file(dir, path, random); !made_key) return fail(std::move(made_key.error()));
  }
  auto text = store::read_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("read {}", path)));
  if (!protocol::is_valid_utf8(*text))
    return fail(Error::msg("the file is not UTF-8 text").context(fmt::format("read {}", path)));
  SessionKey key;
  if (!protocol::hex_decode_into(store::trim_white_space(*text), key))
    return fail(fmt::format(
        "{} is not a session key (64 hex digits): remove it, and a new one is made, which signs every browser out",
        path));
  return key;
}

protocol::Hash session_mac(const SessionKey& key, const protocol::Hash& credential, uint64_t expiry) {
  protocol::Blake3Hasher hasher(key);
  hasher.update(kMacContext);
  hasher.update(credential.bytes);
  std::array<uint8_t, 8> le;
  // Byte by byte, whatever the host's order: expiry 258 (0x102) gives 02 01 00 00 00 00 00 00.
  for (size_t i = 0; i < le.size(); ++i) le[i] = static_cast<uint8_t>(expiry >> (8 * i));
  hasher.update(le);
  return hasher.finalize();
}

std::string make_session_value(const SessionKey& key, const protocol::Hash& credential, uint64_t expiry) {
  return fmt::format("{}.{}.{}", protocol::hex_lower(credential.bytes), expiry,
                     protocol::hex_lower(session_mac(key, credential, expiry).bytes));
}

std::optional<protocol::Hash> verify_session_value(const SessionKey& key, std::string_view value,
                                                   int64_t now) {
  const size_t first = value.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = value.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // A third dot rejects the value, so with the two finds above there are exactly three parts.
  if (value.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto credential = parse_hash(value.substr(0, first));
  if (!credential) return std::nullopt;
  auto expiry = parse_expiry(value.substr(first + 1, second - first - 1));
  if (!expiry) return std::nullopt;
  auto presented = parse_hash(value.substr(second + 1));
  if (!presented) return std::nullopt;
  // The MAC is recomputed from the parsed parts and checked before the expiry, so a change to any
  // part fails here.
  const bool genuine = equal_in_constant_time(session_mac(key, *credential, *expiry), *presented);
  if (!genuine) return std::nullopt;
  // A negative clock rejects every cookie; a cookie with expiry 100 is good at 99 and not at 100.
  if (now < 0 || static_cast<uint64_t>(now) >= *expiry) return std::nullopt;
  return credential;
}

std::optional<std::string_view> find_session_cookie(const std::vector<server::Header>& headers) {
  for (const server::Header& header : headers) {
    if (!server::iequals(header.name, "cookie")) continue;
    std::string_view rest = header.value;
    if (!is_visible_or_tab(rest)) continue;
    while (true) {
      const size_t semi = rest.find(';');
      std::string_view piece = trim_spaces(rest.substr(0, semi));
      // The length test and the '=' right after the name keep tolvox=1 or a bare tolvo from
      // matching; "a=1; tolvo=ab" yields "ab", and "tolvo=" yields an empty value, which
      // verification rejects.
      if (piece.size() > kSessionCookie.size() && piece.starts_with(kSessionCookie) &&
          piece[kSessionCookie.size()] == '=')
        return piece.substr(kSessionCookie.size() + 1);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

std::string session_set_cookie(std::string_view value, int64_t lifetime) {
  if (!is_visible_or_tab(value)) fatal("a session is hex, digits and dots");
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure; SameSite=Strict", kSessionCookie, value,
                     lifetime);
}

// Expired entries are purged on every issue, so both caps count only live tickets.
Result<std::optional<std::string>> WebSession::issue_ticket(const Clock& clock, const protocol::Hash& digest) {
  const auto now = clock.monotonic();
  std::lock_guard lock(mu_);
  std::erase_if(tickets_, [now](const auto& entry) { return entry.second.expires <= now; });
  // A scan of at most kMaxTickets under the mutex: cheaper to keep right
  // than a second index over the same tickets.
  size_t of_token = 0;
  auto oldest = tickets_.end();
  for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
    if (it->second.digest != digest) continue;
    ++of_token;
    if (oldest == tickets_.end() || it->second.issued < oldest->second.issued) oldest = it;
  }
  if (of_token >= kMaxTicketsPerToken) tickets_.erase(oldest);
  // Checked after the per-token eviction, so a token at its own cap can still replace its oldest
  // ticket when the table is full.
  if (tickets_.size() >= kMaxTickets) return std::optional<std::string>();
  std::array<uint8_t, 32> bytes;
  if (auto st = random_->fill(bytes); !st) return fail(std::move(st.error()).context("draw a sign-in ticket"));
  std::string ticket = protocol::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Only the digest of the ticket text is stored; issued_ is pre-incremented, so the first ticket
  // gets 1.
  tickets_.insert_or_assign(protocol::blake3(ticket), SignInTicket{digest, now + kTicketLifetime, ++issued_});
  return std::optional<std::string>(std::move(ticket));
}

std::optional<protocol::Hash> WebSession::redeem_ticket(const Clock& clock, std::string_view ticket) {
  const protocol::Hash id = protocol::blake3(ticket);
  std::optional<SignInTicket> found;
  {
    std::lock_guard lock(mu_);
    // extract finds and removes in one step under the lock, so two concurrent redeems of one
    // ticket cannot both get it.
    auto node = tickets_.extract(id);
    if (!node) return std::nullopt;
    found = node.mapped();
  }
  // Checked on the copy, outside the lock, by monotonic time, so a wall-clock jump does not
  // stretch a ticket.
  if (clock.monotonic() >= found->expires) return std::nullopt;
  return found->digest;
}

std::optional<protocol::Hash> WebSession::verify(const Clock& clock, std::string_view value) const {
  return verify_session_value(key_, value, clock.unix_seconds());
}

}  // namespace tolvo::web
