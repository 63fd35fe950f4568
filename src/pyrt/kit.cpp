// Native helper types of the runtime kit, exposed on _vorn_native.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/optional.hpp"

namespace py = pybind11;

namespace pyrt {
void bind_classes(py::module_& native);
void bind_task(py::module_& native);
#ifdef VORN_WITH_SELFTEST
void bind_selftest(py::module_& native);
void bind_selftest_task(py::module_& native);
#endif

void bind_kit(py::module_& native) {
  // The import table of optional libraries, for the check against pyproject.toml.
  py::list optional_libraries;
  for (const OptionalLibrary* lib : optional::all)
    optional_libraries.append(py::make_tuple(lib->module, lib->distribution, lib->extra));
  native.attr("_optional_libraries") = py::tuple(optional_libraries);
  bind_classes(native);
  bind_task(native);
#ifdef VORN_WITH_SELFTEST
  // Fixtures of the kit's own tests (src/pyrt/selftest/), left out of wheels.
  // They are built on first access: some are pydantic records, and importing
  // the extension must not cost what building them does.
  native.def(
      "__getattr__",
      [](py::str name) -> py::object {
        py::module_ native = py::module_::import("_vorn_native");
        const std::string wanted = name;
        if (wanted == "_selftest")
          bind_selftest(native);
        else if (wanted == "_selftest_task")
          bind_selftest_task(native);
        else
          throw py::attribute_error("module '_vorn_native' has no attribute '" + wanted + "'");
        return native.attr(name);
      },
      py::arg("name"));
#endif
}
}  // namespace pyrt
