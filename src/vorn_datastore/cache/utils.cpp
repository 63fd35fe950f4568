// vorn_datastore.cache.utils: the default key of a function call, the entry
// id of a key, and the JSON fallback for records.
#include <charconv>
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/cache/utils.hpp"

namespace py = pybind11;

namespace {

pyrt::Lazy pickle_dumps{"pickle", "dumps"};
pyrt::Lazy hashlib_sha256{"hashlib", "sha256"};

// Whether the text of `value` may leave out part of its content. Numbers,
// texts, bytes and None are written in full. numpy arrays and pandas values
// round their numbers and cut long ones short; any other text that was cut
// short shows an ellipsis.
bool may_be_shortened(py::handle value, py::handle text) {
  PyObject* v = value.ptr();
  if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
      PyBool_Check(v) || PyBytes_CheckExact(v) || PyComplex_CheckExact(v))
    return false;
  py::tuple mro = py::reinterpret_borrow<py::tuple>(Py_TYPE(v)->tp_mro);
  for (py::handle cls : mro) {
    py::object module = py::getattr(cls, "__module__", py::none());
    if (!PyUnicode_Check(module.ptr())) continue;
    if (PyUnicode_CompareWithASCIIString(module.ptr(), "pandas") == 0 ||
        PyUnicode_Tailmatch(module.ptr(), py::str("pandas.").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1)
      return true;
    if (PyUnicode_CompareWithASCIIString(module.ptr(), "numpy") == 0) {
      py::object qualname = py::getattr(cls, "__qualname__", py::none());
      if (PyUnicode_Check(qualname.ptr()) && PyUnicode_CompareWithASCIIString(qualname.ptr(), "ndarray") == 0)
        return true;
    }
  }
  for (const char* ellipsis : {"...", "\u2026"}) {
    const Py_ssize_t at = PyUnicode_Find(text.ptr(), py::str(ellipsis).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw py::error_already_set();
    if (at >= 0) return true;
  }
  return false;
}

// "#" and the SHA-256 of the value's pickle (protocol 4, so a key does not
// change with the interpreter's default); empty when the value cannot be
// pickled, and then its text alone keys it.
py::str content_digest(py::handle value) {
  py::object pickled;
  try {
    pickled = pickle_dumps()(value, py::int_(4));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return py::str("");
  }
  return pyrt::concat({py::str("#"), pyrt::str_of(hashlib_sha256()(pickled).attr("hexdigest")())});
}

// "<type>:<length>:<text>": the type (qualified by its module unless built
// in) tells 1 from "1", and the length makes every token end where it says,
// so "a_b" and ("a", "b") can never give the same key. A value whose text
// may be shortened is followed by "#" and a digest of its full content, so
// two arrays that print alike never share a key. Built as Python text: any
// text a caller passes makes a key.
void add_token(py::list& parts, py::handle value) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  py::str module = pyrt::str_of(type.attr("__module__"));
  if (!module.equal(py::str("builtins"))) {
    parts.append(module);
    parts.append(py::str("."));
  }
  parts.append(pyrt::str_of(type.attr("__qualname__")));
  py::str text = pyrt::str_of(value);
  parts.append(py::str(":" + std::to_string(PyUnicode_GetLength(text.ptr())) + ":"));
  parts.append(text);
  if (may_be_shortened(value, text)) parts.append(content_digest(value));
}

// The token of a value of an exact built-in scalar type (int, str, float,
// bool, None) appended to `out` as UTF-8; false (nothing appended) for any
// other value, or text that has no UTF-8 form (a lone surrogate).
bool add_plain_token(std::string& out, PyObject* value) {
  if (PyLong_CheckExact(value)) {  // most keys: written without a text object
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
      const auto length = static_cast<std::size_t>(end - digits);
      out += "int:";
      out += std::to_string(length);
      out += ':';
      out.append(digits, length);
      return true;
    }
  }
  const char* type;
  py::object text;
  if (PyUnicode_CheckExact(value)) {
    type = "str";
    text = py::reinterpret_borrow<py::object>(value);
  } else {
    if (PyLong_CheckExact(value))
      type = "int";
    else if (PyBool_Check(value))
      type = "bool";
    else if (PyFloat_CheckExact(value))
      type = "float";
    else if (value == Py_None)
      type = "NoneType";
    else
      return false;
    text = py::reinterpret_steal<py::object>(PyObject_Str(value));
    if (!text) throw py::error_already_set();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return false;
  }
  out += type;
  out += ':';
  out += std::to_string(PyUnicode_GET_LENGTH(text.ptr()));
  out += ':';
  out.append(data, static_cast<std::size_t>(size));
  return true;
}

