/*
 * Builds Python callables from a C++ function pointer and a tuple of captured objects. closure()
 * fills a new object and hands it to the garbage collector; a call then goes through the object's
 * vectorcall slot into closure_call, which passes the body its captures and the untouched
 * arguments. The kind decides what attribute access on an instance binds: the closure itself or
 * its first capture. bind_closure must run before any closure is made, since it creates the type
 * that closure() and closure_captures read from a shared static.
 */
#include "pyrt/closure.hpp"

#include <cstddef>

#include <structmember.h>

#include "pyrt/imports.hpp"

namespace pyrt {
namespace {

struct ClosureObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  ClosureBody body;
  ClosureKind kind;
  // Replaced by a tuple of the same length on a clear, never shortened, because bodies index it
  // without being told its length.
  PyObject* captures;  // tuple
  PyObject* dict;
  PyObject* weakrefs;
};

PyTypeObject* closure_type = nullptr;

ClosureObject* as_closure(PyObject* o) { return reinterpret_cast<ClosureObject*>(o); }


PyObject* closure_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  ClosureObject* c = as_closure(self);
  // The body receives a pointer to the tuple's own item storage, so the captures are borrowed.
  // With no captures there is no item to read behind that pointer.
  return c->body(&PyTuple_GET_ITEM(c->captures, 0), args, nargsf, kwnames);
}

int closure_traverse(PyObject* self, visitproc visit, void* arg) {
  ClosureObject* c = as_closure(self);
  Py_VISIT(c->captures);
  Py_VISIT(c->dict);
  // An instance of a heap type owns a reference to its type, so the collector has to be told of it
  // as well.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int closure_clear(PyObject* self) {
  ClosureObject* c = as_closure(self);
  // the body may still be called after a clear (another object of the cycle
  // can run first): it then sees None for its captures
  if (c->captures) {
    const Py_ssize_t n = PyTuple_GET_SIZE(c->captures);
    PyObject* nones = PyTuple_New(n);
    if (nones) {
      for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(nones, i, Py_NewRef(Py_None));
      // The new tuple is stored before the old one is released, so code run by that release
      // already finds the Nones. Two captures, for instance, become (None, None), and index 1
      // stays readable.
      Py_SETREF(c->captures, nones);
    } else {
      // tp_clear has no way to report an error. Without memory for the replacement the old
      // captures stay in place.
      PyErr_Clear();
    }
  }
  Py_CLEAR(c->dict);
  return 0;
}

void closure_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first so that a collection started by the releases below cannot traverse a
  // half-emptied object.
  PyObject_GC_UnTrack(self);
  ClosureObject* c = as_closure(self);
  if (c->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(c->captures);
  Py_CLEAR(c->dict);
  type->tp_free(self);
  // The type is released last, after tp_free was read from it; this balances the reference taken
  // when the object was allocated.
  Py_DECREF(type);
}

PyObject* closure_get(PyObject* self, PyObject* instance, PyObject*) {
  ClosureObject* c = as_closure(self);
  if (!instance || instance == Py_None) return Py_NewRef(self);
  // An abstract hook binds the captured function directly, so calling the resulting method does
  // not pass through the closure's body.
  PyObject* target = c->kind == ClosureKind::abstract ? PyTuple_GET_ITEM(c->captures, 0) : self;
  return PyMethod_New(target, instance);
}

PyObject* get_isabstract(PyObject* self, void*) { return PyBool_FromLong(as_closure(self)->kind == ClosureKind::abstract); }

PyObject* get_func(PyObject* self, void*) {
  ClosureObject* c = as_closure(self);
  if (c->kind != ClosureKind::abstract) {
    PyErr_SetString(PyExc_AttributeError, "__func__");
    return nullptr;
  }
  return Py_NewRef(PyTuple_GET_ITEM(c->captures, 0));
}

// __signature__: the one set on the closure (kept in its __dict__), else an
// abstract hook's function's own.
PyObject* get_signature(PyObject* self, void*) {
  // A getset entry takes precedence over the instance dictionary, so the getter has to look in the
  // dictionary itself to find a stored signature.
  ClosureObject* c = as_closure(self);
  if (c->dict)
    if (PyObject* sig = PyDict_GetItemString(c->dict, "__signature__")) return Py_NewRef(sig);
  if (c->kind != ClosureKind::abstract) {
    PyErr_SetString(PyExc_AttributeError, "__signature__");
    return nullptr;
  }
  PyObject* inspect = PyImport_ImportModule("inspect");
  if (!inspect) return nullptr;
  PyObject* sig = PyObject_CallMethod(inspect, "signature", "O", PyTuple_GET_ITEM(c->captures, 0));
  Py_DECREF(inspect);
  return sig;
}

