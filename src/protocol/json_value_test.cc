#include "protocol/json_value.h"

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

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
  JsonValue repeated = obj({{"a", JsonValue::u64(9)}, {"b", JsonValue::null()},
                            {"a", JsonValue::u64(1)}});
  JsonValue missing = obj({{"a", JsonValue::u64(1)}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, repeated);
  EXPECT_NE(a, missing);
  // Arrays keep order.
  EXPECT_NE(JsonValue::array({JsonValue::u64(1), JsonValue::u64(2)}),
            JsonValue::array({JsonValue::u64(2), JsonValue::u64(1)}));
}

TEST(JsonValue, NormalizedSortsBytewiseAndLastWins) {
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

}  // namespace
}  // namespace tolvo::protocol
