/*
 * Computes cosine similarities by gathering the dot product and the two sums of squares in one
 * pass over a pair of vectors, then combining them in finish. Both row functions end in the
 * FloatRows overload, which checks the shapes and picks the instantiation for the two element
 * types; rows_typed then reads the kernel choice once and keeps it for the whole batch. That
 * choice comes from one switch shared by all calls, which force_portable_cosine sets.
 */
#include "core/similarity/cosine.hpp"

#include "core/simd/kernel_switch.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORN_COSINE_X86 1
#endif

namespace vorn::core {
namespace {

struct Sums {
  double dot = 0, aa = 0, bb = 0;
};

// Portable kernel. Four independent accumulators per sum let the compiler
// keep them in SIMD registers (a single running sum cannot be reordered
// under strict IEEE).
constexpr std::size_t kLanes = 4;

// With NeedAA false, aa stays 0 and the caller must get that sum elsewhere. For dim 10 the lanes
// take elements 0 to 7 and the tail loop takes 8 and 9.
template <bool NeedAA, typename TA, typename TB>
Sums sums_portable(const TA* a, const TB* b, std::size_t dim) {
  double dot[kLanes] = {}, aa[kLanes] = {}, bb[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= dim; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      const double x = a[i + k], y = b[i + k];
      dot[k] += x * y;
      bb[k] += y * y;
      if constexpr (NeedAA) aa[k] += x * x;
    }
  }
  Sums s;
  for (; i < dim; ++i) {
    const double x = a[i], y = b[i];
    s.dot += x * y;
    s.bb += y * y;
    if constexpr (NeedAA) s.aa += x * x;
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    s.dot += dot[k];
    s.bb += bb[k];
    s.aa += aa[k];
  }
  return s;
}

#ifdef VORN_COSINE_X86
// AVX2/FMA kernel: four doubles per register, four registers per sum in
// flight (16 elements per step) to cover the latency of the fused adds.
__attribute__((target("avx2,fma"))) inline __m256d load4(const double* p) { return _mm256_loadu_pd(p); }
// Widens four floats to doubles, so that float rows are summed in the same precision as double
// rows.
__attribute__((target("avx2,fma"))) inline __m256d load4(const float* p) {
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
// Adds the four lanes: (1, 2, 3, 4) folds to (4, 6), then to 10.
__attribute__((target("avx2,fma"))) inline double hsum(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
  const __m128d s = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// Call it only when the processor has both AVX2 and FMA, since the instructions fault elsewhere.
// For dim 23 the first loop takes 16 elements, the second 4 and the scalar tail 3.
template <bool NeedAA, typename TA, typename TB>
__attribute__((target("avx2,fma"))) Sums sums_avx2(const TA* a, const TB* b, std::size_t dim) {
  __m256d dot[4], bb[4], aa[4];
  for (int k = 0; k < 4; ++k) dot[k] = bb[k] = aa[k] = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    for (int k = 0; k < 4; ++k) {
      const __m256d x = load4(a + i + 4 * k), y = load4(b + i + 4 * k);
      dot[k] = _mm256_fmadd_pd(x, y, dot[k]);
      bb[k] = _mm256_fmadd_pd(y, y, bb[k]);
      if constexpr (NeedAA) aa[k] = _mm256_fmadd_pd(x, x, aa[k]);
    }
  }
  for (; i + 4 <= dim; i += 4) {
    const __m256d x = load4(a + i), y = load4(b + i);
    dot[0] = _mm256_fmadd_pd(x, y, dot[0]);
    bb[0] = _mm256_fmadd_pd(y, y, bb[0]);
    if constexpr (NeedAA) aa[0] = _mm256_fmadd_pd(x, x, aa[0]);
  }
  Sums s;
  s.dot = hsum(_mm256_add_pd(_mm256_add_pd(dot[0], dot[1]), _mm256_add_pd(dot[2], dot[3])));
  s.bb = hsum(_mm256_add_pd(_mm256_add_pd(bb[0], bb[1]), _mm256_add_pd(bb[2], bb[3])));
  if constexpr (NeedAA) s.aa = hsum(_mm256_add_pd(_mm256_add_pd(aa[0], aa[1]), _mm256_add_pd(aa[2], aa[3])));
  for (; i < dim; ++i) {
    const double x = a[i], y = b[i];
    s.dot += x * y;
    s.bb += y * y;
    if constexpr (NeedAA) s.aa += x * x;
  }
  return s;
}

#endif

// FMA is asked for because sums_avx2 uses fused multiply-adds; a processor with AVX2 alone gets
// the portable kernel.
simd::KernelSwitch kernels{/*fma=*/true};

bool use_avx2() { return kernels.vector(); }

template <bool NeedAA, typename TA, typename TB>
Sums sums(bool avx2, const TA* a, const TB* b, std::size_t dim) {
#ifdef VORN_COSINE_X86
  if (avx2) return sums_avx2<NeedAA>(a, b, dim);
#endif
  (void)avx2;
  return sums_portable<NeedAA>(a, b, dim);
}

// The zero test keeps a zero or empty vector from dividing by zero. The roots are taken separately
// because aa * bb can overflow first: with both at 1e200 the product is infinite, while the roots
// multiply to 1e200.
double finish(double dot, double aa, double bb) {
  if (aa == 0.0 || bb == 0.0) return 0.0;
  return std::clamp(dot / (std::sqrt(aa) * std::sqrt(bb)), -1.0, 1.0);
}

template <typename TA, typename TB>
void rows_typed(const FloatRows& a, bool shared, const FloatRows& b, double* out) {
  const auto* pa = static_cast<const TA*>(a.data);
  const auto* pb = static_cast<const TB*>(b.data);
  const std::size_t dim = b.dim;
  const bool avx2 = use_avx2();
  if (shared) {
    // The shared vector is passed on both sides, so its sum of squares comes back in bb. Taking it
    // once here lets the row loop skip that sum.
    const double aa = sums<false>(avx2, pa, pa, dim).bb;
    for (std::size_t r = 0; r < b.count; ++r) {
      const Sums s = sums<false>(avx2, pa, pb + r * b.stride, dim);
      out[r] = finish(s.dot, aa, s.bb);
    }
    return;
  }
  for (std::size_t r = 0; r < b.count; ++r) {
    const Sums s = sums<true>(avx2, pa + r * a.stride, pb + r * b.stride, dim);
    out[r] = finish(s.dot, s.aa, s.bb);
  }
}

}  // namespace

double cosine(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) throw std::invalid_argument("cosine: vectors differ in length");
  const Sums s = sums<true>(use_avx2(), a.data(), b.data(), a.size());
  return finish(s.dot, s.aa, s.bb);
}

