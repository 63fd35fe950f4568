// The native function type: a vectorcall callable that binds as a method
// (a method descriptor, so `obj.method(...)` makes no bound method object).
#include "pyrt/functions.hpp"

#include <algorithm>
#include <cstring>

#include <pybind11/detail/exception_translation.h>
#include <structmember.h>

#include "pyrt/compat.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"

namespace pyrt {
namespace detail {

// Declared by hand here, not through a header, so the parameter list has to stay in step with the
// definition.
PyObject* wrap_task_named(Task&& task, PyObject* name, PyObject* qualname);  // task.cpp

// One callable object. It owns `body` and holds a strong reference to each Python object field
// except the weak reference list; function_dealloc gives all of them back. The parameter data
// lives in the body, while the counts and indexes below are worked out once by
// make_function_object so that a call need not scan the parameters.
struct FunctionInfo {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  NativeBody* body;
  PyObject* names;     // tuple of parameter names (str), for keyword matching
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  // Null until an attribute is first stored; the generic `__dict__` getter and setter find it
  // through `__dictoffset__`.
  PyObject* dict;
  PyObject* weakrefs;
  // For `(a, b=1, *args, c, **kw)` the four numbers are positional 2, required 1, var_positional 2
  // and var_keyword 4. Positional parameters sit at indexes 0 to positional - 1, which is what
  // lets a call copy arguments to slots by index.
  Py_ssize_t positional;  // parameters that may be given by position (the first ones)
  Py_ssize_t required;    // leading parameters without a default
  Py_ssize_t var_positional;  // index of *args, or -1
  Py_ssize_t var_keyword;     // index of **kwargs (the last parameter), or -1
};

namespace {

using pyrt::stdlib::inspect_Signature;
using pyrt::stdlib::inspect_Parameter;
Lazy asyncio_coroutines{"asyncio.coroutines"};
Lazy inspect_module{"inspect"};

PyTypeObject* function_type = nullptr;

FunctionInfo* as_fn(PyObject* o) { return reinterpret_cast<FunctionInfo*>(o); }

// `required` matters here only for the wording: with required 1, positional 3 and four arguments
// the message reads "takes from 1 to 3 positional arguments but 4 were given".
PyObject* too_many_positional(FunctionInfo* fn, Py_ssize_t given) {
  Py_ssize_t max = fn->positional;
  if (fn->required < max)
    PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd were given", fn->qualname,
                 fn->required, max, given);
  else
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd were given", fn->qualname, max,
                 max == 1 ? "" : "s", given);
  return nullptr;
}

// Runs after defaults are filled in, so a null slot is a required parameter. The first gap decides
// whether positional or keyword-only names are listed, and gaps of the other sort are left out:
// for `(a, b, *, c)` called with nothing, the message names 'a' and 'b' but not 'c'.
PyObject* missing(FunctionInfo* fn, PyObject** slots) {
  const auto& params = fn->body->params;
  std::string names;
  int count = 0;
  bool keyword = false;
  for (size_t i = 0; i < params.size(); ++i) {
    if (slots[i]) continue;
    if (count == 0) keyword = params[i].kw_only;
    if (params[i].kw_only != keyword) continue;
    if (count++) names += ", ";
    names += "'" + params[i].name + "'";
  }
  PyErr_Format(PyExc_TypeError, "%U() missing %d required %sargument%s: %s", fn->qualname, count,
               keyword ? "keyword-only " : "positional ", count == 1 ? "" : "s", names.c_str());
  return nullptr;
}

// Places keyword arguments; those no parameter takes go to `extra` (the
// **kwargs dictionary, or null). Returns false with an error set.
bool place_keywords(FunctionInfo* fn, PyObject** slots, PyObject* const* values, PyObject* kwnames, PyObject* extra) {
  const auto& params = fn->body->params;
  Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // Values run parallel to `kwnames`: the k-th name goes with `values[k]`. The slots receive
    // borrowed references, which the caller of the function keeps alive during the call.
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t found = -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fn->names); ++i)  // interned names: identity first
      if (PyTuple_GET_ITEM(fn->names, i) == key) {
        found = i;
        break;
      }
    // A name built at run time may be an equal but distinct string, so a miss by identity falls
    // back to comparing text.
    if (found < 0)
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fn->names); ++i)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(fn->names, i), key) == 0) {
          found = i;
          break;
        }
    // Without this, `f(args=1)` on a function with `*args` would hit the slot that already holds
    // the collected tuple. Treated as unknown, the name goes to **kwargs or is reported as
    // unexpected.
    if (found >= 0 && params[found].kind != ParamKind::regular) found = -1;  // *args, **kwargs take no keyword
    // As in Python, a keyword naming a positional-only parameter goes to **kwargs when there is one.
    const bool by_position_only = found >= 0 && (params[found].pos_only || params[found].name.empty());
    if (extra && (found < 0 || by_position_only)) {
      if (PyDict_SetItem(extra, key, values[k]) < 0) return false;
      continue;
    }
    if (by_position_only) {
      PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                   fn->qualname, key);
      return false;
    }
    if (found < 0) {
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", fn->qualname, key);
      return false;
    }
    // The slot is taken when the same parameter was already given by position, as in `f(1, a=2)`.
    // This test relies on defaults not being filled in yet.
    if (slots[found]) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", fn->qualname, key);
      return false;
    }
    slots[found] = values[k];
  }
  return true;
}