// The key of a call whose name, arguments and argument names are all plain
// (see add_plain_token), made in one buffer; None otherwise.
py::object plain_key(py::handle func_name, py::handle args, py::handle kwargs) {
  if (!PyUnicode_CheckExact(func_name.ptr())) return py::none();
  Py_ssize_t size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(func_name.ptr(), &size);
  if (!name) {
    PyErr_Clear();
    return py::none();
  }
  std::string out(name, static_cast<std::size_t>(size));
  out += '_';
  const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) out += '_';
    if (!add_plain_token(out, PyTuple_GET_ITEM(args.ptr(), i))) return py::none();
  }
  out += '_';
  if (!kwargs.is_none()) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool first = true;
    while (PyDict_Next(kwargs.ptr(), &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) return py::none();
      Py_ssize_t key_size = 0;
      const char* key = PyUnicode_AsUTF8AndSize(k, &key_size);
      if (!key) {
        PyErr_Clear();
        return py::none();
      }
      if (!first) out += '_';
      first = false;
      out += std::to_string(PyUnicode_GET_LENGTH(k));
      out += ':';
      out.append(key, static_cast<std::size_t>(key_size));
      out += '=';
      if (!add_plain_token(out, v)) return py::none();
    }
  }
  PyObject* key = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
  if (!key) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(key);
}

py::str any_key(py::handle func_name, py::handle args, py::handle kwargs) {
  py::list parts;
  parts.append(pyrt::str_of(func_name));
  parts.append(py::str("_"));
  bool first = true;
  pyrt::for_each_element(args, [&](py::object arg) {
    if (!first) parts.append(py::str("_"));
    add_token(parts, arg);
    first = false;
  });
  parts.append(py::str("_"));
  first = true;
  if (!kwargs.is_none()) {
    pyrt::for_each_item(kwargs, [&](py::object key, py::object value) {
      if (!first) parts.append(py::str("_"));
      py::str name = pyrt::str_of(key);
      parts.append(py::str(std::to_string(PyUnicode_GetLength(name.ptr())) + ":"));
      parts.append(name);
      parts.append(py::str("="));
      add_token(parts, value);
      first = false;
    });
  }
  return py::str("").attr("join")(parts);
}

py::str generate_key_from_func(py::object func_name, py::args args, py::kwargs kwargs) {
  return vorn::datastore::cache::default_key(func_name, args, kwargs);
}

py::str generate_cache_id(py::object key) { return pyrt::concat({py::str("cache_"), pyrt::str_of(key)}); }

py::object serialize_pydantic(py::object obj) {
  if (py::hasattr(obj, "model_dump")) return obj.attr("model_dump")();
  throw py::type_error("Object of type " + pyrt::type_name(obj) + " is not JSON serializable");
}

}  // namespace

