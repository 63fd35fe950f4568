/*
 * Checks which kind each constructor yields, what equality tells apart, how integers beyond 64
 * bits survive, and how objects treat repeated keys.
 */
#include <gtest/gtest.h>

#include "core/value/json.hpp"
#include "core/value/value.hpp"

using vorn::core::Value;

TEST(Value, KindsAndEquality) {
  EXPECT_TRUE(Value().is_null());
  EXPECT_TRUE(Value(true).is_bool());
  EXPECT_TRUE(Value(3).is_int());
  EXPECT_TRUE(Value(2.5).is_float());
  EXPECT_TRUE(Value("x").is_string());
  EXPECT_NE(Value(1), Value(1.0));  // kinds are kept apart
  EXPECT_NE(Value(true), Value(1));
  EXPECT_EQ(Value(Value::Array{1, "a"}), Value(Value::Array{1, "a"}));
}

TEST(Value, BigIntegersKeepTheirDigits) {
  // The magnitude is 2^64 + 1, one too large even for unsigned 64 bits; truncated, it would wrap
  // to 1.
  const Value big(Value::BigInt{"-18446744073709551617"});
  EXPECT_TRUE(big.is_big_int());
  EXPECT_FALSE(big.is_int() || big.is_number());  // consumers that take 64 bits never read it as one
  EXPECT_EQ(big.big_int_digits(), "-18446744073709551617");
  EXPECT_EQ(big, Value(Value::BigInt{"-18446744073709551617"}));
  EXPECT_NE(big, Value(Value::BigInt{"18446744073709551617"}));
  EXPECT_EQ(vorn::core::python_type_name(big), "int");
  EXPECT_EQ(vorn::core::to_json(Value(Value::Array{big, 1})), "[-18446744073709551617,1]");
}

TEST(Value, ObjectsKeepOrderAndReplaceOnSet) {
  Value v;
  // The first set turns the null value into an object.
  v.set("b", 1);
  v.set("a", 2);
  v.set("b", 3);
  // ASSERT stops the test here, because the indexing below needs an object with entries.
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.as_object().size(), 2u);
  // Setting "b" again keeps its first slot, so the order stays b, a.
  EXPECT_EQ(v.as_object()[0].first, "b");
  EXPECT_EQ(*v.find("b"), Value(3));
  EXPECT_EQ(v.find("zz"), nullptr);
  // Lookup on a non-object also yields a null pointer.
  EXPECT_EQ(Value(1).find("a"), nullptr);
}
