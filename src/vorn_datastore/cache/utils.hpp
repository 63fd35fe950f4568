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

// Default keys of calls made before, kept per decorated function in a dict
// (`kept`): the default key of a call whose arguments (positional and named
// values) are all exact texts of moderate length or exact integers (no bool)
// follows from those values alone (their text cannot change, and no two
// equal ones have different texts), so the key made for them once is used
// again. At most a fixed number are kept, the oldest dropped first.
class KeptKeys {
 public:
  // Reads the key kept for the call (`args` a tuple, `kwargs` a dict or
  // null): the key, or a null object (then `keep` may keep the key made).
  KeptKeys(pybind11::handle kept, pybind11::handle args, pybind11::handle kwargs);
  pybind11::object found() const { return found_; }
  // Keeps `key` (an exact str) for the call, when its arguments allow it.
  void keep(pybind11::handle key);

 private:
  pybind11::handle kept_;
  pybind11::object index_;  // what the key is kept under; null when not kept
  pybind11::object found_;
};

}  // namespace vorn::datastore::cache
