// Coroutine bridge: the native coroutine type that runs a pyrt::Task.
//
// The object follows the protocol of CPython's own coroutines: am_send for
// the event loop's fast path, send/throw/close, __await__ returning itself
// (it is its own iterator), __next__, delegation to the awaited object like
// `yield from`, GeneratorExit on close and on finalisation of a suspended
// coroutine, and the "never awaited" warning. The normal path raises no C++
// exception: a result leaves through am_send's PYGEN_RETURN.
#include "pyrt/task.hpp"

#include <atomic>
#include <cstring>
#include <string>

#include <pybind11/detail/exception_translation.h>
#include <structmember.h>

#include "pyrt/compat.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"

namespace pyrt {
namespace detail {
namespace {

Lazy asyncio_get_running_loop{"asyncio", "get_running_loop"};
constexpr auto& asyncio_to_thread_fn = pyrt::stdlib::asyncio_to_thread;
Lazy abc_Coroutine{"collections.abc", "Coroutine"};

enum class State : unsigned char { Created, Suspended, Running, Done };

struct CoroObject {
  PyObject_HEAD
  TaskHandle frame;   // null once finished, closed or cleared
  Driver driver;
  State state;
  const char* function;  // C++ function name (static storage)
  PyObject* name;        // __name__ / __qualname__, made on first use
  PyObject* qualname;
  PyObject* weakrefs;
};

PyTypeObject* coro_type = nullptr;

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }
bool is_coro(PyObject* o) { return Py_TYPE(o) == coro_type; }

// getattr(o, name, None) without an AttributeError: 1 found, 0 missing, -1 error.
int get_optional_attr(PyObject* o, const char* name, PyObject** out) {
  *out = PyObject_GetAttrString(o, name);
  if (*out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// --- names --------------------------------------------------------------------

// "pyrt::Task ns::Store::get(pybind11::object)" -> "ns::Store::get"
// "ns::f()::<lambda(pybind11::object)>"        -> "<lambda>"
std::string qualified_function_name(const char* sig) {
  std::string_view s = sig ? sig : "";
  if (s.empty()) return "<native>";
  if (s.find("<lambda") != std::string_view::npos || s.find("lambda at") != std::string_view::npos) return "<lambda>";
  // strip the parameter list
  size_t end = s.size();
  if (end && s[end - 1] == ')') {
    int depth = 0;
    for (size_t i = end; i-- > 0;) {
      if (s[i] == ')') ++depth;
      else if (s[i] == '(' && --depth == 0) {
        end = i;
        break;
      }
    }
  }
  s = s.substr(0, end);
  // strip the return type (the last space outside template brackets)
  int angle = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '>') ++angle;
    else if (s[i] == '<') --angle;
    else if (s[i] == ' ' && angle == 0) {
      s = s.substr(i + 1);
      break;
    }
  }
  std::string name(s);
  for (const char* anon : {"{anonymous}::", "(anonymous namespace)::"})
    for (size_t at; (at = name.find(anon)) != std::string::npos;) name.erase(at, std::strlen(anon));
  return name;
}

PyObject* coro_get_qualname(PyObject* self, void*) {
  CoroObject* co = as_coro(self);
  if (!co->qualname) {
    std::string q = qualified_function_name(co->function);
    co->qualname = PyUnicode_FromStringAndSize(q.data(), static_cast<Py_ssize_t>(q.size()));
    if (!co->qualname) return nullptr;
  }
  return Py_NewRef(co->qualname);
}

PyObject* coro_get_name(PyObject* self, void*) {
  CoroObject* co = as_coro(self);
  if (!co->name) {
    std::string q = qualified_function_name(co->function);
    size_t colon = q.rfind("::");
    if (colon != std::string::npos && q != "<lambda>") q = q.substr(colon + 2);
    co->name = PyUnicode_FromStringAndSize(q.data(), static_cast<Py_ssize_t>(q.size()));
    if (!co->name) return nullptr;
  }
  return Py_NewRef(co->name);
}

int set_name_field(PyObject** field, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_XSETREF(*field, Py_NewRef(value));
  return 0;
}
int coro_set_name(PyObject* self, PyObject* value, void*) {
  return set_name_field(&as_coro(self)->name, value, "__name__");
}
int coro_set_qualname(PyObject* self, PyObject* value, void*) {
  return set_name_field(&as_coro(self)->qualname, value, "__qualname__");
}

// --- running the frame ------------------------------------------------------------

// Destroys the frame (its destructors may run Python code: no error may be
// pending). The coroutine is finished afterwards.
void destroy_frame(CoroObject* co) {
  co->state = State::Done;
  co->driver.waiting = nullptr;
  if (TaskHandle h = std::exchange(co->frame, {})) h.destroy();
}

// Replaces a StopIteration leaving the body by RuntimeError, as Python does.
void convert_stop_iteration() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_DECREF(type);
  Py_XDECREF(tb);
  PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
  if (!err) {
    Py_DECREF(value);
    return;
  }
  PyException_SetCause(err, Py_NewRef(value));
  PyException_SetContext(err, value);
  PyErr_SetObject(PyExc_RuntimeError, err);
  Py_DECREF(err);
}

// Sets the Python error for a C++ exception that left the body.
void set_error_from(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (py::error_already_set& err) {
    // restore() may be called once per error object; the object may have
    // been restored before by whoever caught and rethrew it.
    PyErr_Restore(err.type().inc_ref().ptr(), err.value().inc_ref().ptr(), err.trace().inc_ref().ptr());
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  convert_stop_iteration();
}

// The frame suspended or finished: report it.
PySendResult after_resume(CoroObject* co, PyObject** out) {
  if (Waiter* w = co->driver.waiting) {
    co->state = State::Suspended;
    *out = std::exchange(w->value, nullptr);
    if (!*out) *out = Py_NewRef(Py_None);
    return PYGEN_NEXT;
  }
  TaskPromise& p = co->frame.promise();
  PyObject* result = p.take_result();
  std::exception_ptr error = p.take_error();
  destroy_frame(co);
  if (!error) {
    *out = result ? result : Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  Py_XDECREF(result);
  set_error_from(std::move(error));
  *out = nullptr;
  return PYGEN_ERROR;
}

// The awaited object finished (`r` is RETURN with `res`, or ERROR with the
// Python error set): resume the frame that awaited it.
PySendResult resume_waiter(CoroObject* co, Waiter* w, PySendResult r, PyObject* res, PyObject** out) {
  if (r == PYGEN_RETURN)
    w->value = res;
  else
    w->failed = true;
  co->driver.waiting = nullptr;
  {
    RunningFrame running(w->promise);
    w->frame.resume();
  }
  return after_resume(co, out);
}

// A native coroutine awaiting a native coroutine recurses on the C stack
// with no Python frame in between: count such steps against Python's
// recursion limit, as Python counts its own frames.
struct RecursionGuard {
  RecursionGuard() : entered(Py_EnterRecursiveCall(" while running a native coroutine") == 0) {}
  ~RecursionGuard() {
    if (entered) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  const bool entered;
};

// PyIter_Send, guarded when `iter` is a native coroutine.
PySendResult send_into(PyObject* iter, PyObject* arg, PyObject** res) {
  if (!is_coro(iter)) return PyIter_Send(iter, arg, res);
  RecursionGuard guard;
  if (!guard.entered) {
    *res = nullptr;
    return PYGEN_ERROR;
  }
  return PyIter_Send(iter, arg, res);
}

bool not_runnable(CoroObject* co) {
  if (co->state == State::Running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return true;
  }
  if (co->state == State::Done) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return true;
  }
  return false;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  CoroObject* co = as_coro(self);
  if (co->state == State::Suspended) {
    Waiter* w = co->driver.waiting;
    co->state = State::Running;
    PyObject* res;
    PySendResult r = send_into(w->iter, arg, &res);
    if (r == PYGEN_NEXT) {
      co->state = State::Suspended;
      *out = res;
      return r;
    }
    return resume_waiter(co, w, r, res, out);
  }
  if (co->state == State::Created) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      *out = nullptr;
      return PYGEN_ERROR;
    }
    co->state = State::Running;
    {
      RunningFrame running(&co->frame.promise());
      co->frame.resume();
    }
    return after_resume(co, out);
  }
  not_runnable(co);
  *out = nullptr;
  return PYGEN_ERROR;
}

// A send result as a Python call returns it: the yielded value, or NULL
// with StopIteration(value) on return.
PyObject* as_call_result(PySendResult r, PyObject* out) {
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) {
    if (out == Py_None) {
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      // an instance, so that a tuple or exception value is not unpacked
      PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, out);
      if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
      }
    }
    Py_DECREF(out);
  }
  return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* out;
  PySendResult r = coro_am_send(self, arg, &out);
  return as_call_result(r, out);
}

