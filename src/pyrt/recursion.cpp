#include "pyrt/recursion.hpp"

#include <pthread.h>

namespace pyrt::detail {

namespace {

// Lowest usable address of the calling thread's stack plus the reserve kept
// for the work done at the deepest level (Python calls into the caller's
// code, error reporting); 0 when the stack cannot be measured.
std::uintptr_t stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known || size == 0) return 0;
  std::size_t reserve = size / 4;
  if (reserve > (std::size_t{1} << 20)) reserve = std::size_t{1} << 20;
  return reinterpret_cast<std::uintptr_t>(low) + reserve;
}

}  // namespace

bool native_stack_low() {
  thread_local const std::uintptr_t floor = stack_floor();
  // the frame address, not a local's: sanitizers may move locals off the stack
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < floor;
}

}  // namespace pyrt::detail
