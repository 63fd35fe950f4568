/*
 * Renders Python text as UTF-8 for C++ and settles what happens when it cannot be encoded. The
 * strict reader hands out a view into the str's own memory or raises; the message renderers return
 * copies and fall back to escapes. The strict reader uses the repr renderer for its own error
 * message. Joining and conversion to str stay within Python objects.
 */
#include "pyrt/text.hpp"

#include "pyrt/convert.hpp"
#include "pyrt/task.hpp"

namespace pyrt {

namespace {

std::string backslashed(PyObject* text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
  if (!bytes) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// A null data pointer means failure with the Python error still set; the caller must raise or
// clear it.
std::string_view utf8_or_null(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return {};
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace

std::string_view utf8(py::handle text, std::string_view what, py::handle error) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error(std::string(what) + " must be a string, got " + type_name(text) + ".");
  std::string_view out = utf8_or_null(text.ptr());
  if (out.data()) return out;
  // Only an encoding failure becomes the caller's error type; another error, such as MemoryError,
  // passes through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  // Takes the pending error out of the interpreter before shown_repr calls into Python again.
  py::error_already_set cause;
  raise_from(error, std::string(what) + " " + shown_repr(text) + " cannot be encoded as UTF-8.", cause);
}

bool is_utf8(py::handle text) {
  if (utf8_or_null(text.ptr()).data()) return true;
  PyErr_Clear();
  return false;
}

namespace {

// The UTF-8 of `obj` as `render` (str or repr) shows it, lone surrogates backslashed.
std::string shown_as(py::handle obj, PyObject* (*render)(PyObject*)) {
  PyObject* text = render(obj.ptr());
  if (!text) throw py::error_already_set();
  // Frees the text on every way out, after `fast` has been copied from it.
  py::object held = py::reinterpret_steal<py::object>(text);
  std::string_view fast = utf8_or_null(text);
  if (fast.data()) return std::string(fast);
  PyErr_Clear();
  return backslashed(text);
}

}  // namespace

std::string shown(py::handle obj) { return shown_as(obj, PyObject_Str); }

std::string shown_repr(py::handle obj) { return shown_as(obj, PyObject_Repr); }

py::str str_of(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  PyObject* text = PyObject_Str(value.ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::str concat(std::initializer_list<py::handle> parts) {
  py::tuple items(parts.size());
  std::size_t i = 0;
  for (py::handle part : parts) items[i++] = py::reinterpret_borrow<py::object>(part);
  PyObject* joined = PyUnicode_Join(py::str("").ptr(), items.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

}  // namespace pyrt
