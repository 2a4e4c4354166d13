/*
 * Tests serve's start-up pieces: link URL normalization, the loopback check, the data-directory
 * check, and build_state's step order and failure propagation. The table tests check both the
 * accepted values and the exact refusal text.
 */
#include "server/serve.h"

#include <any>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

TEST(NormalizeLinkUrlTest, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: refused
  } cases[] = {
      {"https://x///", "https://x"},
      {"  http://h:8/p  ", "http://h:8/p"},
      {"https://files.example.org:8443/base/", "https://files.example.org:8443/base"},
      {"https://", std::nullopt},
      {"https:///x", std::nullopt},
      {"ftp://x", std::nullopt},
      {"https://a b", std::nullopt},
      {"https://x?y", std::nullopt},
      {"https://x#y", std::nullopt},
      {"https://x<", std::nullopt},
      {"https://x>", std::nullopt},
      {"https://x\"", std::nullopt},
      {"https://x\\y", std::nullopt},
      {"HTTPS://x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = normalize_link_url(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      // The refusal quotes the input as given, before trimming.
      EXPECT_EQ(r.error().fmt(), "--link-url " + c.in +
                                     " is not an http:// or https:// address, such as "
                                     "https://files.example.org:8443");
    }
  }
}

TEST(CheckLoopbackTest, Table) {
  struct Case {
    std::string address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8733", true}, {"127.9.9.9:1", true},       {"[::1]:8733", true},
      {"0.0.0.0:8733", false},  {"[::]:8733", false},        {"[::ffff:127.0.0.1]:80", false},
      {"192.0.2.1:80", false},  {"[2001:db8::1]:443", false},
  };
  for (const Case& c : cases) {
    auto address = SocketAddress::parse(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    auto s = check_loopback(*address, false);
    EXPECT_EQ(s.has_value(), c.loopback) << c.address;
    if (!c.loopback) {
      EXPECT_EQ(s.error().fmt(),
                address->fmt() +
                    " is beyond loopback and this server speaks plain HTTP: put a TLS proxy in "
                    "front and pass --behind-tls-proxy");
    }
    // With behind_tls_proxy set, every address passes, loopback or not.
    EXPECT_TRUE(check_loopback(*address, true).has_value()) << c.address;
  }
}

TEST(CheckDataDirTest, NeedsDatabaseOrToken) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "serve_check_data_dir";
  // Clearing any earlier run's files keeps the first check from passing on a leftover token.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto s = check_data_dir(dir);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().fmt(), dir.string() + " holds no server: run `tolvo-server init` first");
  // Only existence is checked, so a one-byte token file is enough.
  std::ofstream(dir / "token") << "t";
  EXPECT_TRUE(check_data_dir(dir).has_value());
  std::filesystem::remove_all(dir);
}

// The state as serve builds it: the app's registrations copied in, its
// start steps run in order, the first failure returned as it is.
TEST(BuildStateTest, RunsTheRegisteredStepsInOrder) {
  // No open_repo hook is set, so repo stays empty, the readers and spool are skipped, and the
  // directory is never created.
  auto dir = std::filesystem::path(::testing::TempDir()) / "serve_build_state";
  std::vector<std::string> ran;
  StartHooks hooks;
  hooks.rename_observers.push_back([](AppState&, std::string_view, std::string_view) {});
  hooks.session_verifier = [](const AppState&, const Request&) -> std::expected<protocol::Hash, Response> {
    return std::unexpected(plain_text(401, "signed out: sign in again"));
  };
  hooks.start_steps.push_back([&ran](AppState& state, const std::filesystem::path& data) -> Status {
    // The registrations are in place before any step runs.
    EXPECT_EQ(state.rename_observers.size(), 1u);
    EXPECT_TRUE(state.session_verifier);
    ran.push_back("first in " + data.filename().string());
    return {};
  });
  hooks.start_steps.push_back([&ran](AppState& state, const std::filesystem::path&) -> Status {
    ran.push_back("second");
    // The value is stored as std::string so that the any_cast below to exactly that type succeeds.
    state.web = std::string("made by the second step");
    return {};
  });
  std::ostringstream err;
  auto state = build_state(dir, hooks, err);
  ASSERT_TRUE(state) << state.error().fmt();
  EXPECT_EQ(ran, (std::vector<std::string>{"first in serve_build_state", "second"}));
  EXPECT_EQ(std::any_cast<std::string>((*state)->web), "made by the second step");
  EXPECT_NE((*state)->blocking, nullptr);
  // build_state never sets clock, so this checks the AppState default.
  EXPECT_EQ((*state)->clock, &Clock::system());
  // No has_users hook is set, so no warning about missing users is written.
  EXPECT_EQ(err.str(), "");

  // Inserting at index 1 puts the failing step between the two others, so the second step must not
  // run.
  hooks.start_steps.insert(hooks.start_steps.begin() + 1, [](AppState&, const std::filesystem::path&) -> Status {
    return fail(Error::os(EACCES).context("open web/session.key"));
  });
  // Clearing ran lets it show only what this second run reached.
  ran.clear();
  auto failed = build_state(dir, hooks, err);
  ASSERT_FALSE(failed);
  // The error comes back unchanged, with its context prefix joined by ": ".
  EXPECT_EQ(failed.error().fmt(), "open web/session.key: " + Error::os(EACCES).fmt());
  EXPECT_EQ(ran, (std::vector<std::string>{"first in serve_build_state"}));
}

}  // namespace
}  // namespace tolvo::server