PyObject* coro_iternext(PyObject* self) { return coro_send(self, Py_None); }

PyObject* coro_close(PyObject* self, PyObject* = nullptr);
PyObject* throw_exception(CoroObject* co, PyObject* exc);

// Closes an awaited iterator like Python's own delegation: close() when it
// has one. Returns -1 with the error set when closing failed.
int close_iter(PyObject* iter) {
  PyObject* r = nullptr;
  if (is_coro(iter)) {
    RecursionGuard guard;
    if (!guard.entered) return -1;
    r = coro_close(iter);
    if (!r) return -1;
  } else {
    PyObject* meth;
    if (get_optional_attr(iter, "close", &meth) < 0) PyErr_WriteUnraisable(iter);
    if (meth) {
      r = PyObject_CallNoArgs(meth);
      Py_DECREF(meth);
      if (!r) return -1;
    }
  }
  Py_XDECREF(r);
  return 0;
}

// Sets `exc` (stolen) as the pending error, without implicit chaining.
void restore_exception(PyObject* exc) {
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
}

// Throws `exc` (stolen) into the awaited iterator. NEXT: it yielded `*res`;
// RETURN: it finished with `*res`; ERROR: the error to raise at the await.
PySendResult throw_into(PyObject* iter, PyObject* exc, PyObject** res) {
  if (is_coro(iter)) {
    RecursionGuard guard;
    if (!guard.entered) {
      Py_DECREF(exc);
      return PYGEN_ERROR;
    }
    *res = throw_exception(as_coro(iter), exc);
  } else {
    PyObject* meth;
    if (get_optional_attr(iter, "throw", &meth) < 0) {
      Py_DECREF(exc);
      return PYGEN_ERROR;
    }
    if (!meth) {  // not a generator-like object: raise at the await itself
      restore_exception(exc);
      return PYGEN_ERROR;
    }
    *res = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    Py_DECREF(exc);
  }
  if (*res) return PYGEN_NEXT;
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    *res = PyObject_GetAttrString(value, "value");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return *res ? PYGEN_RETURN : PYGEN_ERROR;
  }
  return PYGEN_ERROR;
}

