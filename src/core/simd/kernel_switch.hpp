// The choice between a vector kernel and the portable code, made at run
// time (shipped builds carry no -march flags): the AVX2 kernel when the
// processor has it, unless tests have forced the portable code to compare
// both.
#pragma once

#include <atomic>

namespace vorn::core::simd {

// Whether the processor runs AVX2 (and FMA too when `fma`); asked once.
bool has_avx2(bool fma = false);

class KernelSwitch {
 public:
  explicit constexpr KernelSwitch(bool fma = false) : fma_(fma) {}
  bool vector() const { return !portable_.load(std::memory_order_relaxed) && has_avx2(fma_); }
  void force_portable(bool on) { portable_.store(on, std::memory_order_relaxed); }
  // "avx2" or "portable": the kernel in use.
  const char* name() const { return vector() ? "avx2" : "portable"; }

 private:
  bool fma_;
  std::atomic<bool> portable_{false};
};

}  // namespace vorn::core::simd
