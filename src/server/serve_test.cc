#include "server/serve.h"

#include <fstream>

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
    EXPECT_TRUE(check_loopback(*address, true).has_value()) << c.address;
  }
}

TEST(CheckDataDirTest, NeedsDatabaseOrToken) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "serve_check_data_dir";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto s = check_data_dir(dir);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().fmt(), dir.string() + " holds no server: run `tolvo-server init` first");
  std::ofstream(dir / "token") << "t";
  EXPECT_TRUE(check_data_dir(dir).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvo::server
