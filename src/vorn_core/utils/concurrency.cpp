// vorn_core.utils.concurrency: adapters between blocking and asynchronous code.
#include <pybind11/pybind11.h>
#include <pybind11/detail/exception_translation.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/closure.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "vorn_core/utils/concurrency.hpp"

namespace py = pybind11;

namespace {

using pyrt::stdlib::asyncio_to_thread;
pyrt::Lazy asyncio_new_event_loop{"asyncio", "new_event_loop"};
pyrt::Lazy asyncio_all_tasks{"asyncio", "all_tasks"};
pyrt::Lazy asyncio_gather{"asyncio", "gather"};
pyrt::Lazy asyncio_get_running_loop{"asyncio", "_get_running_loop"};
pyrt::Lazy contextvars_copy_context{"contextvars", "copy_context"};
pyrt::Lazy Future{"concurrent.futures", "Future"};
pyrt::Lazy threading_Thread{"threading", "Thread"};

void require_callable(py::handle fn, const char* who) {
  if (!PyCallable_Check(fn.ptr()))
    throw py::type_error(std::string(who) + " expects a callable, got " + pyrt::type_name(fn) + ".");
}

// asyncio.to_thread(fn, *args, **kwargs): a coroutine that runs the call on
// the loop's default executor with a copy of the caller's context.
PyObject* to_thread_body(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return pyrt::call_prepending(asyncio_to_thread().ptr(), captures[0], args, nargsf, kwnames);
}


// Cancels what is left on `loop`, finishes its async generators and default
// executor, and closes it (what asyncio.run does after the main coroutine).
void shut_down(py::object loop) {
  try {
    py::object leftover = asyncio_all_tasks()(loop);
    for (auto task : leftover) task.attr("cancel")();
    if (py::len(leftover) > 0)
      loop.attr("run_until_complete")(asyncio_gather()(*leftover, py::arg("return_exceptions") = true));
    loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
    loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
  } catch (...) {
    loop.attr("close")();
    throw;
  }
  loop.attr("close")();
}

// Runs `coro` on a new event loop, like asyncio.run but without making the
// loop the thread's current one (asyncio.run leaves the thread with no
// current loop afterwards, which breaks a host that has set one).
py::object run_on_new_loop(py::object coro) {
  py::object loop = asyncio_new_event_loop()();
  py::object result;
  try {
    result = loop.attr("run_until_complete")(coro);
  } catch (py::error_already_set&) {
    try {
      shut_down(loop);
    } catch (py::error_already_set&) {
      // the coroutine's own error is the one to report
    }
    throw;
  }
  shut_down(loop);
  return result;
}

// The worker thread's target: runs the coroutine (capture 1) on a new loop in
// the caller's context (capture 0) and settles the future (capture 2). The
// captures live in a closure, where the collector sees them.
PyObject* run_in_context(PyObject* const* captures, PyObject* const*, size_t, PyObject*) {
  try {
    py::handle ctx = captures[0], coro = captures[1], future = captures[2];
    try {
      py::object result = ctx.attr("run")(py::cpp_function(&run_on_new_loop), coro);
      future.attr("set_result")(result);
    } catch (py::error_already_set& e) {
      future.attr("set_exception")(e.value());
    }
    Py_RETURN_NONE;
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// Runs a coroutine to completion from blocking code.
py::object run_to_completion(py::object coro) {
  if (asyncio_get_running_loop()().is_none()) return run_on_new_loop(coro);
  // This thread already runs a loop, which cannot be re-entered: the coroutine
  // gets its own loop on a worker thread while this thread waits for it.
  // The worker is a daemon thread: a caller interrupted while it waits
  // abandons the coroutine, and the interpreter must still be able to exit.
  py::object ctx = contextvars_copy_context()();
  py::object future = Future()();
  py::object work = pyrt::closure(&run_in_context, {ctx, coro, future});
  threading_Thread()(py::arg("target") = work, py::arg("name") = "vorn-syncify", py::arg("daemon") = true)
      .attr("start")();
  return future.attr("result")();
}

PyObject* syncify_body(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  try {
    PyObject* coro = PyObject_Vectorcall(captures[0], args, nargsf, kwnames);
    if (!coro) return nullptr;
    return run_to_completion(py::reinterpret_steal<py::object>(coro)).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

}  // namespace

namespace vorn::core_lib {

py::object asyncify(py::object fn) {
  require_callable(fn, "asyncify");
  return pyrt::function_like(pyrt::closure(&to_thread_body, {fn}), fn);
}

py::object syncify(py::object async_fn) {
  require_callable(async_fn, "syncify");
  return pyrt::function_like(pyrt::closure(&syncify_body, {async_fn}), async_fn);
}

}  // namespace vorn::core_lib

PYRT_MODULE("vorn_core.utils.concurrency", "Adapters between blocking and asynchronous code.") {
  pyrt::param_spec(m, "_P");
  pyrt::type_var(m, "_T");
  pyrt::def(m, "asyncify", &vorn::core_lib::asyncify, pyrt::arg("func", "Callable[_P, _T]"),
            "Return an asynchronous version of the blocking callable ``func``.\n\n"
            "Calling the result with any arguments gives a coroutine; awaiting it runs ``func`` with\n"
            "exactly those arguments on the event loop's default executor (a worker thread, with a\n"
            "copy of the caller's context variables) and yields its result or raises its error.", pyrt::result_type{"Callable[_P, Coroutine[Any, Any, _T]]"});
  pyrt::def(m, "syncify", &vorn::core_lib::syncify, pyrt::arg("async_func", "Callable[_P, Awaitable[_T]]"),
            "Return a blocking version of the coroutine function ``async_func``.\n\n"
            "Calling the result runs the coroutine to completion and returns its result or raises its\n"
            "error. With no event loop running in the calling thread, the coroutine runs there on a new\n"
            "loop (``asyncio.run``); called from code that runs on a loop, it runs on a new loop in a\n"
            "worker thread while the caller waits (so that loop is blocked meanwhile).", pyrt::result_type{"Callable[_P, _T]"});
  vorn::core_lib::asyncify_function.set(m.attr("asyncify"));
  vorn::core_lib::syncify_function.set(m.attr("syncify"));
  pyrt::set_exports(m, {"asyncify", "syncify"});
}
