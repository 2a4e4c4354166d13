/*
 * Checks human_size on a table of byte counts covering each unit step, halfway ties and both ends
 * of the range.
 */
#include "protocol/human_size.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

// UINT64_MAX becomes 2^64 as a double, which is 2^24 TiB, hence "16777216.0 TiB".
TEST(HumanSizeTest, Table) {
  struct Case {
    uint64_t n;
    const char* text;
  } const cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25: tie to even
      {1536, "1.5 KiB"},
      {1792, "1.8 KiB"},  // 1.75: tie to even
      {1048575, "1024.0 KiB"},  // unit chosen before rounding
      {1048576, "1.0 MiB"},
      {uint64_t{1} << 30, "1.0 GiB"},
      {uint64_t{1} << 40, "1.0 TiB"},
      {uint64_t{1} << 50, "1024.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace tolvo::protocol
