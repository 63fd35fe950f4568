// vorn_datastore.data_store.in_memory.utils: helpers of the in-memory back end.
#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"

namespace py = pybind11;

namespace {

// Checks a cache key by raising or returning nothing, and forwards two chunk helpers from the core
// capability module under this module's name.
void validate_cache_key(py::object key) {
  if (!PyUnicode_Check(key.ptr())) throw py::type_error("Cache key must be a string, got " + pyrt::type_name(key));
  // Relies on the type check above, as strip is a text method. A key of two spaces is refused,
  // while " a " passes and is not trimmed for the caller.
  if (py::len(key.attr("strip")()) == 0) throw py::value_error("Cache key cannot be empty.");
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.in_memory.utils", "Helpers of the in-memory back end.") {
  pyrt::reexport(m, "vorn_datastore.core.capabilities.data_store_capability", "create_updated_chunk");
  pyrt::reexport(m, "vorn_datastore.core.capabilities.data_store_capability", "is_empty_delete_request");
  pyrt::def(m, "validate_cache_key", &validate_cache_key, pyrt::arg("key", "Any"),
            "Refuse a cache key that is not text (TypeError) or is blank (ValueError).", pyrt::result_type{"None"});
  pyrt::set_exports(m, {"create_updated_chunk", "is_empty_delete_request", "validate_cache_key"});
}
