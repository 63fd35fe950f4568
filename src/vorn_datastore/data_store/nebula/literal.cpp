/*
 * Turns Python values into nGQL text that can be spliced straight into a statement. append_literal
 * picks the form by type and calls itself for list elements, adding to one shared string; literal
 * wraps it with a fresh string. The two quoting helpers skip that choice and give quoted text
 * whatever the value, so 5 becomes 5 through literal but "5" through quoted_display.
 */
#include "vorn_datastore/data_store/nebula/literal.hpp"

#include "core/ngql/literal.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/recursion.hpp"

namespace py = pybind11;

namespace vorn::datastore::nebula {
namespace {

pyrt::Lazy enum_Enum{"enum", "Enum"};

// The view points into the str object's own UTF-8 buffer, so it must not outlive that object. Text
// with lone surrogates has no UTF-8 form and raises.
std::string_view utf8_view(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

}  // namespace

// The order of tests matters: bool is a subclass of int, so True would otherwise be written as a
// number. On an exception `out` keeps what was already added: [1, 2**63] leaves "[1, " behind.
void append_literal(std::string& out, py::handle value) {
  PyObject* v = value.ptr();
  if (v == Py_None) {
    out += "NULL";
  } else if (PyBool_Check(v)) {
    out += v == Py_True ? "true" : "false";
  } else if (PyLong_Check(v)) {
    // the engine's integers are 64 bits: a wider one is refused, not cut
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (overflow)
      throw py::value_error(
          "Cannot write an nGQL literal: an integer must lie in the signed 64-bit range "
          "(-9223372036854775808 to 9223372036854775807)");
    // int's own repr of the stored value: a subclass cannot put text here
    py::object digits = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(v));
    if (!digits) throw py::error_already_set();
    out += utf8_view(digits);
  } else if (PyFloat_Check(v)) {
    try {
      out += core::ngql::float_literal(PyFloat_AS_DOUBLE(v));
    } catch (const core::ngql::NoLiteral& e) {
      throw py::value_error(e.what());
    }
  } else if (PyUnicode_Check(v)) {
    core::ngql::append_quoted(out, utf8_view(value));
  } else if (PyList_Check(v)) {
    pyrt::RecursionGuard guard(" while writing an nGQL list literal");
    out += '[';
    // index by index: the list may change under an element's str()
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
      if (i) out += ", ";
      // Holds its own reference, since an element's str() could drop it from the list while it is
      // being written.
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v, i));
      append_literal(out, item);
    }
    out += ']';
  } else {
    const int member = PyObject_IsInstance(v, enum_Enum().ptr());
    if (member < 0) throw py::error_already_set();
    if (member) {
      // an enumeration member with a text value is that text
      py::object held = value.attr("value");
      if (PyUnicode_Check(held.ptr())) {
        core::ngql::append_quoted(out, utf8_view(held));
        return;
      }
    }
    core::ngql::append_quoted(out, utf8_view(py::str(value)));
  }
}

std::string literal(py::handle value) {
  std::string out;
  append_literal(out, value);
  return out;
}

std::string quoted_display(py::handle value) {
  // Only an exact str skips str(); a subclass with its own __str__ is written as that returns,
  // unlike in append_literal.
  if (PyUnicode_CheckExact(value.ptr())) return core::ngql::quote(utf8_view(value));
  return core::ngql::quote(utf8_view(py::str(value)));
}

std::string quoted(py::handle text) { return core::ngql::quote(utf8_view(text)); }

}  // namespace vorn::datastore::nebula
