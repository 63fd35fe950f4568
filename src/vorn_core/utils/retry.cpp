// vorn_core.utils.retry: retrying an asynchronous operation with backoff.
#include <algorithm>
#include <cmath>
#include <optional>

#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/task.hpp"
#include "vorn_core/utils/retry.hpp"

namespace py = pybind11;
namespace t = pyrt::t;

namespace {

// Awaits a Python callable repeatedly until it succeeds or the policy gives up, and registers both
// the policy record and the function with Python. The loop in retry reads the policy once, and
// backoff turns the current attempt number into the next wait. The module body stores the finished
// record class in retry_config_class, which retry calls when it gets None, so the module must have
// run before that default can work.
pyrt::Lazy asyncio_module{"asyncio"};

// Wait before retry number `retry` (0-based): base_delay doubled per retry,
// never more than max_delay.
double backoff(double base_delay, double max_delay, long long retry) {
  // The exponent is capped before the cast, so a huge retry number cannot overflow int; a product
  // that reaches infinity still yields max_delay. With base_delay 1 and max_delay 10 the waits are
  // 1, 2, 4, 8, 10, 10.
  return std::min(max_delay, std::ldexp(base_delay, static_cast<int>(std::min(retry, 1023LL))));
}

}  // namespace

namespace vorn::core_lib {

// Both objects are taken by value so that the coroutine frame owns them across suspensions.
pyrt::Task retry(py::object func, py::object retry_config) {
  if (retry_config.is_none()) retry_config = py::reinterpret_borrow<py::object>(retry_config_class())();
  const long long max_retries = pyrt::to_integer(retry_config.attr("max_retries"), "max_retries");
  const double base_delay = pyrt::to_double(retry_config.attr("base_delay"), "base_delay");
  const double max_delay = pyrt::to_double(retry_config.attr("max_delay"), "max_delay");
  // May be a tuple of types, as in the default; an empty tuple matches nothing, so the first error
  // ends the loop.
  const pyrt::Held<> retry_on = retry_config.attr("retry_on_exceptions");
  // attempt equals the retries already made: with max_retries 3, func runs for attempts 0 to 3,
  // and a failure at 3 is rethrown.
  for (long long attempt = 0;; ++attempt) {
    try {
      // func is called inside the try, so an error it raises before returning an awaitable is
      // handled like one raised while awaiting.
      co_return co_await pyrt::await_(func());
    } catch (py::error_already_set& e) {
      // Only ordinary errors are retried: cancellation, KeyboardInterrupt and
      // SystemExit always end the retry loop.
      if (attempt >= max_retries || !e.matches(PyExc_Exception) || !e.matches(retry_on)) throw;
    }
    // The wait sits after the handler because C++ does not allow co_await inside a catch block.
    py::object pending_43 = asyncio_module().attr("sleep")(backoff(base_delay, max_delay, attempt));
    // asyncio.sleep is looked up on each wait, so tests can replace it.
    co_await pyrt::await_(std::move(pending_43));
  }
}

}  // namespace vorn::core_lib

PYRT_MODULE("vorn_core.utils.retry", "Retrying an asynchronous operation with exponential backoff.") {
  pyrt::type_var(m, "_T");
  pyrt::RecordBuilder config(m, "RetryConfig",
                             "Retry policy: how often to try again, how long to wait, and after which errors.");
  // Builds tuple[type[Exception], ...], a tuple of any length.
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
  vorn::core_lib::retry_config_class.set(config.finish());
  pyrt::def(m, "retry", &vorn::core_lib::retry, pyrt::arg("func", "Callable[[], Awaitable[_T]]"), pyrt::arg("retry_config", "RetryConfig | None") = py::none(),
            "Await ``func()``, calling it again after errors that the policy retries.\n\n"
            "Each attempt calls ``func`` anew and awaits what it returns. After an error whose type is\n"
            "among ``retry_on_exceptions`` (subclasses included) it waits ``base_delay`` seconds,\n"
            "doubled after each retry and capped at ``max_delay``, and tries again, at most\n"
            "``max_retries`` times after the first attempt. Returns the first successful result\n"
            "unchanged. Any other error is raised at once; once the retries are used up the error of\n"
            "the last attempt is raised unchanged. Cancellation is never retried. ``retry_config``\n"
            "None means ``RetryConfig()``.", pyrt::result_type{"_T"});
  pyrt::set_exports(m, {"RetryConfig", "retry"});
}
