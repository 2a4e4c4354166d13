/*
 * Checks that each Access and ObjectKind text parses to its value and formats back unchanged, that
 * Access orders read below write below manage, and that near-miss texts are refused.
 */
#include "protocol/access.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

TEST(AccessTest, TextsAndOrder) {
  struct Case {
    const char* text;
    Access access;
  } const cases[] = {
      {"read", Access::kRead}, {"write", Access::kWrite}, {"manage", Access::kManage}};
  for (const auto& c : cases) {
    auto a = Access::from_str(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(*a, c.access);
    EXPECT_EQ(a->fmt(), c.text);
  }
  // These comparisons rely on the defaulted operator<=>, which orders by the enum's numbers 0, 1
  // and 2.
  EXPECT_LT(Access(Access::kRead), Access(Access::kWrite));
  EXPECT_LT(Access(Access::kWrite), Access(Access::kManage));
  EXPECT_GE(Access(Access::kManage), Access(Access::kRead));
}

TEST(AccessTest, RefusesAnythingElseWithTheTextAsGiven) {
  // Case changes, surrounding spaces, empty text, a prefix and quotes are all refused, and each
  // message repeats the text exactly as given.
  for (std::string text : {"Read", " read", "read ", "", "admin", "rea", "\"write\""}) {
    auto a = Access::from_str(text);
    ASSERT_FALSE(a.has_value()) << text;
    EXPECT_EQ(a.error(), text + " is not an access level: read, write or manage");
  }
}

TEST(ObjectKindTest, NumbersAndTexts) {
  struct Case {
    ObjectKind kind;
    int number;
    const char* text;
  } const cases[] = {
      {ObjectKind::kFile, 0, "file"}, {ObjectKind::kDir, 1, "dir"}, {ObjectKind::kSymlink, 2, "symlink"}};
  for (const auto& c : cases) {
    // Pins the enum numbers, because they are the tag byte of a binary Content.
    EXPECT_EQ(c.kind.value(), c.number);
    EXPECT_EQ(c.kind.fmt(), c.text);
    EXPECT_EQ(ObjectKind::from_str(c.text), c.kind);
  }
  EXPECT_EQ(ObjectKind::from_str("File"), std::nullopt);
  EXPECT_EQ(ObjectKind::from_str("directory"), std::nullopt);
}

}  // namespace
}  // namespace tolvo::protocol
