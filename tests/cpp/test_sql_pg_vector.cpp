/*
 * Checks the text form of vectors: each number is written as Python's repr would write it, then
 * joined with commas and no spaces inside square brackets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/sql/pg_vector.hpp"

namespace sql = vorn::core::sql;

TEST(PgVectorText, WritesNumbersAsPythonRepr) {
  // 0.1 + 0.2 needs 17 digits to be told from 0.3, while 0.1 needs one: the shortest text that
  // reads back exactly is used.
  const std::vector<std::pair<double, const char*>> cases{
      {1.0, "1.0"},         {2.5, "2.5"},       {-3.0, "-3.0"},         {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},       {1e-5, "1e-05"},        {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},             {1e16, "1e+16"},        {2.5e-7, "2.5e-07"},
      {1.2345e20, "1.2345e+20"},                {123456789.125, "123456789.125"},
      {-0.0, "-0.0"},       {0.0, "0.0"},       {1e100, "1e+100"},      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(sql::float_repr(value), text) << text;
}

TEST(PgVectorText, RoundTripsAndJoins) {
  EXPECT_EQ(sql::vector_text({}), "[]");
  EXPECT_EQ(sql::vector_text({1, 2.5, -3}), "[1.0,2.5,-3.0]");
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  for (int i = 0; i < 10000; ++i) {
    // The power runs from -20 to 19. The cast comes before the subtraction because the generator's
    // values are unsigned and would wrap.
    const double v = dist(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    EXPECT_EQ(std::stod(sql::float_repr(v)), v);
  }
}
