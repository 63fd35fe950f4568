// Native helper types of the runtime kit, exposed on _vorn_native.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace pyrt {
void bind_classes(py::module_& native);
void bind_task(py::module_& native);
#ifdef VORN_WITH_SELFTEST
void bind_selftest(py::module_& native);
void bind_selftest_task(py::module_& native);
#endif

void bind_kit(py::module_& native) {
  bind_classes(native);
  bind_task(native);
#ifdef VORN_WITH_SELFTEST
  // Fixtures of the kit's own tests (src/pyrt/selftest/), left out of wheels.
  bind_selftest(native);
  bind_selftest_task(native);
#endif
}
}  // namespace pyrt
