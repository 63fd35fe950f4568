/*
 * Computes float32 dot products, one pair at a time or one query against many rows, with the
 * instruction set picked at run time. Each entry point gets its function from kernel(), which
 * weighs the processor's features and a process-wide override flag. The row loops fetch it once
 * and reuse it, so a change of the flag cannot mix kernels within one dot_rows call. The split
 * pass cuts the rows into slices, runs dot_rows on each and joins its threads before it returns.
 */
#include "core/in_memory/vector_kernel.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include <atomic>

#include "core/in_memory/tuning.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORN_X86 1
#endif

namespace vorn::core::in_memory {

namespace {

// Eight independent partial sums, so the compiler may vectorise without
// reassociating one running sum.
float dot_portable(const float* a, const float* b, std::size_t dim) {
  float acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= dim; i += 8)
    for (std::size_t k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  // With dim 19, two rounds of eight leave three products for this scalar tail.
  float s = 0;
  for (; i < dim; ++i) s += a[i] * b[i];
  return s + ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

#ifdef VORN_X86
// Adds the upper four lanes to the lower four, then neighbours, then the two remaining halves.
__attribute__((target("avx2,fma"))) float hsum256(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 shuf = _mm_movehdup_ps(lo);
  __m128 sums = _mm_add_ps(lo, shuf);
  shuf = _mm_movehl_ps(shuf, sums);
  sums = _mm_add_ss(sums, shuf);
  return _mm_cvtss_f32(sums);
}

// Needs AVX2 and FMA on the running processor, so kernel() hands it out only after has_avx2().
// Four separate sums let fused multiply-adds overlap instead of each waiting for the last. With
// dim 110, three rounds take 96 values, one step of eight follows and six are added singly.
__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, std::size_t dim) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= dim; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float s = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < dim; ++i) s += a[i] * b[i];
  return s;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

std::atomic<bool> portable_forced{false};

DotFn kernel() {
#ifdef VORN_X86
  if (!portable_forced.load(std::memory_order_relaxed) && has_avx2()) return &dot_avx2;
#endif
  return &dot_portable;
}

}  // namespace

float dot(const float* a, const float* b, std::size_t dim) { return kernel()(a, b, dim); }

DotFn dot_kernel() { return kernel(); }

void dot_rows(const float* q, const float* const* rows, std::size_t n, std::size_t dim, float* out) {
  const DotFn fn = kernel();
  for (std::size_t i = 0; i < n; ++i) {
    // Asks for the start of the row two ahead; the bound keeps the read of the pointer array
    // inside n.
    if (i + 2 < n) __builtin_prefetch(rows[i + 2]);
    out[i] = fn(q, rows[i], dim);
  }
}

void dot_rows_split(const float* q, const float* const* rows, std::size_t n, std::size_t dim, float* out,
                    std::size_t max_threads) {
  const std::size_t work = n * std::max<std::size_t>(dim, 1);
  // 10,000 rows of 768 values are 7,680,000 products, which gives 3 parts: two helpers take 3,334
  // rows each and this thread 3,332.
  std::size_t parts = std::min<std::size_t>({max_threads, work / kDotWorkPerThread, n});
  if (parts < 2) {
    dot_rows(q, rows, n, dim, out);
    return;
  }
  // Equal slices of rows; this thread takes the last one. Each product is the
  // same kernel's on the same values, so the results do not depend on the split.
  const std::size_t step = (n + parts - 1) / parts;
  std::vector<std::thread> helpers;
  helpers.reserve(parts - 1);
  std::size_t begin = 0;
  // `begin` moves on only after a thread has started, so when one fails to start it still marks
  // the first row nobody has taken.
  try {
    for (std::size_t p = 0; p + 1 < parts; ++p, begin += step)
      helpers.emplace_back(dot_rows, q, rows + begin, step, dim, out + begin);
  } catch (const std::system_error&) {
    // no thread to be had: the rest runs here
  }
  dot_rows(q, rows + begin, n - begin, dim, out + begin);
  // The helpers write into the caller's `out`, and destroying an unjoined thread would end the
  // process.
  for (std::thread& t : helpers) t.join();
}

std::size_t dot_threads() {
  // hardware_concurrency() may report 0 when the count is unknown; the lower bound turns that into
  // 1.
  static const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxDotThreads);
  return threads;
}

const char* dot_kernel_name() { return kernel() == &dot_portable ? "portable" : "avx2"; }

void force_portable_kernel(bool on) { portable_forced.store(on, std::memory_order_relaxed); }

}  // namespace vorn::core::in_memory
