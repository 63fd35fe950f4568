// The one extension module. It holds every module body of vorn_datastore,
// vorn_core and vorn_inference; each top package's __init__.py hands its
// module object to `bootstrap`, and submodules are built on first import.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"

namespace py = pybind11;

namespace pyrt {
void bind_registry(py::module_& native);
void bind_kit(py::module_& native);
}  // namespace pyrt

PYBIND11_MODULE(_vorn_native, m) {
  m.doc() = "Native body of the vorn_datastore, vorn_core and vorn_inference packages.";
  pyrt::bind_registry(m);
  pyrt::bind_kit(m);
  m.def(
      "bootstrap",
      [](py::module_ package) {
        pyrt::install_import_hook();
        pyrt::run_module_body(package);
      },
      py::arg("package"), "Fill a top package from its native body and enable its submodules.");
}
