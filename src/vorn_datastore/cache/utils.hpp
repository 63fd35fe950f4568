// What other modules use of vorn_datastore.cache.utils in C++: its functions
// as the Python callables they hand to Python code (a partial, json's
// `default`).
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

inline pyrt::Exported generate_key_from_func_function{"vorn_datastore.cache.utils"};
inline pyrt::Exported serialize_pydantic_function{"vorn_datastore.cache.utils"};

// The default key of a call, what generate_key_from_func(func_name, *args,
// **kwargs) returns: `args` a tuple, `kwargs` a dict or None.
pybind11::str default_key(pybind11::handle func_name, pybind11::handle args, pybind11::handle kwargs);

}  // namespace vorn::datastore::cache