// Entry point of each call. It lays the arguments out as one borrowed reference per parameter, in
// declaration order, and hands that array to the typed body, which converts them. The order is
// fixed: positional arguments, collected *args and **kwargs, keywords, then defaults; a slot still
// null at the end is a missing argument.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionInfo* fn = as_fn(self);
  NativeBody* body = fn->body;
  // The count may carry a flag bit (PY_VECTORCALL_ARGUMENTS_OFFSET), which this macro strips.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t nparams = static_cast<Py_ssize_t>(body->params.size());
  // (with *args or **kwargs, `positional` is below `nparams`: never the fast path)
  if (!kwnames && nargs == nparams && nargs <= fn->positional) return body->invoke(*fn, args);
  if (nargs > fn->positional && fn->var_positional < 0) return too_many_positional(fn, nargs);
  constexpr Py_ssize_t kInline = 16;
  // Up to 16 parameters need no heap allocation. The array starts uninitialized, so the loop below
  // must write all `nparams` entries before anything tests a slot for null.
  PyObject* inline_slots[kInline];
  std::unique_ptr<PyObject*[]> heap_slots;
  PyObject** slots = inline_slots;
  if (nparams > kInline) {
    heap_slots.reset(new PyObject*[nparams]);
    slots = heap_slots.get();
  }
  const Py_ssize_t given = nargs < fn->positional ? nargs : fn->positional;
  for (Py_ssize_t i = 0; i < nparams; ++i) slots[i] = i < given ? args[i] : nullptr;
  py::object var_args, var_kwargs;  // own the collected *args / **kwargs for the call
  if (fn->var_positional >= 0) {
    // With positional 2 and five arguments, `given` is 2 and the tuple takes arguments 2, 3 and 4.
    // It is made even when nothing is left over, so the body gets an empty tuple, not a null slot.
    PyObject* rest = PyTuple_New(nargs - given);
    if (!rest) return nullptr;
    for (Py_ssize_t i = given; i < nargs; ++i) PyTuple_SET_ITEM(rest, i - given, Py_NewRef(args[i]));
    var_args = py::reinterpret_steal<py::object>(rest);
    slots[fn->var_positional] = rest;
  }
  if (fn->var_keyword >= 0) {
    PyObject* extra = PyDict_New();
    if (!extra) return nullptr;
    var_kwargs = py::reinterpret_steal<py::object>(extra);
    slots[fn->var_keyword] = extra;
  }
  // In the vectorcall convention keyword values follow the positional ones in the same array,
  // hence `args + nargs`. This has to come before the defaults: a slot filled with a default would
  // look like a value given twice.
  if (kwnames && !place_keywords(fn, slots, args + nargs, kwnames, var_kwargs.ptr())) return nullptr;
  bool complete = true;
  for (Py_ssize_t i = 0; i < nparams; ++i)
    if (!slots[i]) {
      const ParamSpec& p = body->params[i];
      if (p.default_value)
        slots[i] = p.default_value.ptr();
      else
        complete = false;
    }
  if (!complete) return missing(fn, slots);
  return body->invoke(*fn, slots);
}

