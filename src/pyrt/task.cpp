// Coroutine bridge (placeholder until the Task type lands).
#include <pybind11/pybind11.h>

namespace pyrt {
void bind_task(pybind11::module_&) {}
}  // namespace pyrt