// coroutine.throw(exc) with `exc` an exception instance (stolen).
PyObject* throw_exception(CoroObject* co, PyObject* exc) {
  switch (co->state) {
    case State::Running:
      Py_DECREF(exc);
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case State::Created:
      // raised before the first line: the body never runs
      destroy_frame(co);
      [[fallthrough]];
    case State::Done:
      restore_exception(exc);
      return nullptr;
    case State::Suspended:
      break;
  }
  Waiter* w = co->driver.waiting;
  co->state = State::Running;
  PyObject* res = nullptr;
  PySendResult r;
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    // close what is awaited, then raise GeneratorExit (or the close error)
    if (close_iter(w->iter) < 0)
      Py_DECREF(exc);
    else
      restore_exception(exc);
    r = PYGEN_ERROR;
  } else {
    r = throw_into(w->iter, exc, &res);
    if (r == PYGEN_NEXT) {
      co->state = State::Suspended;
      return res;
    }
  }
  PyObject* out;
  r = resume_waiter(co, w, r, res, &out);
  return as_call_result(r, out);
}

// An exception instance from throw()'s arguments (type[, value[, traceback]]).
PyObject* make_exception(PyObject* type, PyObject* value, PyObject* tb) {
  if (tb == Py_None) tb = nullptr;
  if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exc;
  if (PyExceptionInstance_Check(type)) {
    if (value && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(type);
  } else if (PyExceptionClass_Check(type)) {
    if (value && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type)))
      exc = Py_NewRef(value);
    else if (!value || value == Py_None)
      exc = PyObject_CallNoArgs(type);
    else if (PyTuple_Check(value))
      exc = PyObject_Call(type, value, nullptr);
    else
      exc = PyObject_CallOneArg(type, value);
    if (!exc) return nullptr;
    if (!PyExceptionInstance_Check(exc)) {
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                   Py_TYPE(exc)->tp_name);
      Py_DECREF(exc);
      return nullptr;
    }
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return nullptr;
  }
  if (tb) PyException_SetTraceback(exc, tb);
  return exc;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument and at most 3, got %zd", nargs);
    return nullptr;
  }
  PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
  if (!exc) return nullptr;
  return throw_exception(as_coro(self), exc);
}

