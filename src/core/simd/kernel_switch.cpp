/*
 * Asks the processor once for AVX2 and FMA and keeps the answers; on other architectures the
 * answer is false.
 */
#include "core/simd/kernel_switch.hpp"

namespace vorn::core::simd {

bool has_avx2(bool fma) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const bool avx2_fma = avx2 && __builtin_cpu_supports("fma");
  return fma ? avx2_fma : avx2;
#else
  (void)fma;
  return false;
#endif
}

}  // namespace vorn::core::simd
