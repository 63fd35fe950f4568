// Template and inline part of engine.hpp: what every caller compiles in
// (the engine's files call these per item).
#pragma once

#include <stdexcept>

#include "pyrt/compat.hpp"

namespace vorn::datastore::in_memory {

template <typename F>
auto translating(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const mem::FilterTypeError& e) {
    throw py::type_error(e.what());
  } catch (const mem::VectorError& e) {
    if (e.type_error) throw py::type_error(e.what());
    throw py::value_error(e.what());
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

inline std::uint64_t dict_version(PyObject* d) {
  return pyrt::compat::dict_version(d);
}

// Takes `mu`, the GIL released while waiting for it.
template <typename M>
void lock_releasing_gil(M& mu) {
  if (!mu.try_lock()) {
    py::gil_scoped_release nogil;
    mu.lock();
  }
}
inline Lock::Lock(EngineMutex& mu) : engine_(&mu) { lock_releasing_gil(mu); }
inline Lock::Lock(std::mutex& mu) : index_(&mu) { lock_releasing_gil(mu); }

}  // namespace vorn::datastore::in_memory