int set_signature(PyObject* self, PyObject* value, void*) {
  ClosureObject* c = as_closure(self);
  if (!c->dict && !(c->dict = PyDict_New())) return -1;
  if (value) return PyDict_SetItemString(c->dict, "__signature__", value);
  // A null value means deletion. A missing key raises KeyError here, which is turned into the
  // AttributeError that attribute deletion is expected to give.
  if (PyDict_DelItemString(c->dict, "__signature__") < 0) {
    PyErr_SetString(PyExc_AttributeError, "__signature__");
    return -1;
  }
  return 0;
}

// A closure that functools.wraps named shows as the function it stands for.
PyObject* closure_repr(PyObject* self) {
  ClosureObject* c = as_closure(self);
  // This look-up keeps errors apart from absence. A __qualname__ that is not a string falls
  // through to the plain object form.
  PyObject* qualname = c->dict ? PyDict_GetItemWithError(c->dict, name<"__qualname__">().ptr()) : nullptr;
  if (!qualname && PyErr_Occurred()) return nullptr;
  if (qualname && PyUnicode_Check(qualname)) return PyUnicode_FromFormat("<function %U at %p>", qualname, self);
  return PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(self)->tp_name, self);
}

// These reserved names are how a type made from a spec learns where its dictionary, weak reference
// list and vectorcall pointer lie; they must follow the struct's layout.
PyMemberDef closure_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(ClosureObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ClosureObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(ClosureObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef closure_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__isabstractmethod__", get_isabstract, nullptr, nullptr, nullptr},
    {"__func__", get_func, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot closure_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(closure_get)},
    {Py_tp_repr, reinterpret_cast<void*>(closure_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(closure_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(closure_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(closure_dealloc)},
    {Py_tp_members, closure_members},
    {Py_tp_getset, closure_getset},
    {Py_tp_doc, const_cast<char*>("A callable whose body is native code and whose captured values the collector sees.")},
    {0, nullptr},
};

// Without the base type flag the type cannot be subclassed, which makes the exact type comparison
// in closure_captures sufficient. Instantiation from Python is barred because it would supply no
// body.
PyType_Spec closure_spec = {
    "_vorn_native.Closure",
    sizeof(ClosureObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    closure_slots,
};

}  // namespace

py::object closure(ClosureBody body, std::initializer_list<py::handle> captures, ClosureKind kind) {
  py::tuple held(captures.size());
  size_t i = 0;
  // Each capture gains a reference owned by the tuple, which frees them all if a later step
  // throws.
  for (py::handle c : captures) held[i++] = py::reinterpret_borrow<py::object>(c);
  if (kind == ClosureKind::abstract && captures.size() == 0)
    throw std::logic_error("pyrt::closure: an abstract hook captures the function it binds");
  // The allocation leaves the fields after the header uninitialised, so each is set before
  // tracking lets the collector traverse the object.
  auto* obj = PyObject_GC_New(ClosureObject, closure_type);
  if (!obj) throw py::error_already_set();
  obj->vectorcall = closure_call;
  obj->body = body;
  obj->kind = kind;
  obj->captures = held.release().ptr();
  obj->dict = nullptr;
  obj->weakrefs = nullptr;
  PyObject_GC_Track(obj);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

PyObject* forward_to_first(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // Passing nargsf on whole, with args unmoved, keeps the flag that lets the callee borrow the
  // slot before the first argument.
  return PyObject_Vectorcall(captures[0], args, nargsf, kwnames);
}

py::tuple closure_captures(py::handle c) {
  if (Py_TYPE(c.ptr()) != closure_type) throw py::type_error("not a closure");
  // Adds a reference to the closure's own tuple instead of copying it, so the result outlives the
  // closure.
  return py::reinterpret_borrow<py::tuple>(as_closure(c.ptr())->captures);
}

void bind_closure(py::module_& native) {
  PyObject* type = PyType_FromSpec(&closure_spec);
  if (!type) throw py::error_already_set();
  closure_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the interpreter's life
  native.attr("Closure") = py::reinterpret_borrow<py::object>(type);
  // The function-like wrapper, for tests of binding and wrapping.
  native.attr("_Function") = py::cpp_function(
      [](py::object target) { return closure(&forward_to_first, {target}, ClosureKind::function); },
      py::name("_Function"), py::arg("target"));
}

}  // namespace pyrt
