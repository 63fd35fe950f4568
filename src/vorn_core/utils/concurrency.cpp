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


// What runs on a syncify worker holds its references as plain pointers,
// released by hand. The worker is a daemon thread: when the interpreter exits
// while its coroutine still waits, the thread is ended at its next take of
// the GIL by an unwinding of its stack, and the destructors of C++ frames
// would then release Python objects without the GIL, beside the exiting
// interpreter's last collection. Frames of the C API run no destructors.

// loop.run_until_complete(awaitable): a new reference, or null with an error set.
PyObject* run_until_complete(PyObject* loop, PyObject* awaitable) {
  return PyObject_CallMethodOneArg(loop, pyrt::name<"run_until_complete">().ptr(), awaitable);
}

// loop.run_until_complete(loop.<method>()): 0, or -1 with an error set.
int run_loop_method(PyObject* loop, PyObject* method) {
  PyObject* awaitable = PyObject_CallMethodNoArgs(loop, method);
  if (!awaitable) return -1;
  PyObject* done = run_until_complete(loop, awaitable);
  Py_DECREF(awaitable);
  if (!done) return -1;
  Py_DECREF(done);
  return 0;
}

// Cancels what is left on `loop`, finishes its async generators and default
// executor, and closes it (what asyncio.run does after the main coroutine):
// 0, or -1 with the first error set (the loop is closed either way).
int shut_down(PyObject* loop) {
  PyObject* all_tasks = asyncio_all_tasks().ptr();
  PyObject* gather = asyncio_gather().ptr();
  int status = -1;
  PyObject* tasks = PyObject_CallOneArg(all_tasks, loop);
  PyObject* leftover = tasks ? PySequence_Tuple(tasks) : nullptr;
  Py_XDECREF(tasks);
  if (leftover) {
    status = 0;
    for (Py_ssize_t i = 0; status == 0 && i < PyTuple_GET_SIZE(leftover); ++i) {
      PyObject* cancelled = PyObject_CallMethodNoArgs(PyTuple_GET_ITEM(leftover, i), pyrt::name<"cancel">().ptr());
      if (!cancelled) status = -1;
      Py_XDECREF(cancelled);
    }
    if (status == 0 && PyTuple_GET_SIZE(leftover) > 0) {
      status = -1;
      PyObject* options = Py_BuildValue("{s:O}", "return_exceptions", Py_True);
      PyObject* all = options ? PyObject_Call(gather, leftover, options) : nullptr;
      PyObject* done = all ? run_until_complete(loop, all) : nullptr;
      if (done) status = 0;
      Py_XDECREF(done);
      Py_XDECREF(all);
      Py_XDECREF(options);
    }
    Py_DECREF(leftover);
  }
  if (status == 0) status = run_loop_method(loop, pyrt::name<"shutdown_asyncgens">().ptr());
  if (status == 0) status = run_loop_method(loop, pyrt::name<"shutdown_default_executor">().ptr());
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);  // closed whatever failed before
  PyObject* closed = PyObject_CallMethodNoArgs(loop, pyrt::name<"close">().ptr());
  if (closed) {
    Py_DECREF(closed);
    PyErr_Restore(type, value, trace);
    return status;
  }
  if (type) {  // the first error is the one to report
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }
  return -1;
}

// Runs `coro` on a new event loop, like asyncio.run but without making the
// loop the thread's current one (asyncio.run leaves the thread with no
// current loop afterwards, which breaks a host that has set one): a new
// reference, or null with an error set.
PyObject* run_on_new_loop(PyObject* /*module*/, PyObject* coro) {
  PyObject* loop = PyObject_CallNoArgs(asyncio_new_event_loop().ptr());
  if (!loop) return nullptr;
  PyObject* result = run_until_complete(loop, coro);
  if (!result) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (shut_down(loop) < 0) PyErr_Clear();  // the coroutine's own error is the one to report
    PyErr_Restore(type, value, trace);
  } else if (shut_down(loop) < 0) {
    Py_CLEAR(result);
  }
  Py_DECREF(loop);
  return result;
}

PyMethodDef run_on_new_loop_def = {"run_on_new_loop", &run_on_new_loop, METH_O, nullptr};

// run_on_new_loop as a callable (made once, never released).
PyObject* run_on_new_loop_function() {
  static PyObject* function = nullptr;
  if (!function) function = PyCFunction_New(&run_on_new_loop_def, nullptr);
  if (!function) throw py::error_already_set();
  return function;
}

// The worker thread's target: runs the coroutine (capture 1) on a new loop in
// the caller's context (capture 0) through run_on_new_loop (capture 3) and
// settles the future (capture 2). The captures live in a closure, where the
// collector sees them.
PyObject* run_in_context(PyObject* const* captures, PyObject* const*, size_t, PyObject*) {
  PyObject *ctx = captures[0], *coro = captures[1], *future = captures[2];
  PyObject* run = PyObject_GetAttr(ctx, pyrt::name<"run">().ptr());
  if (!run) return nullptr;
  PyObject* args[] = {captures[3], coro};
  PyObject* result = PyObject_Vectorcall(run, args, 2, nullptr);
  Py_DECREF(run);
  PyObject* settled;
  if (result) {
    settled = PyObject_CallMethodOneArg(future, pyrt::name<"set_result">().ptr(), result);
    Py_DECREF(result);
  } else {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace) PyException_SetTraceback(value, trace);
    settled = PyObject_CallMethodOneArg(future, pyrt::name<"set_exception">().ptr(), value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
  }
  if (!settled) return nullptr;
  Py_DECREF(settled);
  Py_RETURN_NONE;
}

// Runs a coroutine to completion from blocking code.
py::object run_to_completion(py::object coro) {
  if (asyncio_get_running_loop()().is_none()) {
    PyObject* result = run_on_new_loop(nullptr, coro.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  }
  // This thread already runs a loop, which cannot be re-entered: the coroutine
  // gets its own loop on a worker thread while this thread waits for it.
  // The worker is a daemon thread: a caller interrupted while it waits
  // abandons the coroutine, and the interpreter must still be able to exit.
  py::object ctx = contextvars_copy_context()();
  py::object future = Future()();
  py::object runner = py::reinterpret_borrow<py::object>(run_on_new_loop_function());
  py::object work = pyrt::closure(&run_in_context, {ctx, coro, future, runner});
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
