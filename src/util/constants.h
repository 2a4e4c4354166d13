// Values that more than one subsystem must agree on.
#ifndef TOLVO_UTIL_CONSTANTS_H_
#define TOLVO_UTIL_CONSTANTS_H_

#include <cstdint>

namespace tolvo {

inline constexpr char kProgramName[] = "tolvo-server";
inline constexpr char kVersion[] = "0.1.19";

}  // namespace tolvo

#endif  // TOLVO_UTIL_CONSTANTS_H_
