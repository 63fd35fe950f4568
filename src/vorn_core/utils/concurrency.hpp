// What other modules use of vorn_core.utils.concurrency in C++: the module's
// `asyncify` and `syncify` (a TypeError for an argument that is not callable),
// and the two functions as the Python callables the module binds.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"

namespace vorn::core_lib {

pybind11::object asyncify(pybind11::object func);
pybind11::object syncify(pybind11::object async_func);

// The module's function objects `asyncify` and `syncify`.
inline pyrt::Exported asyncify_function{"vorn_core.utils.concurrency"};
inline pyrt::Exported syncify_function{"vorn_core.utils.concurrency"};

}  // namespace vorn::core_lib
