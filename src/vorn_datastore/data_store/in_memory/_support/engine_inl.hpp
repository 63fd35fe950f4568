// Template part of engine.hpp.
#pragma once

#include <stdexcept>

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

}  // namespace vorn::datastore::in_memory
