// Float32 dot products for cosine search: an AVX2/FMA kernel chosen at run
// time when the processor has it, else a portable one (no -march flags).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::core::in_memory {

// Sum of a[i] * b[i].
float dot(const float* a, const float* b, std::size_t dim);
// The kernel dot() runs (fetched once by a loop over many rows).
using DotFn = float (*)(const float*, const float*, std::size_t);
DotFn dot_kernel();
// out[i] = dot(q, rows[i]) for i < n.
void dot_rows(const float* q, const float* const* rows, std::size_t n, std::size_t dim, float* out);
// As dot_rows, the rows split across up to `max_threads` threads (this one
// included) when there are enough products to share; the same results.
void dot_rows_split(const float* q, const float* const* rows, std::size_t n, std::size_t dim, float* out,
                    std::size_t max_threads);
// The threads a large ranking uses: the machine's cores, at most 8.
std::size_t dot_threads();
// "avx2" or "portable": the kernel in use.
const char* dot_kernel_name();
// Forces the portable kernel (tests compare both).
void force_portable_kernel(bool on);

}  // namespace vorn::core::in_memory