PyObject* coro_close(PyObject* self, PyObject*) {
  CoroObject* co = as_coro(self);
  switch (co->state) {
    case State::Created:
      destroy_frame(co);
      [[fallthrough]];
    case State::Done:
      Py_RETURN_NONE;
    case State::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case State::Suspended:
      break;
  }
  Waiter* w = co->driver.waiting;
  co->state = State::Running;
  if (close_iter(w->iter) == 0) PyErr_SetNone(PyExc_GeneratorExit);
  PyObject* out;
  PySendResult r = resume_waiter(co, w, PYGEN_ERROR, nullptr, &out);
  if (r == PYGEN_NEXT) {
    Py_DECREF(out);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (r == PYGEN_RETURN) {
    Py_DECREF(out);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// await on a coroutine that is suspended in an await of its own means two
// awaiters would drive it: refused, as CPython refuses it for its coroutines.
bool awaited_already(PyObject* self) {
  if (as_coro(self)->state != State::Suspended) return false;
  PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
  return true;
}

PyObject* coro_await(PyObject* self) { return awaited_already(self) ? nullptr : Py_NewRef(self); }

// --- lifetime -------------------------------------------------------------------

void coro_finalize(PyObject* self) {
  CoroObject* co = as_coro(self);
  if (co->state != State::Suspended && co->state != State::Created) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (co->state == State::Created) {
    PyObject* q = coro_get_qualname(self, nullptr);
    if (!q || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", q) < 0)
      PyErr_WriteUnraisable(self);
    Py_XDECREF(q);
  } else {
    PyObject* r = coro_close(self);
    if (r)
      Py_DECREF(r);
    else
      PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(type, value, tb);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroObject* co = as_coro(self);
  Py_VISIT(Py_TYPE(self));
  if (co->driver.waiting) Py_VISIT(co->driver.waiting->iter);
  // What the frames hold, while none of them runs (a running frame's
  // registry may hold references owned by the C stack for the moment).
  if (co->frame && co->state != State::Running)
    for (const TaskPromise* p = &co->frame.promise(); p; p = p->child)
      if (int r = p->traverse(visit, arg)) return r;
  Py_VISIT(co->name);
  Py_VISIT(co->qualname);
  return 0;
}

int coro_clear(PyObject* self) {
  CoroObject* co = as_coro(self);
  if (co->state != State::Running) destroy_frame(co);
  Py_CLEAR(co->name);
  Py_CLEAR(co->qualname);
  return 0;
}

void free_coro(PyObject* self) {
  CoroObject* co = as_coro(self);
  if (co->weakrefs) PyObject_ClearWeakRefs(self);
  if (co->state == State::Created || co->state == State::Suspended) {  // else finalising does nothing
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
  }
  destroy_frame(co);
  Py_CLEAR(co->name);
  Py_CLEAR(co->qualname);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

void coro_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  if (!as_coro(self)->frame) {  // finished: it holds no other coroutine
    free_coro(self);
    return;
  }
  // a long chain of coroutines holding coroutines is freed iteratively
  Py_TRASHCAN_BEGIN(self, coro_dealloc)
  free_coro(self);
  Py_TRASHCAN_END
}

PyObject* coro_repr(PyObject* self) {
  PyObject* q = coro_get_qualname(self, nullptr);
  if (!q) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<native coroutine object %U at %p>", q, self);
  Py_DECREF(q);
  return r;
}

// --- introspection ------------------------------------------------------------------

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == State::Running); }
PyObject* get_suspended(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == State::Suspended); }
PyObject* get_await(PyObject* self, void*) {
  CoroObject* co = as_coro(self);
  if (co->state == State::Suspended && co->driver.waiting) return Py_NewRef(co->driver.waiting->iter);
  Py_RETURN_NONE;
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, PyDoc_STR("send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration.")},
    {"close", coro_close, METH_NOARGS, PyDoc_STR("close() -> raise GeneratorExit inside coroutine.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, coro_set_name, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, coro_set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, PyDoc_STR("object being awaited on, or None"), nullptr},
    {"cr_frame", get_none, nullptr, PyDoc_STR("None: the frame is native"), nullptr},
    {"cr_code", get_none, nullptr, PyDoc_STR("None: the code is native"), nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_doc, const_cast<char*>("A coroutine whose body is native code.")},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "_vorn_native.Coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

// --- native work ------------------------------------------------------------------

constexpr const char* kJobCapsule = "pyrt.native_job";

void delete_job(PyObject* capsule) {
  delete static_cast<std::shared_ptr<NativeJob>*>(PyCapsule_GetPointer(capsule, kJobCapsule));
}

// Runs on an executor thread: the job, with the GIL released.
PyObject* run_job(PyObject*, PyObject* capsule) {
  auto* job = static_cast<std::shared_ptr<NativeJob>*>(PyCapsule_GetPointer(capsule, kJobCapsule));
  if (!job) return nullptr;
  std::shared_ptr<NativeJob> keep = *job;
  PyThreadState* released = PyEval_SaveThread();
  keep->run();
  PyEval_RestoreThread(released);
  Py_RETURN_NONE;
}

PyMethodDef run_job_def = {"_run_native_job", run_job, METH_O, nullptr};

}  // namespace

// --- frame memory -------------------------------------------------------------------

namespace {
// Freed frames are kept per size class (64-byte steps up to 2 KiB), a few
// per class, for the next coroutine of that size on the same thread.
constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kFrameClasses = 32;
constexpr int kFramesKept = 32;

struct FrameCache {
  struct Block {
    Block* next;
  };
  Block* heads[kFrameClasses] = {};
  int counts[kFrameClasses] = {};
  ~FrameCache() {
    for (Block* b : heads)
      while (b) ::operator delete(std::exchange(b, b->next));
  }
};
thread_local FrameCache frame_cache;

std::size_t frame_class(std::size_t size) { return (size + kFrameStep - 1) / kFrameStep - 1; }
}  // namespace

TaskPromise*& running_frame() noexcept {
  thread_local TaskPromise* frame = nullptr;
  return frame;
}

void* TaskPromise::operator new(std::size_t size) {
  std::size_t c = frame_class(size);
  if (c < kFrameClasses) {
    FrameCache& cache = frame_cache;
    if (FrameCache::Block* b = cache.heads[c]) {
      cache.heads[c] = b->next;
      --cache.counts[c];
      return b;
    }
    return ::operator new((c + 1) * kFrameStep);
  }
  return ::operator new(size);
}

void TaskPromise::operator delete(void* frame, std::size_t size) noexcept {
  std::size_t c = frame_class(size);
  if (c < kFrameClasses) {
    FrameCache& cache = frame_cache;
    if (cache.counts[c] < kFramesKept) {
      auto* b = static_cast<FrameCache::Block*>(frame);
      b->next = cache.heads[c];
      cache.heads[c] = b;
      ++cache.counts[c];
      return;
    }
  }
  ::operator delete(frame);
}

// --- awaiting Python objects ----------------------------------------------------------

// A generator made awaitable by types.coroutine.
static bool generator_is_coroutine(PyObject* gen) {
  return (compat::generator_code_flags(gen) & CO_ITERABLE_COROUTINE) != 0;
}

// The iterator behind an awaitable, as Python's `await` finds it.
static PyObject* awaitable_iter(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  if (tp == coro_type) return awaited_already(o) ? nullptr : Py_NewRef(o);
  if (PyCoro_CheckExact(o)) return Py_NewRef(o);
  if (PyGen_CheckExact(o) && generator_is_coroutine(o)) return Py_NewRef(o);
  unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
  if (!getter) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
    return nullptr;
  }
  PyObject* it = getter(o);
  if (!it) return nullptr;
  if (PyCoro_CheckExact(it)) {
    Py_DECREF(it);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return nullptr;
  }
  if (!PyIter_Check(it)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

bool start_await(Waiter& w, py::handle awaitable) {
  w.iter = awaitable_iter(awaitable.ptr());
  if (!w.iter) throw py::error_already_set();
  PyObject* res;
  switch (send_into(w.iter, Py_None, &res)) {
    case PYGEN_RETURN:
      w.value = res;
      return true;
    case PYGEN_ERROR:
      w.failed = true;  // raised by await_resume
      return true;
    default:
      w.value = res;  // to be yielded to the event loop
      return false;
  }
}

py::handle asyncio_to_thread() { return asyncio_to_thread_fn(); }

py::object submit_native(std::shared_ptr<NativeJob> job) {
  static PyObject* runner = PyCFunction_New(&run_job_def, nullptr);
  if (!runner) throw py::error_already_set();
  auto* holder = new std::shared_ptr<NativeJob>(std::move(job));
  PyObject* capsule = PyCapsule_New(holder, kJobCapsule, delete_job);
  if (!capsule) {
    delete holder;
    throw py::error_already_set();
  }
  py::object cap = py::reinterpret_steal<py::object>(capsule);
  py::object loop = py::reinterpret_borrow<py::object>(asyncio_get_running_loop())();
  return loop.attr("run_in_executor")(py::none(), py::handle(runner), cap);
}

py::handle wrap_task(Task&& task) {
  TaskHandle h = task.release();
  if (!h) throw std::logic_error("an empty pyrt::Task cannot be returned to Python");
  if (!coro_type) throw std::logic_error("the coroutine type is not initialised");
  CoroObject* co = PyObject_GC_New(CoroObject, coro_type);
  if (!co) {
    h.destroy();
    throw py::error_already_set();
  }
  co->frame = h;
  co->driver.waiting = nullptr;
  co->state = State::Created;
  co->function = h.promise().function;
  co->name = nullptr;
  co->qualname = nullptr;
  co->weakrefs = nullptr;
  h.promise().driver = &co->driver;
  PyObject_GC_Track(co);
  return reinterpret_cast<PyObject*>(co);
}

PyObject* wrap_task_named(Task&& task, PyObject* name, PyObject* qualname) {
  PyObject* co = wrap_task(std::move(task)).ptr();
  as_coro(co)->name = Py_XNewRef(name);
  as_coro(co)->qualname = Py_XNewRef(qualname);
  return co;
}

}  // namespace detail

// --- chaining -----------------------------------------------------------------------

namespace {

// The Python error handled by the innermost enclosing C++ catch, if any
// (a new reference, with its traceback attached), else nullptr.
PyObject* handled_python_error() {
  std::exception_ptr current = std::current_exception();
  if (!current) return nullptr;
  try {
    std::rethrow_exception(current);
  } catch (const py::error_already_set& e) {
    PyObject* v = e.value().ptr();
    if (e.trace()) PyException_SetTraceback(v, e.trace().ptr());
    return Py_NewRef(v);
  } catch (...) {
  }
  return nullptr;
}

py::object make_instance(py::handle exc, std::string_view message, bool with_message) {
  if (PyExceptionInstance_Check(exc.ptr())) return py::reinterpret_borrow<py::object>(exc);
  if (!PyExceptionClass_Check(exc.ptr())) throw py::type_error("exceptions must derive from BaseException");
  py::object inst = with_message ? exc(py::str(message.data(), message.size())) : exc();
  if (!PyExceptionInstance_Check(inst.ptr())) throw py::type_error("exception class did not return an exception");
  return inst;
}

// Raises `inst` with __context__ from the enclosing catch and, when
// `set_cause`, __cause__ = cause (nullptr for `from None`).
[[noreturn]] void raise_instance(py::object inst, bool set_cause, PyObject* cause) {
  if (PyObject* ctx = handled_python_error()) {
    if (ctx != inst.ptr())
      PyException_SetContext(inst.ptr(), ctx);
    else
      Py_DECREF(ctx);
  }
  if (set_cause) PyException_SetCause(inst.ptr(), cause ? Py_NewRef(cause) : nullptr);
  PyObject* v = inst.release().ptr();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(v))), v, PyException_GetTraceback(v));
  throw py::error_already_set();
}

PyObject* cause_of(const py::error_already_set& cause) {
  PyObject* v = cause.value().ptr();
  if (cause.trace()) PyException_SetTraceback(v, cause.trace().ptr());
  return v;
}

PyObject* cause_of(py::handle cause) {
  if (cause.is_none()) return nullptr;
  if (!PyExceptionInstance_Check(cause.ptr())) throw py::type_error("exception causes must derive from BaseException");
  return cause.ptr();
}

}  // namespace

