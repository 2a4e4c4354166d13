// Test support for the request and reply records of the sync and web APIs:
// sample ids, the rejection prefixes, and readers of a record's text and of
// a body's refusal. Header-only; used by *_test.cc files.
#ifndef TOLVO_PROTOCOL_API_TESTING_H_
#define TOLVO_PROTOCOL_API_TESTING_H_

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/id.h"

namespace tolvo::protocol::api_testing {

constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kId2 = "ffffffffffffffffffffffffffffffff";

inline const std::string kShape = "422 Failed to deserialize the JSON body into the target type: ";
inline const std::string kSyntax = "400 Failed to parse the request body as JSON: ";

inline Id id(const char* hex) { return *Id::from_hex(hex); }

// The record's text; its counted length must match the text's.
template <typename T>
std::string text(const T& x) {
  std::string out;
  x.to_json(out);
  EXPECT_EQ(x.json_len(), out.size()) << out;
  return out;
}

// "" when T reads the body, else the refusal's status and text.
template <typename T>
std::string refusal(std::string_view body) {
  auto r = T::from_json_body(body);
  if (r) return "";
  return fmt::format("{} {}", r.error().status(), r.error().text());
}

}  // namespace tolvo::protocol::api_testing

#endif  // TOLVO_PROTOCOL_API_TESTING_H_
