// Cosine similarity over dense float32/float64 vectors, header-free of Python.
// An AVX2/FMA kernel is chosen at run time when the processor has it, else a
// portable one (no -march flags in shipped builds). Sums are kept in double
// for both element types.
#pragma once

#include <cstddef>
#include <span>

namespace vorn::core {

enum class FloatType : unsigned char { kFloat32, kFloat64 };

// `count` rows of `dim` numbers; row r starts `r * stride` elements after
// `data`. Nothing is owned.
struct FloatRows {
  const void* data = nullptr;
  FloatType type = FloatType::kFloat64;
  std::size_t count = 0;
  std::size_t dim = 0;
  std::size_t stride = 0;  // in elements
};

// Cosine similarity of two vectors of the same length (std::invalid_argument
// otherwise). A zero vector (and the empty vector) has similarity 0 with
// every vector. Results are clamped to [-1, 1] against rounding.
double cosine(std::span<const double> a, std::span<const double> b);

// Similarity of `count` rows of `b` (row-major, `dim` columns each) with
// rows of `a`, written to out[0..count). `a_stride` is 0 to compare every
// row of `b` with the single vector `a`, or `dim` to compare row i of `a`
// with row i of `b`.
void cosine_rows(const double* a, std::size_t a_stride, const double* b, std::size_t count, std::size_t dim,
                 double* out);

// Similarity of every row of `b` with the first row of `a` (`shared`), or
// with the row of `a` at the same index (a.count == b.count), written to
// out[0..b.count). Both must have the same dim. Takes no lock and touches
// no global state: callable from many threads at once.
void cosine_rows(const FloatRows& a, bool shared, const FloatRows& b, double* out);

// "avx2" or "portable": the kernel in use.
const char* cosine_kernel_name();
// Forces the portable kernel (tests compare both).
void force_portable_cosine(bool on);

}  // namespace vorn::core
