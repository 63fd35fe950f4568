// The interpreter-dependent reads of the kit, in one place. Each function
// here is written on the public C API of every CPython the package supports
// (3.11, 3.12, 3.13); where the public API differs between releases, the one
// version guard of that read sits here, with the release that needs it. Code
// elsewhere calls these and uses no private `_Py*` function.
#pragma once

#include <Python.h>

#include <span>

namespace pyrt::compat {

// Python 3.12 gave `inspect.iscoroutinefunction` the marker that
// `inspect.markcoroutinefunction` sets; 3.11's inspect reads only the
// CO_COROUTINE flag of a function-like object's `__code__`.
inline constexpr bool kInspectReadsCodeFlagsOnly = PY_VERSION_HEX < 0x030C0000;

// For 3.11's inspect: an empty code object named `name` (of file `file`),
// flagged CO_COROUTINE, never run (a new reference, or null with an error
// set). Null with AttributeError from 3.12 on, where nothing reads it.
inline PyObject* coroutine_code(const char* file, const char* name, PyObject* qualname) {
#if PY_VERSION_HEX < 0x030C0000
  PyObject* empty = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, 0));
  if (!empty) return nullptr;
  PyObject* replace = PyObject_GetAttrString(empty, "replace");
  Py_DECREF(empty);
  if (!replace) return nullptr;
  PyObject* args = PyTuple_New(0);
  PyObject* kwargs = args ? Py_BuildValue("{s:i,s:O}", "co_flags", CO_COROUTINE, "co_qualname", qualname) : nullptr;
  PyObject* code = kwargs ? PyObject_Call(replace, args, kwargs) : nullptr;
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_DECREF(replace);
  return code;
#else
  (void)file, (void)name, (void)qualname;
  PyErr_SetString(PyExc_AttributeError, "__code__");
  return nullptr;
#endif
}

// `getattr(o, name)` when present: 1 with a new reference in *result, 0 with
// *result null when the attribute is missing (AttributeError cleared), -1
// with another error set.
inline int get_optional_attr(PyObject* o, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
  // 3.13: public
  return PyObject_GetOptionalAttr(o, name, result);
#else
  *result = PyObject_GetAttr(o, name);
  if (*result) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
#endif
}

// What `type.name` finds in the method resolution order, without calling a
// descriptor: a borrowed reference (held by the class that defines it), or
// null when no class of the order defines the name. Sets no error. The order
// is walked on each call, so callers on a hot path ask once per class.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return nullptr;  // a class still being built
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12: the dictionary of a static built-in class lives per interpreter
    // and `tp_dict` may be null; PyType_GetDict gives it.
    PyObject* dict = PyType_GetDict(base);
    PyObject* found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
    Py_XDECREF(dict);  // the class keeps its dictionary (and `found`) alive
#else
    PyObject* found = base->tp_dict ? PyDict_GetItemWithError(base->tp_dict, name) : nullptr;
#endif
    if (found) return found;
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return nullptr;
    }
  }
  return nullptr;
}

// The instance dictionary of `o` (a new reference; created empty when the
// object has a slot for one and none yet), or null with no error set when
// its class gives instances no dictionary.
inline PyObject* instance_dict(PyObject* o) {
  PyObject* dict = PyObject_GenericGetDict(o, nullptr);
  if (!dict) PyErr_Clear();
  return dict;
}

// The code flags of a generator object (CO_ITERABLE_COROUTINE marks one made
// awaitable by `types.coroutine`).
inline int generator_code_flags(PyObject* gen) {
#if PY_VERSION_HEX >= 0x030C0000
  // 3.12: the generator no longer holds its code in a field
  PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(gen));
  int flags = code->co_flags;
  Py_DECREF(code);
  return flags;
#else
  return reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyGenObject*>(gen)->gi_code)->co_flags;
#endif
}

// An instance's attribute dict slot: the slot itself (borrowed; *slot null
// while no dict was made), or null for a type without one. 3.11 to 3.13 have
// no public call that gives the slot without making the dict
// (PyObject_GenericGetDict makes it); each exports `_PyObject_GetDictPtr`.
inline PyObject** instance_dict_slot(PyObject* o) { return _PyObject_GetDictPtr(o); }

// The item array of a list (borrowed; valid until the list changes size):
// the documented `PySequence_Fast_ITEMS`, which reads lists and tuples.
inline PyObject** list_items(PyObject* list) { return PySequence_Fast_ITEMS(list); }

// A dict's version tag, 0 where the interpreter keeps none: 3.12 deprecated
// the field, and from 3.14 it is gone (callers treat 0 as "unknown").
inline unsigned long long dict_version(PyObject* d) {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#pragma GCC diagnostic pop
#else
  (void)d;
  return 0;
#endif
}

// The keys table and the split values of a dict, for cache prefetch hints
// only (never read through): CPython's own layout, the same in 3.11 to 3.13.
inline void dict_tables(PyObject* d, const void** keys, const void** values) {
  auto* dict = reinterpret_cast<PyDictObject*>(d);
  *keys = dict->ma_keys;
  *values = dict->ma_values;
}

// Gives `type` a valid version tag where it has none, so that a later change
// of the class shows as a new tag: the public call from 3.12 on; 3.11 has
// only the type look-up's side effect.
inline void assign_version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  (void)PyUnstable_Type_AssignVersionTag(type);
#else
  static PyObject* name = PyUnicode_InternFromString("__init__");
  if (name) (void)_PyType_Lookup(type, name);
#endif
}

// Whether the standard look-up of each of `names` on an instance of a class
// finds the instance's attribute dict's entry: the class gives instances a
// dict and defines no data descriptor under any of the names (which that
// look-up would prefer), and, for a reader made with
// `standard_getattr_only`, keeps the standard attribute look-up itself.
// Remembered for the class last asked about and checked again whenever that
// class changes (its version tag moves).
class InstanceDictReads {
 public:
  explicit InstanceDictReads(bool standard_getattr_only) : standard_getattr_only_(standard_getattr_only) {}

  bool allowed(PyTypeObject* t, std::span<PyObject* const> names) {
    if (t == type_ && tag_ != 0 && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag == tag_)
      return direct_;
    direct_ = t->tp_dictoffset != 0 && (!standard_getattr_only_ || t->tp_getattro == PyObject_GenericGetAttr);
    for (PyObject* name : names) {
      PyObject* found = type_lookup(t, name);
      if (found && Py_TYPE(found)->tp_descr_set) direct_ = false;
    }
    assign_version_tag(t);
    type_ = t;
    tag_ = (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
    return direct_;
  }

  // `obj`'s attribute `name` (one of `names`) from its instance's attribute
  // dict, where allowed() lets that read stand for the standard look-up and
  // the dict (an exact dict) has it: a borrowed reference; else null, with
  // an error set only when the dict's look-up failed.
  PyObject* read(PyObject* obj, std::span<PyObject* const> names, PyObject* name) {
    if (!allowed(Py_TYPE(obj), names)) return nullptr;
    PyObject** dict = instance_dict_slot(obj);
    if (!dict || !*dict || !PyDict_CheckExact(*dict)) return nullptr;
    return PyDict_GetItemWithError(*dict, name);
  }

 private:
  bool standard_getattr_only_;
  PyTypeObject* type_ = nullptr;
  unsigned int tag_ = 0;
  bool direct_ = false;
};

}  // namespace pyrt::compat
