/*
 * Tests the web session code: the signed cookie value (credential hex, expiry, keyed MAC), finding
 * and setting the session cookie in request headers, the one-use tickets a WebSession issues and
 * redeems under a clock, and loading or creating the session key file under the data directory.
 * Ticket tests share the TicketTest fixture, whose fake clock, fake random source and WebSession
 * are fresh for each test. Key-file tests each use their own TempDir and, where needed, injected
 * file faults. Most tests are tables of cases checked in one loop, with each failure labelled by
 * its case name.
 */
#include "web/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "protocol/hex.h"
#include "store/file_faults_testing.h"
#include "store/fs.h"
#include "store/test_util.h"

namespace tolvo::web {
namespace {

using protocol::Hash;
using store::testing::TempDir;

// A key with every byte set to fill, so two different fills give two different keys for the
// other-key cases.
SessionKey key_of(uint8_t fill) {
  SessionKey key;
  key.fill(fill);
  return key;
}

// The credential digest used throughout; verified cookies and redeemed fixture tickets are
// compared against it.
Hash credential() { return protocol::blake3(std::string_view("token-of-ann")); }

// ---- Cookie values ----

TEST(SessionValue, Shape) {
  const std::string value = make_session_value(key_of(7), credential(), 1700000000);
  // Expected layout: 64 hex digits of the 32-byte credential, a dot, the 10 decimal digits of this
  // expiry, a dot, then 64 hex digits of the MAC.
  ASSERT_EQ(value.size(), 64 + 1 + 10 + 1 + 64);
  EXPECT_EQ(value.substr(0, 64), protocol::hex_lower(credential().bytes));
  // Offsets 64 to 75 hold the two dots and the expiry, so the MAC starts at offset 76.
  EXPECT_EQ(value.substr(64, 12), ".1700000000.");
  // The MAC part must be lower-case hex only.
  for (char c : value.substr(76)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << value;
}

// Pinned so that a change of the MAC's input (its context, the byte order of
// the expiry) is noticed: it would sign every browser out.
TEST(SessionValue, MacIsStable) {
  SessionKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  protocol::Hash cred;
  cred.bytes.fill(0xab);
  // The MAC input rebuilt by hand: a context string, then the 32 credential bytes, then the expiry
  // as 8 bytes.
  std::string input = "tolvo-session-mac1" + std::string(32, '\xab');
  // Byte i takes bits 8i to 8i+7 of the expiry, so the lowest byte comes first (little-endian).
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((uint64_t{1700000000} >> (8 * i)) & 0xff));
  // The MAC must equal a keyed BLAKE3 of exactly that input under the session key.
  EXPECT_EQ(session_mac(key, cred, 1700000000), protocol::blake3_keyed(key, input));
}

TEST(SessionValue, VerifyTable) {
  const SessionKey key = key_of(7);
  const int64_t now = 1700000000;
  // Expires 100 seconds after now; the boundary cases below are built around this.
  const std::string good = make_session_value(key, credential(), now + 100);
  // Copies good with one character replaced. It is used to change one digit at each end of the
  // credential and of the MAC.
  auto with_byte = [&](size_t at, char c) {
    std::string v = good;
    v[at] = c;
    return v;
  };
  // Upper-cases only the letters a to f and leaves digits and dots, to show that verification
  // accepts either case.
  auto upper = [](std::string v) {
    for (char& c : v)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return v;
  };
  const std::string cred_hex = protocol::hex_lower(credential().bytes);
  // The MAC digits after the last dot. value() reuses them with another expiry text, so a case
  // passes only if its text still reads as now + 100; any other number fails the MAC.
  const std::string mac_hex = good.substr(good.rfind('.') + 1);
  auto value = [&](std::string_view expiry) { return cred_hex + "." + std::string(expiry) + "." + mac_hex; };
  // Signed for the largest 64-bit unsigned expiry, which the table expects to parse and verify.
  const std::string max_value =
      make_session_value(key, credential(), UINT64_MAX);

  struct Case {
    std::string name;
    std::string value;
    int64_t now;
    bool good;
  };
  // Expiry is exclusive: a value holds while now is before it, so now + 99 passes and now + 100
  // fails. A changed digit becomes '1' if it was '0' and '0' otherwise, so the byte always
  // differs. The overflow expiry is one more than the largest 64-bit unsigned value, and it must
  // be refused rather than wrap.
  const std::vector<Case> cases = {
      {"good", good, now, true},
      {"one second before expiry", good, now + 99, true},
      {"at expiry", good, now + 100, false},
      {"after expiry", good, now + 5000, false},
      {"upper-case hex", upper(good), now, true},
      {"plus before the expiry", value("+1700000100"), now, true},
      {"leading zeros", value("0001700000100"), now, true},
      {"largest expiry", max_value, now, true},
      {"credential changed first", with_byte(0, good[0] == '0' ? '1' : '0'), now, false},
      {"credential changed last", with_byte(63, good[63] == '0' ? '1' : '0'), now, false},
      {"expiry changed", value("1700000101"), now, false},
      {"mac changed first", with_byte(76, good[76] == '0' ? '1' : '0'), now, false},
      {"mac changed last", with_byte(good.size() - 1, good.back() == '0' ? '1' : '0'), now, false},
      {"other key", make_session_value(key_of(8), credential(), now + 100), now, false},
      {"empty", "", now, false},
      {"two parts", cred_hex + "." + mac_hex, now, false},
      {"four parts", good + ".1", now, false},
      {"trailing dot", good + ".", now, false},
      {"63-digit credential", cred_hex.substr(1) + ".1700000100." + mac_hex, now, false},
      {"65-digit credential", cred_hex + "0.1700000100." + mac_hex, now, false},
      {"non-hex credential", "g" + good.substr(1), now, false},
      {"empty expiry", value(""), now, false},
      {"plus alone", value("+"), now, false},
      {"two pluses", value("++1700000100"), now, false},
      {"minus", value("-1700000100"), now, false},
      {"space in expiry", value(" 1700000100"), now, false},
      {"overflow", value("18446744073709551616"), now, false},
      {"63-digit mac", good.substr(0, good.size() - 1), now, false},
      {"65-digit mac", good + "0", now, false},
      {"non-hex mac", good.substr(0, good.size() - 1) + "x", now, false},
  };
  // A wrong verdict is reported by the has_value check. The returned credential is compared only
  // for cases that should pass.
  for (const Case& c : cases) {
    auto got = verify_session_value(key, c.value, c.now);
    EXPECT_EQ(got.has_value(), c.good) << c.name;
    if (got && c.good) {
      EXPECT_EQ(*got, credential()) << c.name;
    }
  }
}

// ---- Finding the cookie ----

TEST(FindSessionCookie, Table) {
  using Headers = std::vector<server::Header>;
  // Each case gives the headers of a request and the cookie value wanted, or none.
  struct Case {
    std::string name;
    Headers headers;
    std::optional<std::string> want;
  };
  // Header names match in any case, and only the exact name tolvo counts. Spaces and tabs around
  // pairs are trimmed. The first tolvo pair across the Cookie headers, in order, wins. The value
  // comes back exactly as sent, even when it is empty. A Cookie header with a non-ASCII byte is
  // skipped whole, so a later header can still give the value. A control byte gives none.
  const std::vector<Case> cases = {
      {"alone", {{"Cookie", "tolvo=abc"}}, "abc"},
      {"among others", {{"cookie", "a=1; tolvo=abc; b=2"}}, "abc"},
      {"spaces and tabs around", {{"cookie", "a=1 ;\t tolvo=abc \t; b=2"}}, "abc"},
      {"second header", {{"cookie", "a=1"}, {"x-other", "tolvo=no"}, {"COOKIE", "tolvo=abc"}}, "abc"},
      {"first pair wins", {{"cookie", "tolvo=first; tolvo=second"}, {"cookie", "tolvo=third"}}, "first"},
      {"name only ends in tolvo", {{"cookie", "xtolvo=abc"}}, std::nullopt},
      {"name only begins with tolvo", {{"cookie", "tolvox=abc"}}, std::nullopt},
      {"no equals sign", {{"cookie", "tolvo"}}, std::nullopt},
      {"empty value", {{"cookie", "tolvo="}}, ""},
      {"value kept as sent", {{"cookie", "tolvo=%41 b"}}, "%41 b"},
      {"non-ASCII header skipped", {{"cookie", "tolvo=abc; n=\xc3\xa9"}, {"cookie", "tolvo=def"}}, "def"},
      {"control byte skipped", {{"cookie", "tolvo=abc\x01"}}, std::nullopt},
      {"no cookie header", {{"authorization", "tolvo=abc"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = find_session_cookie(c.headers);
    // ASSERT rather than EXPECT, so *c.want is never read when no value is wanted.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

TEST(SessionSetCookie, Exact) {
  // The exact attribute string, with Max-Age being kSessionSeconds as given. With an empty value
  // and Max-Age=0, a browser drops the cookie at once.
  EXPECT_EQ(session_set_cookie("a.1.b", kSessionSeconds),
            "tolvo=a.1.b; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(session_set_cookie("", 0), "tolvo=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST(SessionSetCookieDeathTest, RefusesHeaderBreakingBytes) {
  // CR LF in a value would start a new header line, so session_set_cookie aborts with this message
  // instead of returning.
  EXPECT_DEATH(session_set_cookie("a\r\nx: y", 1), "a session is hex, digits and dots");
}

// ---- Tickets ----

// A random source that fails, as getrandom would without entropy.
class BrokenRandom final : public Random {
 public:
  // Every fill fails with EIO under a getrandom context, so error paths can be checked.
  Status fill(std::span<uint8_t>) override { return fail(Error::os(EIO).context("getrandom")); }
};

// random_ is declared before session_, so it is constructed first and exists when session_ is
// built from it.
class TicketTest : public ::testing::Test {
 protected:
  FakeClock clock_{1700000000};
  FakeRandom random_;
  WebSession session_{key_of(1), random_};
  const Hash digest_ = credential();

  // Flags both a store error and a refusal (an empty inner optional, as when the table is full) as
  // failures. It returns an empty string in that case so the test can go on.
  std::string issue(const Hash& digest) {
    auto ticket = session_.issue_ticket(clock_, digest);
    EXPECT_TRUE(ticket.has_value());
    EXPECT_TRUE(ticket->has_value());
    return ticket->value_or("");
  }
  std::string issue() { return issue(digest_); }

  // The digest of the i-th of many tokens, none of them digest_.
  static Hash token(size_t i) { return protocol::blake3("token " + std::to_string(i)); }
  // A ticket of the next of 128 tokens in turn: the table fills without any
  // token reaching its own cap.
  std::string issue_spread() { return issue(token(spread_++ % 128)); }

  // Counts issue_spread calls, so consecutive calls move through the 128 tokens in turn.
  size_t spread_ = 0;
};

TEST_F(TicketTest, ShapeAndSingleUse) {
  const std::string ticket = issue();
  // 43 characters of the URL-safe base64 alphabet, which is the unpadded length for 32 bytes.
  ASSERT_EQ(ticket.size(), 43u);
  for (char c : ticket)
    EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  // A second ticket for the same digest differs from the first.
  EXPECT_NE(issue(), ticket);
  EXPECT_EQ(session_.redeem_ticket(clock_, ticket), digest_);
  // Redeeming consumes the ticket, so the second attempt finds nothing.
  EXPECT_EQ(session_.redeem_ticket(clock_, ticket), std::nullopt);
  EXPECT_EQ(session_.redeem_ticket(clock_, "unknown"), std::nullopt);
  EXPECT_EQ(session_.redeem_ticket(clock_, ""), std::nullopt);
}

// Tickets for two digests, redeemed in reverse order, each give back their own digest.
TEST_F(TicketTest, DigestKeptPerTicket) {
  const std::string first = issue();
  const Hash other = protocol::blake3(std::string_view("token-of-bob"));
  auto second = session_.issue_ticket(clock_, other);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(session_.redeem_ticket(clock_, **second), other);
  EXPECT_EQ(session_.redeem_ticket(clock_, first), digest_);
}

// Both tickets are issued at the same instant, and their names only tell them apart. A ticket
// lives under 120 seconds: at 119 it redeems, and at 120 it is refused.
TEST_F(TicketTest, Expiry) {
  const std::string young = issue();
  const std::string old = issue();
  clock_.advance(std::chrono::seconds(119));
  EXPECT_EQ(session_.redeem_ticket(clock_, young), digest_);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(session_.redeem_ticket(clock_, old), std::nullopt);
  // Used up by the failed attempt: gone even with the clock turned back.
  clock_.advance(-std::chrono::seconds(60));
  EXPECT_EQ(session_.redeem_ticket(clock_, old), std::nullopt);
}

TEST_F(TicketTest, CapThenRoomAgainOnExpiry) {
  std::vector<std::string> early;
  // The first half is issued at the start, spread over 128 tokens so no per-token cap is reached.
  for (size_t i = 0; i < kMaxTickets / 2; ++i) early.push_back(issue_spread());
  clock_.advance(std::chrono::seconds(60));
  // The second half is issued at start + 60, which fills the table.
  for (size_t i = kMaxTickets / 2; i < kMaxTickets; ++i) issue_spread();
  auto full = session_.issue_ticket(clock_, digest_);
  ASSERT_TRUE(full.has_value());
  // A full table is not an error: the outer result has a value, and the inner optional is empty.
  EXPECT_FALSE(full->has_value());
  // A redeemed ticket makes room.
  EXPECT_TRUE(session_.redeem_ticket(clock_, early.back()).has_value());
  early.pop_back();
  // This refill is issued at start + 60, so it does not expire with the early half.
  issue();
  EXPECT_FALSE(session_.issue_ticket(clock_, digest_)->has_value());
  // Once the early half has expired, tickets are issued again, and the
  // expired ones are gone.
  clock_.advance(std::chrono::seconds(60));
  // At start + 120, the kMaxTickets / 2 - 1 early tickets still waiting have expired. Exactly that
  // many new tickets fit, and then the table is full again.
  for (size_t i = 0; i < kMaxTickets / 2 - 1; ++i) issue_spread();
  EXPECT_FALSE(session_.issue_ticket(clock_, digest_)->has_value());
  EXPECT_EQ(session_.redeem_ticket(clock_, early.front()), std::nullopt);
}

// One token past its cap loses its oldest waiting ticket, and nobody else's.
TEST_F(TicketTest, PerTokenCapDropsTheTokensOldest) {
  // Issued before digest_'s tickets; it must survive digest_ going past its cap.
  const std::string other = issue(token(1));
  std::vector<std::string> own;
  // kMaxTicketsPerToken + 1 tickets for digest_: only the first is dropped, and the rest redeem.
  for (size_t i = 0; i <= kMaxTicketsPerToken; ++i) own.push_back(issue());
  EXPECT_EQ(session_.redeem_ticket(clock_, own.front()), std::nullopt);
  for (size_t i = 1; i < own.size(); ++i) EXPECT_EQ(session_.redeem_ticket(clock_, own[i]), digest_) << i;
  EXPECT_EQ(session_.redeem_ticket(clock_, other), token(1));
}

// With the table full, a token at its cap still gets a ticket (its oldest
// makes room), while a token with none waiting is refused.
TEST_F(TicketTest, PerTokenCapMakesRoomInAFullTable) {
  // Spread over kMaxTickets / kMaxTicketsPerToken tokens, so each token holds about
  // kMaxTicketsPerToken tickets when the table fills.
  for (size_t i = 0; i < kMaxTickets; ++i) issue(token(i % (kMaxTickets / kMaxTicketsPerToken)));
  // digest_ has no ticket waiting, so it is refused.
  EXPECT_FALSE(session_.issue_ticket(clock_, digest_)->has_value());
  // token(0) is at its cap, so it gets a ticket by dropping its own oldest one.
  const std::string renewed = issue(token(0));
  EXPECT_EQ(session_.redeem_ticket(clock_, renewed), token(0));
}

// Every ticket is redeemed exactly once, however many threads race for it.
TEST_F(TicketTest, RedeemedOnceUnderRaces) {
  constexpr int kThreads = 8;
  constexpr int kEach = 64;
  // Sized up front, so each thread writes only its own slots and the vector needs no lock.
  std::vector<std::string> tickets(kThreads * kEach);
  {
    std::vector<std::thread> issuers;
    for (int t = 0; t < kThreads; ++t)
      issuers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each ticket is for a distinct token, so no per-token cap drops any. Every one of the
          // 512 issues must succeed.
          tickets[t * kEach + i] = session_.issue_ticket(clock_, token(t * kEach + i))->value();
        }
      });
    for (auto& th : issuers) th.join();
  }
  // A set as large as the list proves that all tickets are distinct.
  EXPECT_EQ(std::set<std::string>(tickets.begin(), tickets.end()).size(), tickets.size());
  std::atomic<int> redeemed{0};
  std::vector<std::thread> redeemers;
  for (int t = 0; t < kThreads; ++t)
    redeemers.emplace_back([&] {
      for (const std::string& ticket : tickets)
        if (session_.redeem_ticket(clock_, ticket)) ++redeemed;
    });
  for (auto& th : redeemers) th.join();
  // Exactly one success per ticket: none lost and none redeemed twice.
  EXPECT_EQ(redeemed.load(), kThreads * kEach);
}

// A failure of the random source comes back as an error carrying EIO, not as the refusal a full
// table gives.
TEST(Ticket, RandomFailureIsAnError) {
  FakeClock clock;
  BrokenRandom random;
  WebSession session(key_of(1), random);
  auto ticket = session.issue_ticket(clock, credential());
  ASSERT_FALSE(ticket.has_value());
  EXPECT_EQ(ticket.error().code(), EIO);
}

// verify judges expiry by the clock passed in: good one second before the expiry, refused at it.
TEST(WebSessionVerify, UsesTheClock) {
  FakeClock clock(1700000000);
  FakeRandom random;
  WebSession session(key_of(3), random);
  const std::string value = make_session_value(session.key(), credential(), 1700000001);
  EXPECT_EQ(session.verify(clock, value), credential());
  clock.set_unix_seconds(1700000001);
  EXPECT_EQ(session.verify(clock, value), std::nullopt);
}

// ---- The key file ----

std::string read_text(const std::string& path) {
  // Reads the whole file as bytes; a missing file gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string& path, const std::string& text) {
  // Truncates first, so the file holds exactly text.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The key is kept in web/session.key as 64 lower-case hex digits with mode 0600, and the temporary
// key.new is gone. A second load with a differently seeded random source returns the same key, so
// the file is read rather than made again.
TEST(LoadSessionKey, MadeWhenMissingThenKept) {
  TempDir data;
  const std::string path = data.path() + "/web/session.key";
  FakeRandom random;
  auto key = load_session_key(data.path(), random);
  ASSERT_TRUE(key.has_value()) << key.error().fmt();
  const std::string text = read_text(path);
  EXPECT_EQ(text, protocol::hex_lower(*key));
  EXPECT_EQ(text.size(), 64u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the permission bits along with setuid, setgid and sticky, so any extra
  // bit fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/web/key.new"));

  FakeRandom other(99);
  auto again = load_session_key(data.path(), other);
  ASSERT_TRUE(again.has_value()) << again.error().fmt();
  EXPECT_EQ(*again, *key);
}

// A leftover key.new with no session.key does not stop start-up: a new key is made and the
// temporary file is removed.
TEST(LoadSessionKey, StaleTemporaryFileIsReplaced) {
  TempDir data;
  std::filesystem::create_directory(data.path() + "/web");
  write_text(data.path() + "/web/key.new", "left by a crash");
  FakeRandom random;
  auto key = load_session_key(data.path(), random);
  ASSERT_TRUE(key.has_value()) << key.error().fmt();
  EXPECT_EQ(read_text(data.path() + "/web/session.key"), protocol::hex_lower(*key));
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/web/key.new"));
}

// A new key that may not survive a crash is not used: a key lost after
// cookies were made from it would sign every browser out.
TEST(LoadSessionKey, AKeyFileThatCannotBeMadeDurableStopsStartUp) {
  // Each case refuses one file call on paths containing path_part, and gives the exact error text
  // expected.
  struct Case {
    const char* what;
    store::FileCall call;
    std::string path_part;
    int pass;
    std::string context;  // {} the web directory
    // Only the last case leaves session.key in place, because the rename had already happened. Its
    // error still stops start-up.
    bool key_left;        // session.key in place all the same
  };
  const Case cases[] = {
      {"the key's write", store::FileCall::kWrite, "/web/key.new", 0, "make {}/session.key: ", false},
      {"the key's sync", store::FileCall::kSync, "/web/key.new", 0, "make {}/session.key: ", false},
      {"the directory's sync after the write", store::FileCall::kSync, "/web", 1,
       "make {0}/session.key: fsync directory {0}: ", false},
      {"the rename", store::FileCall::kRename, "/web/key.new", 0, "make {}/session.key: ", false},
      {"the directory's sync after the rename", store::FileCall::kSync, "/web", 2,
       "sync {0}: fsync directory {0}: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    const std::string web = data.path() + "/web";
    FakeRandom random;
    {
      store::testing::FaultyFiles faults;
      faults.fail(c.call, c.path_part, EIO, c.pass, 1);
      auto key = load_session_key(data.path(), random);
      ASSERT_FALSE(key.has_value());
      // The expected text is the case's context with {} filled by the web directory path, followed
      // by the EIO text.
      EXPECT_EQ(key.error().fmt(), fmt::format(fmt::runtime(c.context), web) + Error::os(EIO).fmt());
      // Exactly one call was refused, so the error comes from the chosen fault.
      EXPECT_EQ(faults.refused(), 1);
    }
    // Checked after faults has gone out of scope, so the check uses real file calls.
    EXPECT_EQ(std::filesystem::exists(web + "/session.key"), c.key_left);
    // The next start, on a sound disk, finds a key it can keep.
    auto key = load_session_key(data.path(), random);
    ASSERT_TRUE(key.has_value()) << key.error().fmt();
    EXPECT_EQ(read_text(web + "/session.key"), protocol::hex_lower(*key));
    // The recovered start leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(web + "/key.new"));
  }
}

// Parsing trims surrounding white space, including a UTF-8 no-break space, and accepts either
// case. It needs exactly 64 hex digits with nothing between them.
TEST(LoadSessionKey, FileContents) {
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  SessionKey want;
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string text;
    bool good;
  };
  const std::vector<Case> cases = {
      {"lower case", hex, true},
      {"upper case and a newline", upper + "\n", true},
      {"white space around", " \t\r\n" + hex + "\n\n", true},
      {"no-break space around", "\xc2\xa0" + hex + "\xc2\xa0", true},
      {"62 digits", hex.substr(2), false},
      {"66 digits", hex + "00", false},
      {"odd count", hex.substr(1), false},
      {"not hex", "zz" + hex.substr(2), false},
      {"space inside", hex.substr(0, 32) + " " + hex.substr(32), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    TempDir data;
    std::filesystem::create_directory(data.path() + "/web");
    const std::string path = data.path() + "/web/session.key";
    write_text(path, c.text);
    FakeRandom random;
    auto key = load_session_key(data.path(), random);
    EXPECT_EQ(key.has_value(), c.good) << c.name;
    if (key) {
      EXPECT_EQ(*key, want) << c.name;
    } else {
      // Every refusal gives this one text, naming the path and what removing the file costs.
      EXPECT_EQ(key.error().fmt(), path + " is not a session key (64 hex digits): remove it, and a new one is "
                                         "made, which signs every browser out")
          << c.name;
    }
    // The file is never replaced on a refusal.
    EXPECT_EQ(read_text(path), c.text) << c.name;
  }
}

// A byte that is not valid UTF-8 fails as a read of the path, not with the not-a-session-key
// refusal.
TEST(LoadSessionKey, NotUtf8) {
  TempDir data;
  std::filesystem::create_directory(data.path() + "/web");
  const std::string path = data.path() + "/web/session.key";
  write_text(path, "\xff" + std::string(63, 'a'));
  FakeRandom random;
  auto key = load_session_key(data.path(), random);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().fmt().starts_with("read " + path + ": ")) << key.error().fmt();
}

// A key file that exists but cannot be read stops start-up and stays: a new
// key would sign every browser out on what may be a passing fault.
TEST(LoadSessionKey, UnreadableIsAnErrorNotANewKey) {
  TempDir data;
  std::filesystem::create_directory(data.path() + "/web");
  const std::string path = data.path() + "/web/session.key";
  FakeRandom random;
  {
    // A link to itself: stat fails with ELOOP, not ENOENT.
    ASSERT_EQ(::symlink("session.key", path.c_str()), 0);
    auto key = load_session_key(data.path(), random);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().code(), ELOOP);
    EXPECT_TRUE(key.error().fmt().starts_with("read " + path + ": ")) << key.error().fmt();
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    std::filesystem::remove(path);
  }
  {
    // A directory at the key's path gives EISDIR and is left in place.
    std::filesystem::create_directory(path);
    auto key = load_session_key(data.path(), random);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().code(), EISDIR);
    EXPECT_TRUE(key.error().fmt().starts_with("read " + path + ": ")) << key.error().fmt();
    EXPECT_TRUE(std::filesystem::is_directory(path));
  }
}

TEST(LoadSessionKey, WebDirectoryCannotBeMade) {
  TempDir data;
  // A plain file where web/ should be makes creating the directory fail.
  write_text(data.path() + "/web", "a file in the way");
  FakeRandom random;
  auto key = load_session_key(data.path(), random);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().fmt().starts_with("create " + data.path() + "/web: ")) << key.error().fmt();
}

// When the random source fails, no session.key is written.
TEST(LoadSessionKey, RandomFailureMakesNoFile) {
  TempDir data;
  BrokenRandom random;
  auto key = load_session_key(data.path(), random);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().fmt().starts_with("make " + data.path() + "/web/session.key: ")) << key.error().fmt();
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/web/session.key"));
}

}  // namespace
}  // namespace tolvo::web