namespace vorn::datastore::cache {

namespace {

constexpr Py_ssize_t kKeptKeys = 1024;
constexpr Py_ssize_t kKeptTextLength = 512;

bool keeps_key_of(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return PyUnicode_GET_LENGTH(value) <= kKeptTextLength;
  return PyLong_CheckExact(value);
}

// What a call's key is kept under: the positional tuple itself without
// named arguments, else (positional, (name, value, ...)) in the given order
// (never equal to a positional tuple, whose items are no tuples). A null
// object when the call's key is not kept.
py::object kept_key_index(PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!keeps_key_of(PyTuple_GET_ITEM(args, i))) return py::object();
  if (!kwargs || kwargs == Py_None || PyDict_GET_SIZE(kwargs) == 0) return py::reinterpret_borrow<py::object>(args);
  py::tuple named(2 * PyDict_GET_SIZE(kwargs));
  Py_ssize_t pos = 0, at = 0;
  PyObject *name, *value;
  while (PyDict_Next(kwargs, &pos, &name, &value)) {
    if (!keeps_key_of(value)) return py::object();
    PyTuple_SET_ITEM(named.ptr(), at++, py::reinterpret_borrow<py::object>(name).release().ptr());
    PyTuple_SET_ITEM(named.ptr(), at++, py::reinterpret_borrow<py::object>(value).release().ptr());
  }
  return py::make_tuple(py::reinterpret_borrow<py::object>(args), named);
}

}  // namespace

KeptKeys::KeptKeys(py::handle kept, py::handle args, py::handle kwargs) : kept_(kept) {
  if (!PyDict_CheckExact(kept.ptr()) || !PyTuple_Check(args.ptr()) ||
      (kwargs && !kwargs.is_none() && !PyDict_Check(kwargs.ptr())))
    return;
  index_ = kept_key_index(args.ptr(), kwargs.ptr());
  if (!index_) return;
  PyObject* known = PyDict_GetItemWithError(kept.ptr(), index_.ptr());
  if (known) {
    found_ = py::reinterpret_borrow<py::object>(known);
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
}

void KeptKeys::keep(py::handle key) {
  if (!index_ || !PyUnicode_CheckExact(key.ptr())) return;
  if (PyDict_GET_SIZE(kept_.ptr()) >= kKeptKeys) {
    Py_ssize_t pos = 0;
    PyObject *oldest, *unused;
    if (PyDict_Next(kept_.ptr(), &pos, &oldest, &unused)) {
      py::object gone = py::reinterpret_borrow<py::object>(oldest);
      if (PyDict_DelItem(kept_.ptr(), gone.ptr()) < 0) throw py::error_already_set();
    }
  }
  if (PyDict_SetItem(kept_.ptr(), index_.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

py::str default_key(py::handle func_name, py::handle args, py::handle kwargs) {
  py::object key = plain_key(func_name, args, kwargs);
  if (!key.is_none()) return py::reinterpret_borrow<py::str>(key);
  return any_key(func_name, args, kwargs);
}

}  // namespace vorn::datastore::cache

PYRT_MODULE("vorn_datastore.cache.utils", "Key and id helpers of the caches.") {
  pyrt::def(m, "generate_key_from_func", &generate_key_from_func, pyrt::arg("func_name", "str"), pyrt::arg("args", "Any"),
            pyrt::arg("kwargs", "Any"),
            "The default cache key of a call: the function name, then each positional argument\n"
            "and each named argument (in call order) as type, length and text (and, for values\n"
            "whose text may be shortened such as arrays and frames, a digest of their full\n"
            "content), so that calls with different arguments never share a key.", pyrt::result_type{"str"});
  pyrt::def(m, "generate_cache_id", &generate_cache_id, pyrt::arg("key", "str"), "The entry id of a key: \"cache_\" + key.", pyrt::result_type{"str"});
  pyrt::def(m, "serialize_pydantic", &serialize_pydantic, pyrt::arg("obj", "Any"),
            "JSON encoder fallback: the record's ``model_dump()``; TypeError for other objects.", pyrt::result_type{"dict[str, Any]"});
  vorn::datastore::cache::generate_key_from_func_function.set(m.attr("generate_key_from_func"));
  vorn::datastore::cache::serialize_pydantic_function.set(m.attr("serialize_pydantic"));
}
