/*
 * Checks JsonValue's own rules: number classes stay apart, objects compare as key-to-value maps
 * while arrays keep their order, normalized() sorts keys bytewise with the last repeat winning,
 * and every kind keeps its contents through copies and moves. The last case includes moving a
 * value that lives inside the target. The obj helper builds objects in the order given, so tests
 * can set up repeated keys and unsorted members.
 */
#include "protocol/json_value.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

// Members are pushed in the order listed, repeats kept; each value is moved out of the pair list,
// which is why the list is taken by value.
JsonValue obj(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonValue::Object o;
  for (auto& [k, v] : members) o.push_back(JsonMember{k, std::move(v)});
  return JsonValue::object(std::move(o));
}

TEST(JsonValue, NumberClassesNeverMix) {
  EXPECT_NE(JsonValue::u64(1), JsonValue::f64(1.0));
  EXPECT_EQ(JsonValue::i64(5), JsonValue::u64(5));  // one number, one form
  EXPECT_TRUE(JsonValue::i64(5).is_u64());
  EXPECT_TRUE(JsonValue::i64(-5).is_i64());
  EXPECT_NE(JsonValue::i64(-1), JsonValue::f64(-1.0));
  EXPECT_EQ(JsonValue::f64(0.0), JsonValue::f64(-0.0));
  EXPECT_NE(JsonValue::null(), JsonValue::boolean(false));
  EXPECT_NE(JsonValue::string("1"), JsonValue::u64(1));
}

TEST(JsonValue, ObjectsCompareAsMaps) {
  JsonValue a = obj({{"a", JsonValue::u64(1)}, {"b", JsonValue::null()}});
  JsonValue b = obj({{"b", JsonValue::null()}, {"a", JsonValue::u64(1)}});
  // The first a (9) is overwritten by the later a (1), so the normalized forms match and this
  // equals a.
  JsonValue repeated = obj({{"a", JsonValue::u64(9)}, {"b", JsonValue::null()},
                            {"a", JsonValue::u64(1)}});
  JsonValue missing = obj({{"a", JsonValue::u64(1)}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, repeated);
  // Normalized, missing holds one member against two, so the size check already fails.
  EXPECT_NE(a, missing);
  // Arrays keep order.
  EXPECT_NE(JsonValue::array({JsonValue::u64(1), JsonValue::u64(2)}),
            JsonValue::array({JsonValue::u64(2), JsonValue::u64(1)}));
}

TEST(JsonValue, NormalizedSortsBytewiseAndLastWins) {
  // Both b members are objects and the later one wins whole: z from the first never shows, and
  // inner holds x and y from the second, with y = 4 rather than 2.
  JsonValue v = obj({{"\xc3\xa9", JsonValue::u64(1)},
                     {"b", obj({{"z", JsonValue::u64(1)}, {"y", JsonValue::u64(2)}})},
                     {"A", JsonValue::u64(3)},
                     {"b", obj({{"y", JsonValue::u64(4)}, {"x", JsonValue::u64(5)}})}});
  JsonValue n = v.normalized();
  const auto& o = n.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "A");
  EXPECT_EQ(o[1].key, "b");
  EXPECT_EQ(o[2].key, "\xc3\xa9");  // bytes above 0x7f sort after ASCII
  const auto& inner = o[1].value.as_object();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].key, "x");
  EXPECT_EQ(inner[1].key, "y");
  EXPECT_EQ(inner[1].value, JsonValue::u64(4));
}

// Values hold their contents by hand; every kind must survive being copied
// and moved, also into a value that holds the source (ASan catches misuse).
TEST(JsonValue, CopiesAndMovesKeepContents) {
  // UINT64_MAX and INT64_MIN check that bits_ carries the full 64-bit range through copies and
  // moves.
  const JsonValue kinds[] = {
      JsonValue::null(), JsonValue::boolean(true), JsonValue::u64(UINT64_MAX),
      JsonValue::i64(INT64_MIN), JsonValue::f64(-0.5), JsonValue::string(std::string(40, 'x')),
      JsonValue::array({JsonValue::string(std::string(40, 'y')), JsonValue::u64(2)}),
      obj({{"k", JsonValue::string(std::string(40, 'z'))}})};
  for (const JsonValue& v : kinds) {
    JsonValue copy = v;
    EXPECT_EQ(copy, v);
    JsonValue moved = std::move(copy);
    EXPECT_EQ(moved, v);
    EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): the contract
    // The target starts out holding a string, so each assignment must end that string before it
    // takes the new contents.
    JsonValue target = JsonValue::string(std::string(40, 'w'));
    target = moved;
    EXPECT_EQ(target, v);
    target = std::move(moved);
    EXPECT_EQ(target, v);
  }
  JsonValue nested = JsonValue::array({obj({{"a", JsonValue::string(std::string(40, 'a'))}})});
  // The source lives inside nested's own array; the move assignment takes it into a temporary
  // before destroy() frees the array that holds it.
  nested = std::move(nested.as_array()[0]);
  EXPECT_EQ(nested, obj({{"a", JsonValue::string(std::string(40, 'a'))}}));
  nested = std::move(nested.as_object()[0].value);
  EXPECT_EQ(nested, JsonValue::string(std::string(40, 'a')));
}

}  // namespace
}  // namespace tolvo::protocol