// Access through the class (no instance, or None) gives the function itself, and access through an
// instance gives an ordinary bound method. The method descriptor flag promises that calling the
// bound result equals calling the function with `obj` put first; keep the two in agreement.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Untracking comes first, so that the collector cannot traverse an object whose body is already
// deleted. Weak references are cleared while the fields are still intact. An instance of a heap
// type owns a reference to its type, so `tp` is saved before the memory goes and released last.
void function_dealloc(PyObject* self) {
  FunctionInfo* fn = as_fn(self);
  PyObject_GC_UnTrack(self);
  if (fn->weakrefs) PyObject_ClearWeakRefs(self);
  delete fn->body;
  Py_XDECREF(fn->names);
  Py_XDECREF(fn->name);
  Py_XDECREF(fn->qualname);
  Py_XDECREF(fn->module);
  Py_XDECREF(fn->doc);
  Py_XDECREF(fn->dict);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Default values are held inside the C++ body, where the collector cannot find them by itself, so
// they are visited one by one; Py_VISIT skips the null of a required parameter. The type is
// visited because instances of heap types own a reference to it.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionInfo* fn = as_fn(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fn->dict);
  Py_VISIT(fn->module);
  for (const auto& p : fn->body->params) Py_VISIT(p.default_value.ptr());
  return 0;
}

int function_clear(PyObject* self) {
  Py_CLEAR(as_fn(self)->dict);
  return 0;
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<native function %U>", as_fn(self)->qualname);
}

