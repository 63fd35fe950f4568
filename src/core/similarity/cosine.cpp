#include "core/similarity/cosine.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorn::core {
namespace {

// Four independent accumulators per sum let the compiler keep them in SIMD
// registers (a single running sum cannot be reordered under strict IEEE).
constexpr std::size_t kLanes = 4;

struct Sums {
  double dot = 0, aa = 0, bb = 0;
};

template <bool NeedAA>
Sums sums(const double* a, const double* b, std::size_t dim) {
  double dot[kLanes] = {}, aa[kLanes] = {}, bb[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= dim; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      dot[k] += a[i + k] * b[i + k];
      bb[k] += b[i + k] * b[i + k];
      if constexpr (NeedAA) aa[k] += a[i + k] * a[i + k];
    }
  }
  Sums s;
  for (; i < dim; ++i) {
    s.dot += a[i] * b[i];
    s.bb += b[i] * b[i];
    if constexpr (NeedAA) s.aa += a[i] * a[i];
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    s.dot += dot[k];
    s.bb += bb[k];
    s.aa += aa[k];
  }
  return s;
}

double finish(double dot, double aa, double bb) {
  if (aa == 0.0 || bb == 0.0) return 0.0;
  return std::clamp(dot / (std::sqrt(aa) * std::sqrt(bb)), -1.0, 1.0);
}

}  // namespace

double cosine(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) throw std::invalid_argument("cosine: vectors differ in length");
  Sums s = sums<true>(a.data(), b.data(), a.size());
  return finish(s.dot, s.aa, s.bb);
}

void cosine_rows(const double* a, std::size_t a_stride, const double* b, std::size_t count, std::size_t dim,
                 double* out) {
  if (a_stride == 0) {
    double aa = sums<false>(a, a, dim).bb;
    for (std::size_t r = 0; r < count; ++r) {
      Sums s = sums<false>(a, b + r * dim, dim);
      out[r] = finish(s.dot, aa, s.bb);
    }
    return;
  }
  for (std::size_t r = 0; r < count; ++r) {
    Sums s = sums<true>(a + r * a_stride, b + r * dim, dim);
    out[r] = finish(s.dot, s.aa, s.bb);
  }
}

}  // namespace vorn::core
