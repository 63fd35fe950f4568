// Cosine similarity over dense double vectors, header-free of Python.
#pragma once

#include <cstddef>
#include <span>

namespace vorn::core {

// Cosine similarity of two vectors of the same length (std::invalid_argument
// otherwise). A zero vector (and
// the empty vector) has similarity 0 with every vector. Results are clamped
// to [-1, 1] against rounding.
double cosine(std::span<const double> a, std::span<const double> b);

// Similarity of `count` rows of `b` (row-major, `dim` columns each) with
// rows of `a`, written to out[0..count). `a_stride` is 0 to compare every
// row of `b` with the single vector `a`, or `dim` to compare row i of `a`
// with row i of `b`.
void cosine_rows(const double* a, std::size_t a_stride, const double* b, std::size_t count, std::size_t dim,
                 double* out);

}  // namespace vorn::core
