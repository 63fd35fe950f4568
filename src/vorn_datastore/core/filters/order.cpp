// vorn_datastore.core.filters.order: asc and desc sort keys.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"

namespace py = pybind11;

// Defines asc and desc from one loop, each of them a function that fills in its own direction and
// passes field and nulls to OrderSpec, whose validation does the checking.
PYRT_MODULE("vorn_datastore.core.filters.order", "Helper functions for constructing OrderSpec instances.") {
  py::object OrderSpec = pyrt::import("vorn_datastore.core.filters.schema").attr("OrderSpec");
  py::tuple fields = py::make_tuple("field", "direction", "nulls");
  for (const char* direction : {"asc", "desc"}) {
    // The captured direction is a Python string made once per function, so asc("name") builds
    // OrderSpec(field="name", direction="asc", nulls=None).
    pyrt::def(
        m, direction,
        [OrderSpec, fields, direction = py::str(direction)](py::handle field, py::handle nulls) {
          return pyrt::call_kw(OrderSpec, fields, field, direction, nulls);
        },
        pyrt::arg("field", "str"), pyrt::arg("nulls", "Literal[\"first\", \"last\"] | None") = py::none(),
        pyrt::result_type{"OrderSpec"},
        std::string_view(direction) == "asc"
            ? "Return an ascending OrderSpec on ``field``; ``nulls`` is \"first\", \"last\" or None."
            : "Return a descending OrderSpec on ``field``; ``nulls`` is \"first\", \"last\" or None.");
  }
}
