#include "pyrt/convert.hpp"

#include <string>

namespace pyrt {

using vorn::core::Value;

Value to_value(py::handle obj) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return Value();
  if (PyBool_Check(o)) return Value(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) throw py::value_error("Integer value out of the 64-bit range: " + py::repr(obj).cast<std::string>());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value(static_cast<std::int64_t>(v));
  }
  if (PyFloat_Check(o)) return Value(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) throw py::error_already_set();
    return Value(std::string(data, static_cast<size_t>(size)));
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Value::Array arr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    arr.reserve(static_cast<size_t>(n));
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i) arr.push_back(to_value(items[i]));
    return Value(std::move(arr));
  }
  if (PyDict_Check(o) || PyObject_HasAttrString(o, "items")) {
    Value::Object obj_out;
    for (auto kv : py::reinterpret_borrow<py::object>(obj).attr("items")()) {
      auto pair = kv.cast<py::tuple>();
      if (!PyUnicode_Check(pair[0].ptr()))
        throw py::type_error("Mapping keys must be strings, got " + type_name(pair[0]) + ".");
      obj_out.emplace_back(pair[0].cast<std::string>(), to_value(pair[1]));
    }
    return Value(std::move(obj_out));
  }
  throw py::type_error("Unsupported value of type " + type_name(obj) + ".");
}

py::object from_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return py::none();
    case Value::Kind::Bool: return py::bool_(value.as_bool());
    case Value::Kind::Int: return py::int_(value.as_int());
    case Value::Kind::Float: return py::float_(value.as_float());
    case Value::Kind::String: return py::str(value.as_string());
    case Value::Kind::Array: {
      const auto& arr = value.as_array();
      py::list out(arr.size());
      for (size_t i = 0; i < arr.size(); ++i) out[i] = from_value(arr[i]);
      return out;
    }
    case Value::Kind::Object: {
      py::dict out;
      for (const auto& [k, v] : value.as_object()) out[py::str(k)] = from_value(v);
      return out;
    }
  }
  return py::none();
}

}  // namespace pyrt
