// Byte counts for people, in reports.
#ifndef TOLVO_PROTOCOL_HUMAN_SIZE_H_
#define TOLVO_PROTOCOL_HUMAN_SIZE_H_

#include <cstdint>
#include <string>

namespace tolvo::protocol {

// Below 1024: "{n} bytes" ("1 bytes" too). Otherwise the count in KiB, MiB,
// GiB or TiB (never beyond: 2^50 is "1024.0 TiB") with one decimal, the unit
// chosen before rounding (1048575 is "1024.0 KiB") and halfway cases rounded
// to even on the exact double (1280 is "1.2 KiB").
std::string human_size(uint64_t n);

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_HUMAN_SIZE_H_
