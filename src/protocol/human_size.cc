#include "protocol/human_size.h"

#include <cstdio>
#include <iterator>

#include <fmt/format.h>

namespace tolvo::protocol {

std::string human_size(uint64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double x = static_cast<double>(n) / 1024;
  size_t unit = 0;
  while (x >= 1024 && unit + 1 < std::size(kUnits)) {
    x /= 1024;
    ++unit;
  }
  // glibc's printf rounds the exact binary value, ties to even; scaling by
  // ten and rounding would round twice and away from zero ("1.3 KiB").
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, kUnits[unit]);
  return buf;
}

}  // namespace tolvo::protocol
