// vorn_inference.schema: the types invokers take and give.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"

namespace py = pybind11;

PYRT_MODULE("vorn_inference.schema", "Types of the inference library: vectors and model identifiers.") {
  // An embedding is a plain list of floats; calling the alias converts any
  // sequence of numbers into one.
  m.attr("Vector") = py::module_::import("builtins").attr("list")[py::module_::import("builtins").attr("float")];
  pyrt::export_from(m, {{"vorn_inference.schema.model_id", "ModelId"}, {"vorn_inference.schema", "Vector"}});
}