void cosine_rows(const double* a, std::size_t a_stride, const double* b, std::size_t count, std::size_t dim,
                 double* out) {
  // A stride of 0 means a single shared row, so the count given for a is 1; the rows of b are
  // packed, with dim as their stride.
  const FloatRows ra{a, FloatType::kFloat64, a_stride == 0 ? 1 : count, dim, a_stride};
  const FloatRows rb{b, FloatType::kFloat64, count, dim, dim};
  cosine_rows(ra, a_stride == 0, rb, out);
}

void cosine_rows(const FloatRows& a, bool shared, const FloatRows& b, double* out) {
  // An empty b returns before the shape checks, so out is untouched and a differing dim is not
  // reported.
  if (b.count == 0) return;
  if (a.dim != b.dim) throw std::invalid_argument("cosine: vectors differ in length");
  if (!shared && a.count < b.count) throw std::invalid_argument("cosine: fewer rows in a than in b");
  const bool a32 = a.type == FloatType::kFloat32, b32 = b.type == FloatType::kFloat32;
  if (a32 && b32) return rows_typed<float, float>(a, shared, b, out);
  if (a32) return rows_typed<float, double>(a, shared, b, out);
  if (b32) return rows_typed<double, float>(a, shared, b, out);
  rows_typed<double, double>(a, shared, b, out);
}

const char* cosine_kernel_name() { return kernels.name(); }

void force_portable_cosine(bool on) { kernels.force_portable(on); }

}  // namespace vorn::core
