#include "vorn_datastore/data_store/in_memory/_support/py_values.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <string>

#include "pyrt/imports.hpp"
#include "pyrt/recursion.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"

namespace vorn::datastore::in_memory {

py::object from_datum(const vorn::core::in_memory::Datum& d) {
  // stored while the recursion limit may have been higher than it is now
  pyrt::RecursionGuard guard(" while reading stored metadata");
  using K = vorn::core::in_memory::Datum::Kind;
  switch (d.kind()) {
    case K::Null:
      return py::none();
    case K::Bool:
      return py::bool_(d.as_bool());
    case K::Int:
      return py::int_(d.as_int());
    case K::BigInt:
      return py::reinterpret_steal<py::object>(PyLong_FromString(d.text().c_str(), nullptr, 10));
    case K::Float:
      return py::float_(d.as_float());
    case K::Text:
      return py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(d.text().data(), static_cast<Py_ssize_t>(d.text().size()), "surrogatepass"));
    case K::Bytes:
      return py::bytes(d.text());
    default: {
      py::list items;
      for (const auto& item : d.items()) items.append(from_datum(item));
      return items;
    }
  }
}

py::object nested_value(py::object obj, py::object key_path) {
  const std::string path = utf8(py::str(key_path));
  py::object current = obj;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string segment = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!PyDict_Check(current.ptr())) return py::none();
    py::str key(segment);
    PyObject* found = PyDict_GetItemWithError(current.ptr(), key.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    current = py::reinterpret_borrow<py::object>(found);
    if (dot == std::string::npos) return current;
    start = dot + 1;
  }
}

py::object chunk_field_value(py::object chunk, py::object field_path) {
  const std::string path = utf8(py::str(field_path));
  if (path == "id") return chunk.attr(pyrt::name<"id">());
  if (path == "content") return chunk.attr(pyrt::name<"content">());
  if (path == "score") return chunk.attr(pyrt::name<"score">());
  py::object metadata = chunk.attr(pyrt::name<"metadata">());
  if (metadata.is_none() || !PyDict_Check(metadata.ptr()) || PyDict_Size(metadata.ptr()) == 0) return py::none();
  constexpr std::string_view prefix = "metadata.";
  if (path.starts_with(prefix)) return nested_value(metadata, py::str(path.substr(prefix.size())));
  PyObject* found = PyDict_GetItemWithError(metadata.ptr(), field_path.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(found);
}

namespace {
// Buffer element kinds read as vectors: 'f' / 'd', with an optional byte-order mark.
struct FloatFormat {
  std::size_t size = 0;  // 4 or 8; 0: not a float vector
  bool swapped = false;
};
FloatFormat float_format(const char* format) {
  if (!format) return {};  // unsigned bytes
  const char* f = format;
  bool little = true;
  {
    const std::uint16_t probe = 1;
    little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
  }
  bool want_little = little;
  switch (*f) {
    case '@':
    case '=':
      ++f;
      break;
    case '<':
      want_little = true;
      ++f;
      break;
    case '>':
    case '!':
      want_little = false;
      ++f;
      break;
    default:
      break;
  }
  if (f[0] == '\0' || f[1] != '\0') return {};
  const bool swapped = want_little != little;
  if (f[0] == 'f') return {4, swapped};
  if (f[0] == 'd') return {8, swapped};
  return {};
}
}  // namespace

py::object stored_vector(py::handle vector) {
  PyObject* obj = vector.ptr();
  if (PyList_Check(obj) || !PyObject_CheckBuffer(obj)) return py::reinterpret_borrow<py::object>(vector);
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(vector);
  }
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  const FloatFormat kind = float_format(view.format);
  if (view.ndim != 1 || kind.size == 0 || view.itemsize != static_cast<Py_ssize_t>(kind.size))
    return py::reinterpret_borrow<py::object>(vector);
  const Py_ssize_t n = view.shape[0];
  const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
  py::list out(n);
  const auto* base = static_cast<const unsigned char*>(view.buf);
  for (Py_ssize_t i = 0; i < n; ++i) {
    unsigned char bytes[8];
    std::memcpy(bytes, base + i * stride, kind.size);
    if (kind.swapped)
      for (std::size_t a = 0, b = kind.size - 1; a < b; ++a, --b) std::swap(bytes[a], bytes[b]);
    double x;
    if (kind.size == 4) {
      float f;
      std::memcpy(&f, bytes, 4);
      x = f;
    } else {
      std::memcpy(&x, bytes, 8);
    }
    PyObject* item = PyFloat_FromDouble(x);
    if (!item) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), i, item);
  }
  // Floats alone cannot form a reference cycle: the collector need not
  // walk the list (a full collection would otherwise read every value of
  // every vector stored this way).
  PyObject_GC_UnTrack(out.ptr());
  return out;
}

}  // namespace vorn::datastore::in_memory