void raise_from(py::handle exc, const py::error_already_set& cause) {
  raise_instance(make_instance(exc, {}, false), true, cause_of(cause));
}
void raise_from(py::handle type, std::string_view message, const py::error_already_set& cause) {
  raise_instance(make_instance(type, message, true), true, cause_of(cause));
}
void raise_from(py::handle exc, py::handle cause) { raise_instance(make_instance(exc, {}, false), true, cause_of(cause)); }
void raise_from(py::handle type, std::string_view message, py::handle cause) {
  raise_instance(make_instance(type, message, true), true, cause_of(cause));
}
void raise_(py::handle exc) { raise_instance(make_instance(exc, {}, false), false, nullptr); }
void raise_(py::handle type, std::string_view message) {
  raise_instance(make_instance(type, message, true), false, nullptr);
}

void bind_task(py::module_& native) {
  using namespace detail;
  if (!coro_type) {
    coro_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coro_spec));
    if (!coro_type) throw py::error_already_set();
  }
  native.attr("Coroutine") = py::handle(reinterpret_cast<PyObject*>(coro_type));
  // asyncio.iscoroutine, run, create_task, gather and wait_for accept it
  py::handle(abc_Coroutine()).attr("register")(py::handle(reinterpret_cast<PyObject*>(coro_type)));
}

void Outcome::raise() const {
  if (!error) throw std::logic_error("pyrt::Outcome::raise on a success");
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), error.inc_ref().ptr(),
                PyException_GetTraceback(error.ptr()));
  throw py::error_already_set();
}

namespace detail {
Outcome caught_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Outcome{py::none(), py::reinterpret_steal<py::object>(value)};
}

void TryTask::set_error_from_current() noexcept { py::detail::try_translate_exceptions(); }
}  // namespace detail

}  // namespace pyrt
