// vorn_datastore.cache.vector_cache.eviction_manager.asyncio_eviction_manager:
// eviction passes as one task on the host's event loop.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_manager/classes.hpp"

namespace py = pybind11;

namespace {

using vorn::datastore::handles::core_LoggerManager;
// Runs a strategy's eviction passes as one asyncio task on the loop the host already runs. `start`
// turns the `_evict` coroutine into that task, and `evict_loop`, its body, alternates passes and
// waits while `running` is true. The `task` attribute is the shared state: `start` refuses a
// second task while it is unfinished, `stop` cancels it and returns at once, and `close` cancels
// it and waits for its end.
pyrt::Exported& manager_Base = vorn::datastore::cache::base_eviction_manager_class;
pyrt::Lazy asyncio_create_task{"asyncio", "create_task"};
using pyrt::stdlib::asyncio_sleep;
pyrt::Lazy asyncio_wait{"asyncio", "wait"};

pyrt::ClassRef manager_class;

void init(py::object self, py::object vector_store, py::object eviction_strategy, py::object check_interval) {
  // The check comes before the base constructor, so a zero or negative interval raises before an
  // attribute is set. An interval of 0.5 passes, since fractions of a second are allowed here.
  if (check_interval <= py::int_(0)) throw py::value_error("Check interval must be greater than 0.");
  pyrt::call_super(manager_class, self, pyrt::name<"__init__">(), vector_store, eviction_strategy, check_interval);
  self.attr("task") = py::none();
  self.attr("running") = py::bool_(false);
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
}

void info(py::handle self, const std::string& text) {
  py::reinterpret_borrow<py::object>(self).attr("_logger").attr("info")(text);
}

void start(py::object self) {
  py::object task = self.attr("task");
  if (!task.is_none()) {
    // A task that still runs makes a second `start` do nothing, so two loops never share one
    // manager. A finished or cancelled task is dropped and replaced.
    if (!pyrt::truth(task.attr("done")())) return;
    self.attr("task") = py::none();
  }
  self.attr("running") = py::bool_(true);
  info(self, "Starting asyncio eviction manager");
  py::object body = self.attr("_evict")();
  try {
    self.attr("task") = asyncio_create_task()(body);
  } catch (py::error_already_set&) {
    body.attr("close")();  // never started: not "never awaited"
    throw;
  }
}

void stop(py::object self) {
  self.attr("running") = py::bool_(false);
  info(self, "Stopping asyncio eviction manager");
  py::object task = self.attr("task");
  if (!task.is_none()) {
    // Cancelling only requests the end: the task sees it when the loop next runs it. Clearing the
    // attribute at once lets a following `start` make a new task without waiting for the old one.
    task.attr("cancel")();
    self.attr("task") = py::none();
  }
}

pyrt::Task close_manager(py::object self) {
  self.attr("running") = py::bool_(false);
  info(self, "Closing asyncio eviction manager");
  pyrt::Held<> task = self.attr("task");
  if (task.is_none()) co_return py::none();
  task.attr("cancel")();
  try {
    pyrt::Held<py::set> tasks;
    tasks.add(task);
    // asyncio's `wait` takes a set and does not raise the task's own error or cancellation, so an
    // exception here concerns the closing itself, such as a cancelled caller.
    co_await pyrt::await_(asyncio_wait()(tasks));
  } catch (py::error_already_set&) {
    self.attr("task") = py::none();
    throw;
  }
  // The order matters: `exception()` on a cancelled task would raise CancelledError, so it is
  // asked only of a task that ended in another way.
  if (!pyrt::truth(task.attr("cancelled")())) {
    pyrt::Held<> error = task.attr("exception")();
    if (!error.is_none())
      self.attr("_logger").attr("warning")("Error during eviction manager close: " + pyrt::shown(error));
  }
  self.attr("task") = py::none();
  co_return py::none();
}

// An error's message; for one without a message (a bare
// NotImplementedError), its type's name, so the line says why.
std::string reason(py::handle error) {
  std::string message = pyrt::shown(error);
  if (message.empty()) message = pyrt::shown(py::type::of(error).attr("__name__"));
  return message;
}

// Pass, wait, pass... while running. A failed pass is logged and the loop
// goes on; a cancelled pass ends the task at once, without the wait, so a
// close returns as soon as the pass stops.
pyrt::Task evict_loop(py::object self) {
  while (pyrt::truth(self.attr("running"))) {
    try {
      info(self, "Evicting expired entries ...");
      // Calling `evict` inside the try block means that a strategy that raises at once is logged
      // just like one that fails while awaited.
      py::object evict = self.attr("eviction_strategy").attr("evict")(self.attr("vector_store"));
      co_await pyrt::await_(std::move(evict));
    } catch (py::error_already_set& error) {
      // CancelledError is not a subclass of Exception in current Python, so a cancellation leaves
      // the loop here, while ordinary errors go on to the log line and the wait.
      if (!error.matches(PyExc_Exception)) throw;
      self.attr("_logger").attr("warning")("Error in eviction manager task: " + reason(error.value()));
    }
    // The interval is read anew after every pass, so a changed `check_interval` takes effect at
    // the next wait, not in the one under way.
    pyrt::Held<> interval = self.attr("check_interval");
    info(self, "Waiting for next eviction iteration in " + pyrt::shown(interval) + " seconds");
    co_await pyrt::await_(asyncio_sleep()(interval));
  }
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_manager.asyncio_eviction_manager",
            "In-process eviction on the host's event loop.") {
  pyrt::ClassBuilder(m, "AsyncIOEvictionManager",
                     "Runs eviction passes as one task on the event loop: a pass, then ``check_interval``\n"
                     "seconds of waiting, while started.")
      .base(manager_Base())
      .annotate("task", "Task[None] | None")
      .annotate("running", "bool")
      .annotate("_logger", "Logger")
      .method("__init__", &init, pyrt::arg("vector_store", "Any"), pyrt::arg("eviction_strategy", "BaseEvictionStrategy"),
              pyrt::arg("check_interval", "float") = 60, pyrt::result_type{"None"},
              py::doc("``check_interval`` (seconds) must be above 0; nothing starts."))
      .method("start", &start, pyrt::result_type{"None"}, py::doc("Start the eviction task on the running loop (once)."))
      .method("stop", &stop, pyrt::result_type{"None"}, py::doc("Cancel the eviction task without waiting for it."))
      .method("close", &close_manager, pyrt::result_type{"None"},
              py::doc("Cancel the eviction task and wait until it has ended."))
      .method("_evict", &evict_loop, pyrt::result_type{"None"},
              py::doc("The eviction task: passes separated by ``check_interval`` seconds."))
      .finish(manager_class);
}
