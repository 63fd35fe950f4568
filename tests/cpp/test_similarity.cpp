/*
 * Checks cosine similarity at two levels. Small hand-computed pairs fix the definition of the
 * pairwise function, which then serves as the reference for the row functions on random data. The
 * row tests vary length, stride, element type and kernel, and compare within a small tolerance
 * because kernels may sum in a different order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/similarity/cosine.hpp"

using vorn::core::cosine;
using vorn::core::cosine_rows;
using Vec = std::vector<double>;

struct CosineCase {
  const char* name;
  Vec a, b;
  double expected;
};

class CosinePairs : public ::testing::TestWithParam<CosineCase> {};

// Both argument orders are tried, since the similarity is symmetric.
TEST_P(CosinePairs, MatchesDefinition) {
  const auto& c = GetParam();
  EXPECT_NEAR(cosine(c.a, c.b), c.expected, 1e-12) << c.name;
  EXPECT_NEAR(cosine(c.b, c.a), c.expected, 1e-12) << c.name;
}

// In "seven" the dot product is 6 and the lengths are the roots of 7 and 6, giving 6 / sqrt(42). A
// zero or empty vector has no direction, and the result is defined as 0 instead of a division by
// zero.
INSTANTIATE_TEST_SUITE_P(
    Table, CosinePairs,
    ::testing::Values(CosineCase{"identical", {1, 2, 3}, {1, 2, 3}, 1.0},
                      CosineCase{"scaled", {1, 2, 3}, {2, 4, 6}, 1.0},
                      CosineCase{"opposite", {1, -2}, {-1, 2}, -1.0},
                      CosineCase{"orthogonal", {1, 0}, {0, 5}, 0.0},
                      CosineCase{"45 degrees", {1, 0}, {1, 1}, 1.0 / std::sqrt(2.0)},
                      // lengths that are not a multiple of the unrolled width
                      CosineCase{"seven", {1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 0}, 6.0 / std::sqrt(42.0)},
                      CosineCase{"zero vector", {0, 0, 0}, {1, 2, 3}, 0.0},
                      CosineCase{"empty", {}, {}, 0.0}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "45 degrees" becomes
      // 45_degrees. The cast is needed because isalnum is undefined for negative char values.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Cosine, RejectsDifferentLengths) { EXPECT_THROW(cosine(Vec{1, 2}, Vec{1, 2, 3}), std::invalid_argument); }

// Rounding can push the quotient for equal vectors just above 1, which would break callers such as
// acos, so the upper bound is checked exactly.
TEST(Cosine, StaysWithinUnitRangeAgainstRounding) {
  Vec v{0.1, 0.2, 0.3, 0.7, 1e-9, 3.3, 0.01};
  double c = cosine(v, v);
  EXPECT_LE(c, 1.0);
  EXPECT_NEAR(c, 1.0, 1e-15);
}

// Rows agree with the pairwise function, for one shared query and row by row.
TEST(CosineRows, AgreeWithPairwiseFunction) {
  // A fixed seed keeps the data the same from run to run.
  std::mt19937 gen(7);
  std::normal_distribution<double> dist;
  const std::size_t count = 9, dim = 13;
  Vec a(count * dim), b(count * dim);
  for (auto& x : a) x = dist(gen);
  for (auto& x : b) x = dist(gen);
  Vec shared(count), paired(count);
  // A step of 0 keeps the first argument on its first row for every comparison; a step of dim
  // moves it along with the second.
  cosine_rows(a.data(), 0, b.data(), count, dim, shared.data());
  cosine_rows(a.data(), dim, b.data(), count, dim, paired.data());
  std::span<const double> first(a.data(), dim);
  for (std::size_t r = 0; r < count; ++r) {
    std::span<const double> row(b.data() + r * dim, dim), arow(a.data() + r * dim, dim);
    EXPECT_NEAR(shared[r], cosine(first, row), 1e-12);
    EXPECT_NEAR(paired[r], cosine(arow, row), 1e-12);
  }
}

TEST(CosineRows, NoRowsWritesNothing) {
  double out = 42;
  // With a count of 0 the null row pointer must not be read, and the output must keep its old
  // value.
  cosine_rows(Vec{1.0}.data(), 0, nullptr, 0, 1, &out);
  EXPECT_EQ(out, 42);
}

// Both kernels, every pairing of float32 and float64, strided rows and
// lengths around the unrolled widths agree with the double definition.
TEST(CosineRows, KernelsAndTypesAgree) {
  using vorn::core::FloatRows;
  using vorn::core::FloatType;
  std::mt19937 gen(11);
  std::normal_distribution<double> dist;
  for (std::size_t dim : {0, 1, 3, 4, 15, 16, 17, 33, 384}) {
    // The stride leaves three random numbers after each row, so a kernel that ignores it or reads
    // past dim gives a different result.
    const std::size_t count = 5, stride = dim + 3;
    Vec a(count * stride), b(count * stride);
    for (auto& x : a) x = static_cast<float>(dist(gen));  // exactly representable in float32
    for (auto& x : b) x = static_cast<float>(dist(gen));
    std::vector<float> a32(a.begin(), a.end()), b32(b.begin(), b.end());
    for (bool portable : {false, true}) {
      // This switch is global state and stays set until it is changed again.
      vorn::core::force_portable_cosine(portable);
      for (int types = 0; types < 4; ++types) {
        // Bit 0 selects float32 for a and bit 1 for b, so 0 to 3 covers all four pairings.
        const bool fa = types & 1, fb = types & 2;
        // The cast gives both branches the common type const void*; the type tag beside it must
        // match the buffer chosen.
        const FloatRows ra{fa ? static_cast<const void*>(a32.data()) : a.data(),
                           fa ? FloatType::kFloat32 : FloatType::kFloat64, count, dim, stride};
        const FloatRows rb{fb ? static_cast<const void*>(b32.data()) : b.data(),
                           fb ? FloatType::kFloat32 : FloatType::kFloat64, count, dim, stride};
        Vec shared(count), paired(count);
        // True shares the first row of ra among all rows of rb; false pairs them row by row.
        vorn::core::cosine_rows(ra, true, rb, shared.data());
        vorn::core::cosine_rows(ra, false, rb, paired.data());
        std::span<const double> first(a.data(), dim);
        for (std::size_t r = 0; r < count; ++r) {
          std::span<const double> row(b.data() + r * stride, dim), arow(a.data() + r * stride, dim);
          EXPECT_NEAR(shared[r], cosine(first, row), 1e-12) << dim << " " << types << " " << portable;
          EXPECT_NEAR(paired[r], cosine(arow, row), 1e-12) << dim << " " << types << " " << portable;
        }
      }
    }
    // Restores the default choice for the name check below and for later tests.
    vorn::core::force_portable_cosine(false);
  }
  // Either name is accepted, as the kernel depends on the machine.
  EXPECT_TRUE(std::string(vorn::core::cosine_kernel_name()) == "avx2" ||
              std::string(vorn::core::cosine_kernel_name()) == "portable");
}
