/*
 * Pins each name function to fixed cases: the order and bounds of make's checks, the error texts,
 * byte order, the base64 round trip and its refusals, display escaping, conflict name shapes and
 * 255-byte cuts, and the abort when a conflict name breaks the rule.
 */
#include "protocol/name.h"

#include <string>

#include <gtest/gtest.h>

#include "protocol/base64.h"

namespace tolvo::protocol {
namespace {

// long_with_slash is both over 1024 bytes and holds '/', so kSeparator shows the separator check
// comes first; "...", ". " and ".tolvo" show that only the exact names "." and ".." are refused.
TEST(NameTest, MakeChecksTheRuleInOrder) {
  using K = NameError::Kind;
  std::string long_with_slash(2000, 'a');
  long_with_slash[1500] = '/';
  struct Case {
    std::string bytes;
    std::optional<K> error;
  } const cases[] = {
      {"", K::kEmpty},
      {".", K::kDot},
      {"..", K::kDot},
      {"...", std::nullopt},
      {". ", std::nullopt},
      {".a", std::nullopt},
      {".tolvo", std::nullopt},
      {"\xff", std::nullopt},
      {"a/b", K::kSeparator},
      {"/", K::kSeparator},
      {std::string("ab\0", 3), K::kSeparator},
      {std::string(1024, 'x'), std::nullopt},
      {std::string(1025, 'x'), K::kTooLong},
      {long_with_slash, K::kSeparator},
  };
  for (const auto& c : cases) {
    auto n = Name::make(c.bytes);
    if (c.error) {
      ASSERT_FALSE(n.has_value()) << c.bytes.size();
      EXPECT_EQ(n.error().kind, *c.error) << c.bytes.size();
    } else {
      // gtest builds the streamed message only when the assertion fails, so n.error() runs only
      // when n holds an error.
      ASSERT_TRUE(n.has_value()) << n.error().debug();
      EXPECT_EQ(n->bytes(), c.bytes);
    }
  }
}

TEST(NameTest, ErrorTexts) {
  struct Case {
    NameError::Kind kind;
    const char* message;
    const char* debug;
  } const cases[] = {
      {NameError::kEmpty, "empty name", "Empty"},
      {NameError::kDot, "`.` and `..` are not entry names", "Dot"},
      {NameError::kSeparator, "name contains `/` or NUL", "Separator"},
      {NameError::kTooLong, "name longer than 1024 bytes", "TooLong"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameError{c.kind}.fmt(), c.message);
    EXPECT_STREQ(NameError{c.kind}.debug(), c.debug);
  }
}

// The last two pairs hold only under unsigned comparison, which puts every byte from 0x80 up after
// all ASCII bytes.
TEST(NameTest, OrderIsBytewiseUnsignedPrefixFirst) {
  auto n = [](std::string s) { return *Name::make(std::move(s)); };
  EXPECT_LT(n("a"), n("ab"));
  EXPECT_LT(n("B"), n("a"));
  EXPECT_LT(n("z"), n("\x80"));
  EXPECT_LT(n("\x7f"), n("\xff"));
}

// A name that is not UTF-8 survives the round trip, since the rule puts no text encoding on names.
TEST(NameTest, Base64Form) {
  EXPECT_EQ(Name::make("report.pdf")->to_base64(), "cmVwb3J0LnBkZg==");
  EXPECT_EQ(Name::make("\xff")->to_base64(), "/w==");
  auto back = Name::from_base64("/w==");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bytes(), "\xff");
}

// The first four texts decode and then fail the rule, so NameError::fmt gives their messages; the
// empty text decodes to no bytes. The rest fail in base64_decode, whose message passes through
// unchanged.
TEST(NameTest, FromBase64Refusals) {
  struct Case {
    std::string text;
    const char* message;
  } const cases[] = {
      {base64_encode("a/b"), "name contains `/` or NUL"},
      {base64_encode("."), "`.` and `..` are not entry names"},
      {base64_encode(std::string(1025, 'x')), "name longer than 1024 bytes"},
      {"", "empty name"},
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"Q", "Invalid input length: 1"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QQ==\n", "Invalid symbol 10, offset 4."},
      {"QQ-=", "Invalid symbol 45, offset 2."},
      {"_w==", "Invalid symbol 95, offset 0."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
  };
  for (const auto& c : cases) {
    auto r = Name::from_base64(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// Each byte of an ill-formed or truncated sequence is escaped on its own and reading resumes at
// the next byte; '<' and '"' are copied as they are.
TEST(DisplayNameTest, EscapesEveryByteOutsideWellFormedCharacters) {
  struct Case {
    std::string bytes;
    const char* text;
  } const cases[] = {
      {"plain.txt", "plain.txt"},
      {"f\xffo", "f\\xffo"},
      {"\xff", "\\xff"},
      {"end\xe2\x82", "end\\xe2\\x82"},
      {"\xe2\x82x", "\\xe2\\x82x"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"smile \xf0\x9f\x98\x80", "smile \xf0\x9f\x98\x80"},
      {"caf\xc3\xa9 <b>\"", "caf\xc3\xa9 <b>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.bytes), c.text);
}

// The bracketed form keeps the space of "seq 12" and the plain form turns it into '-'; n = 1
// prints 2, n = 2 prints 3, and only the last '.' splits off an extension.
TEST(ConflictNameTest, Examples) {
  using F = ConflictForm;
  struct Case {
    const char* name;
    uint32_t n;
    F form;
    const char* result;
  } const cases[] = {
      {"report.pdf", 0, F::kBracketed, "report (conflict restored seq 12).pdf"},
      {"report.pdf", 1, F::kBracketed, "report (conflict restored seq 12 2).pdf"},
      {"archive.tar.gz", 0, F::kBracketed, "archive.tar (conflict restored seq 12).gz"},
      {".profile", 0, F::kBracketed, ".profile (conflict restored seq 12)"},
      {"notes.", 0, F::kBracketed, "notes (conflict restored seq 12)."},
      {"report.pdf", 0, F::kPlain, "report.pdf.conflict-restored-seq-12"},
      {"report.pdf", 2, F::kPlain, "report.pdf.conflict-restored-seq-12-3"},
      {".profile", 0, F::kPlain, ".profile.conflict-restored-seq-12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_name(*Name::make(c.name), "restored", "seq 12", c.n, c.form).bytes(),
              c.result);
  }
}

TEST(ConflictNameTest, CutsToTwoHundredFiftyFiveBytes) {
  const std::string suffix = " (conflict restored seq 12)";
  auto bracketed = [](const std::string& name) {
    return conflict_name(*Name::make(name), "restored", "seq 12", 0, ConflictForm::kBracketed)
        .bytes();
  };
  // Without an extension the stem keeps 255 - suffix bytes.
  const std::string plain_255(255, 'a');
  // The suffix is 27 bytes and the name has no '.', so cut_length(255, 27) keeps 228 bytes.
  EXPECT_EQ(bracketed(plain_255), std::string(255 - suffix.size(), 'a') + suffix);

  // The extension is kept while it fits.
  const std::string with_ext = std::string(300, 'a') + ".txt";
  // The stem is 300 bytes and ext is ".txt"; cut_length(300, 31) keeps 224, and 224 + 27 + 4 =
  // 255.
  EXPECT_EQ(bracketed(with_ext), std::string(255 - suffix.size() - 4, 'a') + suffix + ".txt");

  // A 250-byte extension cannot stand beside the suffix: the whole name is
  // cut and the suffix ends the result.
  const std::string long_ext = "a." + std::string(249, 'e');
  const std::string r = bracketed(long_ext);
  // ext is 250 bytes and 250 + 27 >= 255, so the whole 251-byte name is cut to 228 bytes.
  EXPECT_EQ(r, long_ext.substr(0, 255 - suffix.size()) + suffix);

  // The longest names come out at 255 bytes in both forms.
  const std::string longest(1024, 'n');
  EXPECT_EQ(bracketed(longest).size(), 255u);
  // For n = 7 the plain suffix is 27 bytes, so 228 bytes of the name come before it.
  EXPECT_EQ(conflict_name(*Name::make(longest), "restored", "seq 12", 7, ConflictForm::kPlain)
                .bytes(),
            std::string(255 - 27, 'n') + ".conflict-restored-seq-12-8");
}

TEST(ConflictNameTest, CutMaySplitAMultiByteCharacter) {
  // 100 two-byte characters: 200 bytes, cut at an odd count.
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";
  const auto r = conflict_name(*Name::make(name), "restored", "seq 123456789012345678901234567890",
                               0, ConflictForm::kBracketed);
  EXPECT_EQ(r.bytes().size(), 255u);
  EXPECT_EQ(static_cast<uint8_t>(r.bytes()[198]), 0xc3);  // half of a character stays
}

TEST(ConflictNameTest, SlashesAndOtherBytesInTagOrDetail) {
  const Name name = *Name::make("a.txt");
  // A '/' in detail becomes '_' in the bracketed form and '-' in the plain form, which also turns
  // detail's '.' into '-'.
  EXPECT_EQ(conflict_name(name, "restored", "x/y", 0, ConflictForm::kBracketed).bytes(),
            "a (conflict restored x_y).txt");
  EXPECT_EQ(conflict_name(name, "restored", "x/y", 0, ConflictForm::kPlain).bytes(),
            "a.txt.conflict-restored-x-y");
  // Every byte of a two-byte character becomes a dash; '_' stays.
  EXPECT_EQ(conflict_name(name, "re_st", "caf\xc3\xa9.", 0, ConflictForm::kPlain).bytes(),
            "a.txt.conflict-re_st-caf---");
}

TEST(ConflictNameTest, LargestCounter) {
  const Name name = *Name::make("a");
  // n + 1 is computed in 64 bits, so UINT32_MAX prints 4294967296.
  EXPECT_EQ(conflict_name(name, "t", "d", UINT32_MAX, ConflictForm::kBracketed).bytes(),
            "a (conflict t d 4294967296)");
}

TEST(ConflictNameDeathTest, ResultBreakingTheRuleAborts) {
  const Name name = *Name::make("a");
  // Only '/' is replaced, so the NUL stays, make reports kSeparator and conflict_name aborts.
  EXPECT_DEATH(conflict_name(name, "t", std::string("\0", 1), 0, ConflictForm::kBracketed),
               "a conflict name is built from a valid name: Separator");
  // The 2000-byte detail leaves cut_length at 0, so the result is the suffix alone, which make
  // refuses as over 1024 bytes.
  EXPECT_DEATH(conflict_name(name, "t", std::string(2000, 'd'), 0, ConflictForm::kBracketed),
               "a conflict name is built from a valid name: TooLong");
}

}  // namespace
}  // namespace tolvo::protocol
