// What other modules use of vorn_datastore.cache.utils in C++: its functions
// as the Python callables they hand to Python code (a partial, json's
// `default`).
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

inline pyrt::Exported generate_key_from_func_function{"vorn_datastore.cache.utils"};
inline pyrt::Exported serialize_pydantic_function{"vorn_datastore.cache.utils"};

}  // namespace vorn::datastore::cache