// A null `value` means the attribute is being deleted, which is refused like a non-string: the
// getters and the "%U" in error messages use these fields without a null check.
int set_text(PyObject** field, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // Stores the new reference before dropping the old one, since releasing an object can run other
  // code that reads the field.
  Py_XSETREF(*field, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) { return set_text(&as_fn(self)->name, v, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) { return set_text(&as_fn(self)->qualname, v, "__qualname__"); }
PyObject* get_module(PyObject* self, void*) {
  FunctionInfo* fn = as_fn(self);
  return Py_NewRef(fn->module ? fn->module : Py_None);
}
// Deleting the attribute passes null, which is stored as it is; get_module then answers None.
int set_module(PyObject* self, PyObject* v, void*) {
  Py_XSETREF(as_fn(self)->module, Py_XNewRef(v));
  return 0;
}
PyObject* get_doc(PyObject* self, void*) {
  FunctionInfo* fn = as_fn(self);
  return Py_NewRef(fn->doc ? fn->doc : Py_None);
}
int set_doc(PyObject* self, PyObject* v, void*) {
  Py_XSETREF(as_fn(self)->doc, Py_XNewRef(v));
  return 0;
}

// inspect.Signature of the parameters (names, kinds, defaults) with their
// declared types, or with those of a typed form (`form`: one of `overloads`).
py::object signature_of(FunctionInfo* fn, const overload* form) {
  py::handle Parameter = inspect_Parameter();
  py::list params;
  size_t typed = 0;  // declared types seen so far: the form's types replace them in order
  for (size_t i = 0; i < fn->body->params.size(); ++i) {
    const ParamSpec& p = fn->body->params[i];
    // Variadic kinds are tested first, then keyword-only before positional-only.
    py::object kind = Parameter.attr(p.kind == ParamKind::var_positional ? "VAR_POSITIONAL"
                                     : p.kind == ParamKind::var_keyword  ? "VAR_KEYWORD"
                                     : p.kw_only                         ? "KEYWORD_ONLY"
                                     : p.pos_only                        ? "POSITIONAL_ONLY"
                                                                         : "POSITIONAL_OR_KEYWORD");
    // inspect.Parameter needs a name, so an unnamed parameter at index 1 becomes "arg1", the same
    // name argument_error uses in its messages.
    std::string name = p.name.empty() ? "arg" + std::to_string(i) : p.name;
    py::dict options;
    if (p.default_value) options["default"] = p.default_value;
    // `typed` advances only on parameters that declare a type. For `(self, x: ...)` and a form
    // with params {"str"}, `self` uses up nothing and `x` takes "str". make_function_object checks
    // that the counts match, so the index stays in range.
    if (!p.annotation.empty()) options["annotation"] = py::str(form ? form->params[typed++] : p.annotation.c_str());
    params.append(Parameter(name, kind, **options));
  }
  const char* returns = form ? form->result : fn->body->returns.c_str();
  // An empty result text leaves the return annotation out altogether instead of setting it to an
  // empty string.
  if (!*returns) return inspect_Signature()(params);
  return inspect_Signature()(params, py::arg("return_annotation") = py::str(returns));
}

// Python calls this getter through a C slot, so no C++ exception may leave it; each one is turned
// into the Python error and reported by returning null.
PyObject* get_signature(PyObject* self, void*) {
  try {
    return signature_of(as_fn(self), nullptr).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The typed forms (`pyrt::overload`), a tuple of inspect.Signature objects.
PyObject* get_overloads(PyObject* self, void*) {
  try {
    FunctionInfo* fn = as_fn(self);
    py::tuple forms(fn->body->overloads.size());
    for (size_t i = 0; i < fn->body->overloads.size(); ++i) forms[i] = signature_of(fn, &fn->body->overloads[i]);
    return forms.release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Coroutine functions read as coroutine functions to asyncio and inspect:
// `_is_coroutine` is what asyncio.iscoroutinefunction looks for on every
// version; `_is_coroutine_marker` is the mark inspect.markcoroutinefunction
// sets (inspect.iscoroutinefunction reads it from 3.12 on); 3.11's inspect
// reads only the CO_COROUTINE flag of a function-like object's `__code__`
// (with `__defaults__` and `__kwdefaults__` beside it), given there.
bool is_coroutine_function(PyObject* self, const char* attr) {
  if (as_fn(self)->body->returns_task) return true;
  PyErr_SetString(PyExc_AttributeError, attr);
  return false;
}

PyObject* get_is_coroutine(PyObject* self, void*) {
  // asyncio compares the attribute with its own marker object by identity, so that very object is
  // fetched from the module.
  if (!is_coroutine_function(self, "_is_coroutine")) return nullptr;
  return PyObject_GetAttrString(asyncio_coroutines().ptr(), "_is_coroutine");
}

// The mark itself, as inspect.markcoroutinefunction sets it (its private
// name differs between releases).
PyObject* coroutine_mark_object = nullptr;  // strong reference, never released
py::handle coroutine_mark() {
  if (!coroutine_mark_object) {
    // Marks a throwaway object and reads the attribute back, which yields the marker without
    // naming it. If a step throws, the cache stays null and the next access tries again.
    py::object probe = py::module_::import("types").attr("SimpleNamespace")();
    inspect_module().attr("markcoroutinefunction")(probe);
    coroutine_mark_object = py::object(probe.attr("_is_coroutine_marker")).release().ptr();
  }
  return coroutine_mark_object;
}

PyObject* get_is_coroutine_marker(PyObject* self, void*) {
  if (compat::kInspectReadsCodeFlagsOnly) {
    PyErr_SetString(PyExc_AttributeError, "_is_coroutine_marker");
    return nullptr;
  }
  if (!is_coroutine_function(self, "_is_coroutine_marker")) return nullptr;
  try {
    // A getter returns a new reference, so the cached object's own one is left in place by taking
    // another.
    return coroutine_mark().inc_ref().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// An empty code object of the function's name, flagged CO_COROUTINE: never
// run, only read by 3.11's inspect.
PyObject* get_code(PyObject* self, void*) {
  if (!compat::kInspectReadsCodeFlagsOnly) {
    PyErr_SetString(PyExc_AttributeError, "__code__");
    return nullptr;
  }
  if (!is_coroutine_function(self, "__code__")) return nullptr;
  FunctionInfo* fn = as_fn(self);
  const char* name = PyUnicode_AsUTF8(fn->name);
  // A function that was given no module, or one whose `__module__` is not a string, uses
  // "<native>" in its place. A null from either conversion comes with the Python error already
  // set.
  const char* module = fn->module && PyUnicode_Check(fn->module) ? PyUnicode_AsUTF8(fn->module) : "<native>";
  if (!name || !module) return nullptr;
  return compat::coroutine_code(module, name, fn->qualname);
}

// None, as for a Python function without defaults: the defaults are in the
// signature (`__signature__`), which inspect reads first.
PyObject* get_no_defaults(PyObject* self, void* attr) {
  if (!compat::kInspectReadsCodeFlagsOnly) {
    PyErr_SetString(PyExc_AttributeError, static_cast<const char*>(attr));
    return nullptr;
  }
  if (!is_coroutine_function(self, static_cast<const char*>(attr))) return nullptr;
  Py_RETURN_NONE;
}

// Pickled by reference, as Python functions are: module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_fn(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Entries without a setter are read-only from Python. The last column is the closure passed to the
// getter, used only by get_no_defaults.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__overloads__", get_overloads, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {"_is_coroutine_marker", get_is_coroutine_marker, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_no_defaults, nullptr, nullptr, const_cast<char*>("__defaults__")},
    {"__kwdefaults__", get_no_defaults, nullptr, nullptr, const_cast<char*>("__kwdefaults__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognizes these three names and takes the type's offsets from them. Without the
// first, the interpreter could not find the `vectorcall` pointer that the vectorcall flag and
// PyVectorcall_Call depend on.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionInfo, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionInfo, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionInfo, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {0, nullptr},
};

// The GC flag ties together PyObject_GC_New, tracking and the traverse slot. Python code can
// neither instantiate the type nor change its attributes, so instances come from
// make_function_object, with their fields set.
PyType_Spec function_spec = {
    "_vorn_native.native_function",
    sizeof(FunctionInfo),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Creates the type on first use and keeps it from then on. A failure leaves the pointer null and
// throws, so a later call tries again.
PyTypeObject* get_function_type() {
  if (!function_type) {
    function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
    if (!function_type) throw py::error_already_set();
  }
  return function_type;
}

}  // namespace

// Call this only inside a catch block: the bare `throw` picks up the exception being handled, and
// with none it would end the process.
void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    // PyErr_Restore takes over the references it is given, while the caught exception still owns
    // its own, hence the extra ones.
    PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
}

std::string caster_name(const char* t) {
  // "@in@out@" holds the annotation of an argument and of a result (the
  // shorter, concrete one, which messages use); "%" is a registered class,
  // named at run time by pybind11.
  std::string out;
  // Reading "list[@typing.SupportsInt@int@]" copies "list[", skips to the second '@', appends
  // "int" up to the third and goes on with "]", giving "list[int]". A '@' without its two partners
  // ends the scan, and the text read so far is returned.
  for (const char* p = t; *p;) {
    if (*p == '@') {
      const char* in_end = std::strchr(p + 1, '@');
      const char* out_end = in_end ? std::strchr(in_end + 1, '@') : nullptr;
      if (!out_end) break;
      out.append(in_end + 1, out_end);
      p = out_end + 1;
    } else if (*p == '%') {
      out += "object";
      ++p;
    } else {
      out += *p++;
    }
  }
  return out;
}

// `index` is the first parameter whose conversion failed. The result reads like "get() argument
// 'key' must be str, not int"; a None refused by `none(false)` is reported the same way, as
// NoneType.
PyObject* argument_error(const FunctionInfo& fn, const NativeBody& body, size_t index, PyObject* value) {
  if (PyErr_Occurred()) return nullptr;  // the caster raised
  const ParamSpec& p = body.params[index];
  std::string name = p.name.empty() ? "arg" + std::to_string(index) : p.name;
  PyErr_Format(PyExc_TypeError, "%U() argument '%s' must be %s, not %s", fn.qualname, name.c_str(),
               p.type_name.c_str(), Py_TYPE(value)->tp_name);
  return nullptr;
}

PyObject* wrap_task_of(const FunctionInfo& fn, Task&& task) {
  return wrap_task_named(std::move(task), fn.name, fn.qualname);
}

// Callers must pass counts that satisfy naming_fits, which make_function asserts at compile time.
// The order of the tests settles ambiguous counts: one annotation on two parameters, the second
// being *args, names *args for a method (the first is `self`) but names the first parameter for a
// plain function.
Naming naming_for(size_t named, size_t count, size_t variadic, bool method) {
  if (named == 0) return {count, false};
  if (method && named + 1 == count) return {1, true};
  if (method && variadic > 0 && named + variadic + 1 == count) return {1, false};
  if (named == count) return {0, true};
  if (variadic > 0 && named + variadic == count) return {0, false};
  if (named + 1 == count) return {1, true};
  return {1, false};  // named + variadic + 1 == count
}

// A null default marks the parameter as required.
void ParamBuilder::add(const py::arg& a) { named(a).default_value = py::object(); }
void ParamBuilder::add(const py::arg_v& a) {
  ParamSpec& p = named(a);
  if (p.kind != ParamKind::regular) throw std::logic_error("*args and **kwargs take no default");
  p.default_value = a.value;
}
void ParamBuilder::add(const pyrt::arg& a) {
  ParamSpec& p = named(a);
  p.default_value = py::object();
  if (a.annotation) p.annotation = a.annotation;
}
void ParamBuilder::add(const pyrt::arg_v& a) {
  // The base overload calls named(), which sets `last_`; only after that does `params_[last_]`
  // mean this parameter.
  add(static_cast<const py::arg_v&>(a));
  if (a.annotation) params_[last_].annotation = a.annotation;
}
void ParamBuilder::add(const pyrt::overload& o) { overloads.push_back(o); }
// Applies to the regular parameters before this point, the implicit first one included: with
// `self, a, b` and the marker after `a`, `next_` is 2 and both `self` and `a` are marked.
void ParamBuilder::add(const py::pos_only&) {
  for (size_t i = 0; i < next_; ++i)
    if (params_[i].kind == ParamKind::regular) params_[i].pos_only = true;
}
// Claims the next parameter for an annotation. Take `(self, *args, flag)` with one annotation, for
// `flag`: `next_` starts at 1, the loop steps over *args and turns on keyword-only, and `flag` at
// index 2 is named and marked keyword-only.
ParamSpec& ParamBuilder::named(const py::arg& a) {
  while (!name_variadic_ && next_ < params_.size() && params_[next_].kind != ParamKind::regular) skip_variadic();
  if (next_ >= params_.size()) throw std::logic_error("more py::arg annotations than parameters");
  last_ = next_;
  ParamSpec& p = params_[next_];
  if (p.kind != ParamKind::regular) {
    // The annotation names the variadic parameter itself; stepping over it also makes what follows
    // *args keyword-only.
    skip_variadic();
  } else {
    ++next_;
    p.kw_only = kw_only_;
  }
  p.name = a.name ? a.name : "";
  p.convert = !a.flag_noconvert;
  p.none = a.flag_none;
  return p;
}
void ParamBuilder::skip_variadic() {
  if (params_[next_++].kind == ParamKind::var_positional) kw_only_ = true;  // keyword only after *args
}

// Has to run before a ParamBuilder is applied, which names existing entries and never adds any.
// Both arrays must hold at least `count` elements.
void set_params(std::vector<ParamSpec>& params, size_t count, const char* const* type_texts, const ParamKind* kinds) {
  params.resize(count);
  for (size_t i = 0; i < count; ++i) {
    params[i].kind = kinds[i];
    params[i].type_name = caster_name(type_texts[i]);
  }
}

// `builder_` keeps a reference to the vector inside the body, so `body_` must be initialized
// before it. The initializers read `body_` because the `body` argument has been moved from by
// then.
FunctionMaker::FunctionMaker(std::unique_ptr<NativeBody> body, const char* name, const char* first, size_t named,
                             size_t variadic)
    : body_(std::move(body)),
      name_(name),
      first_(first),
      named_(named),
      variadic_(variadic),
      builder_(body_->params, naming_for(named, body_->params.size(), variadic, first != nullptr).first,
               naming_for(named, body_->params.size(), variadic, first != nullptr).name_variadic) {}

FunctionMaker::~FunctionMaker() = default;

// Call once, after all options went through builder(): the last step gives the body away and
// leaves `body_` null.
py::object FunctionMaker::finish() {
  NativeBody& body = *body_;
  const size_t count = body.params.size();
  if (builder_.result) body.returns = builder_.result;
  body.overloads = std::move(builder_.overloads);
  if (named_ == 0) {
    // unnamed: by position only, but for a lone self, which is named
    size_t regular = count - variadic_;
    for (auto& p : body.params)
      if (p.kind == ParamKind::regular && !(first_ && regular == 1)) p.pos_only = true;
  }
  if (first_ && count > 0 && body.params[0].kind == ParamKind::regular && body.params[0].name.empty())
    body.params[0].name = first_;
  return make_function_object(std::move(body_), builder_.name ? builder_.name : name_, builder_.doc);
}

// Checks the parameter list, completes it (names for variadic parameters, keyword-only after
// *args), derives the counts a call uses and then creates the object. Declaration mistakes throw
// std::logic_error when the function is made, not when it is called.
py::object make_function_object(std::unique_ptr<NativeBody> body, const char* name, const char* doc) {
  PyTypeObject* tp = get_function_type();
  py::tuple names(body->params.size());
  Py_ssize_t positional = 0, required = 0, var_positional = -1, var_keyword = -1;
  bool defaults_started = false, keyword_only_seen = false;
  for (size_t i = 0; i < body->params.size(); ++i) {
    const ParamSpec& p = body->params[i];
    // Keyword-only parameters ahead of *args would break the rule that call arguments map to the
    // leading slots by index.
    if (p.kind == ParamKind::var_positional && keyword_only_seen)
      throw std::logic_error(std::string(name) + ": py::kw_only before *args");
    keyword_only_seen = keyword_only_seen || (p.kind == ParamKind::regular && p.kw_only);
  }
  // Counts the parameters with a declared type, because signature_of hands a form's types to
  // exactly those, in order.
  const auto typed = std::count_if(body->params.begin(), body->params.end(),
                                   [](const ParamSpec& p) { return !p.annotation.empty(); });
  for (const overload& form : body->overloads)
    if (form.params.size() != static_cast<size_t>(typed) || !form.result)
      throw std::logic_error(std::string(name) + ": an overload gives one type per typed parameter and a result type");
  for (size_t i = 0; i < body->params.size(); ++i) {
    ParamSpec& p = body->params[i];
    const auto index = static_cast<Py_ssize_t>(i);
    if (p.kind == ParamKind::var_positional) {
      var_positional = index;
      p.pos_only = p.kw_only = false;
      if (p.name.empty()) p.name = "args";
    } else if (p.kind == ParamKind::var_keyword) {
      var_keyword = index;
      p.pos_only = p.kw_only = false;
      if (p.name.empty()) p.name = "kwargs";
    } else if (var_positional >= 0) {  // after *args: keyword only
      if (p.name.empty()) throw std::logic_error(std::string(name) + ": name the parameters after *args");
      p.kw_only = true;
      p.pos_only = false;
    }
    // Interned so that place_keywords usually finds a keyword by comparing pointers. The tuple
    // takes over the reference.
    PyObject* s = PyUnicode_InternFromString(p.name.c_str());
    if (!s) throw py::error_already_set();
    PyTuple_SET_ITEM(names.ptr(), index, s);
    if (p.kind == ParamKind::regular && !p.kw_only) {
      ++positional;
      if (p.default_value) defaults_started = true;
      // Counting stops at the first default: `(a, b=1, c=2)` gives required 1 and positional 3.
      if (!defaults_started) ++required;
    }
  }
  // The new memory is not cleared, so each field is assigned before PyObject_GC_Track lets the
  // collector see the object; function_traverse reads `body` without a null check.
  FunctionInfo* fn = PyObject_GC_New(FunctionInfo, tp);
  if (!fn) throw py::error_already_set();
  fn->vectorcall = function_vectorcall;
  fn->body = body.release();
  fn->names = names.release().ptr();
  fn->name = PyUnicode_InternFromString(name);
  fn->qualname = Py_NewRef(fn->name);
  fn->module = nullptr;
  fn->doc = doc && *doc ? PyUnicode_FromString(doc) : nullptr;
  fn->dict = nullptr;
  fn->weakrefs = nullptr;
  fn->positional = positional;
  fn->required = required;
  fn->var_positional = var_positional;
  fn->var_keyword = var_keyword;
  PyObject_GC_Track(fn);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fn));
}

}  // namespace detail

// An exact type match is enough because the type does not permit subclasses. Before the first
// native function is made the type pointer is null, and the answer is false.
bool is_native_function(py::handle obj) {
  return detail::function_type && Py_TYPE(obj.ptr()) == detail::function_type;
}

}  // namespace pyrt
