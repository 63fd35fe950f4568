// vorn_core.utils.retry: retrying an asynchronous operation with backoff.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"
#include "pyrt/records.hpp"

namespace py = pybind11;
namespace t = pyrt::t;

PYRT_MODULE("vorn_core.utils.retry", "Retrying an asynchronous operation with exponential backoff.") {
  pyrt::RecordBuilder config(m, "RetryConfig",
                             "Retry policy: how often to try again, how long to wait, and after which errors.");
  py::object exception_types =
      t::builtin("tuple")[py::make_tuple(t::builtin("type")[py::handle(PyExc_Exception)], py::ellipsis())];
  config
      .field("max_retries", t::builtin("int"), py::int_(3), "Attempts after the first one; 0 tries once.",
             {{"ge", py::int_(0)}})
      .field("base_delay", t::builtin("float"), py::float_(1.0),
             "Seconds to wait before the first retry; each further wait doubles.", {{"ge", py::int_(0)}})
      .field("max_delay", t::builtin("float"), py::float_(10.0), "Upper bound of any wait, in seconds.",
             {{"ge", py::int_(0)}})
      .field("retry_on_exceptions", exception_types, py::make_tuple(py::handle(PyExc_Exception)),
             "Error types (subclasses included) after which another attempt is made.");
  config.finish();
  pyrt::set_exports(m, {"RetryConfig"});
}
