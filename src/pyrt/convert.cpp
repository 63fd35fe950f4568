/*
 * Turns Python objects into the core's Value tree and back. to_value starts one cycle guard, and
 * convert picks a form by type, handing containers to convert_container, which recurses into
 * convert with the same guard. from_value rebuilds Python objects by a similar recursion, while
 * to_integer and to_double read single numbers. Python errors are rethrown as C++ exceptions, so
 * no caller has to test a result for failure.
 */
#include "pyrt/convert.hpp"

#include <string>

#include "pyrt/imports.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"

namespace pyrt {

using vorn::core::Value;

namespace {

// datetime.datetime is a subclass of date, so these two types cover all three.
pyrt::Lazy datetime_date{"datetime", "date"};
pyrt::Lazy datetime_time{"datetime", "time"};

bool is_instance_of(PyObject* o, py::handle type) {
  const int r = PyObject_IsInstance(o, type.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A numpy scalar (numpy.generic), without importing numpy: a program holding
// one has imported it.
bool is_numpy_scalar(PyObject* o) {
  // Reads only the table of loaded modules. Null without an error means numpy is not loaded, so
  // the object cannot be one of its scalars.
  PyObject* numpy = PyImport_GetModule(name<"numpy">().ptr());
  if (!numpy) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object held = py::reinterpret_steal<py::object>(numpy);
  PyObject* generic = PyObject_GetAttrString(numpy, "generic");
  if (!generic) {
    PyErr_Clear();
    return false;
  }
  py::object held_generic = py::reinterpret_steal<py::object>(generic);
  // isinstance raises when its second argument is not a type, so generic is tested first.
  return PyType_Check(generic) && is_instance_of(o, generic);
}

Value convert(py::handle obj, CycleGuard& path, Integers integers);

Value convert_text(PyObject* o) { return Value(std::string(utf8(o, "A text value"))); }

Value convert_container(py::handle obj, CycleGuard& path, Integers integers) {
  RecursionGuard depth(" while converting a value");
  // The entry lasts as long as this call, so it marks only the containers now being walked. The
  // same list may appear twice side by side, but not inside itself.
  CycleGuard::Entry entry(path, obj);
  PyObject* o = obj.ptr();
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Value::Array arr;
    arr.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(o)));
    for_each_element(obj, [&](py::object item) { arr.push_back(convert(item, path, integers)); });
    return Value(std::move(arr));
  }
  Value::Object out;
  for_each_item(obj, [&](py::object key, py::object value) {
    if (!PyUnicode_Check(key.ptr())) throw py::type_error("Mapping keys must be strings, got " + type_name(key) + ".");
    std::string name(utf8(key, "A mapping key"));
    // Pairs are appended in the order they are read, with no check for repeats; an items() that
    // yields a key twice leaves two entries.
    out.emplace_back(std::move(name), convert(value, path, integers));
  });
  return Value(std::move(out));
}

Value convert(py::handle obj, CycleGuard& path, Integers integers) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return Value();
  // bool is a subclass of int, so this test has to precede the integer one or True would become 1.
  if (PyBool_Check(o)) return Value(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    // Overflow is reported through the flag, without a Python error. 2**63 sets it to 1 and then
    // either raises or keeps its digits, depending on integers; -2**63 still fits.
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) {
      if (integers == Integers::Int64)
        throw py::value_error("Integer value out of the 64-bit range: " + shown_repr(obj));
      // int's own decimal form of the stored value: a subclass cannot put text here
      py::object digits = py::reinterpret_steal<py::object>(PyNumber_ToBase(o, 10));
      if (!digits) throw py::error_already_set();
      return Value(Value::BigInt{std::string(utf8(digits, "An integer"))});
    }
    // -1 is also a legitimate value, so only a pending error marks failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value(static_cast<std::int64_t>(v));
  }
  // numpy.float64 derives from float and numpy.str_ from str, so both are taken here or on the
  // next test, before the numpy check.
  if (PyFloat_Check(o)) return Value(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return convert_text(o);
  if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return convert_container(obj, path, integers);
  if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o))
    throw py::type_error("Unsupported value of type " + type_name(obj) + ": bytes have no value form; decode them to text first.");
  if (is_instance_of(o, datetime_date()) || is_instance_of(o, datetime_time())) {
    py::object iso = py::reinterpret_borrow<py::object>(obj).attr(name<"isoformat">())();
    if (!PyUnicode_Check(iso.ptr())) throw py::type_error("isoformat() must return a string, got " + type_name(iso) + ".");
    return convert_text(iso.ptr());
  }
  if (is_numpy_scalar(o)) {
    // bool_, integer and floating scalars become the Python value they hold
    py::object item = py::reinterpret_borrow<py::object>(obj).attr(name<"item">())();
    PyObject* i = item.ptr();
    // Limiting item() to these plain types ends the recursion after one more step. A numpy complex
    // scalar yields a Python complex and is refused.
    if (PyBool_Check(i) || PyLong_Check(i) || PyFloat_Check(i) || PyUnicode_Check(i)) return convert(item, path, integers);
    throw py::type_error("Unsupported value of type " + type_name(obj) + ".");
  }
  // Tried last, so that a type with its own rule above is not read as a mapping. An error raised
  // while looking up items counts as its absence.
  const int has_items = PyObject_HasAttr(o, name<"items">().ptr());
  if (has_items) return convert_container(obj, path, integers);
  throw py::type_error("Unsupported value of type " + type_name(obj) + ".");
}

}  // namespace

Value to_value(py::handle obj, Integers integers) {
  CycleGuard path;
  return convert(obj, path, integers);
}

long long to_integer(py::handle obj, const char* what) {
  // Floats have no __index__, so even 3.0 is refused, while True passes and gives 1.
  if (!PyIndex_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be an integer, got " + type_name(obj) + ".");
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  const long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

double to_double(py::handle obj, const char* what) {
  // A coarse filter: str has number slots for its % operator and passes, then fails in
  // PyFloat_AsDouble with a TypeError that is reworded below.
  if (!PyFloat_Check(obj.ptr()) && !PyIndex_Check(obj.ptr()) && !Py_TYPE(obj.ptr())->tp_as_number)
    throw py::type_error(std::string(what) + " must be a number, got " + type_name(obj) + ".");
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    // Other errors keep their type, such as the OverflowError for 10**400.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be a number, got " + type_name(obj) + ".");
  }
  return v;
}

py::object from_value(const Value& value) {
  // a value converted while the recursion limit was higher than it is now
  RecursionGuard guard(" while converting a value");
  switch (value.kind()) {
    case Value::Kind::Null: return py::none();
    case Value::Kind::Bool: return py::bool_(value.as_bool());
    case Value::Kind::Int: return py::int_(value.as_int());
    case Value::Kind::BigInt: {
      // With no end pointer given, the whole text must parse as one decimal integer.
      PyObject* i = PyLong_FromString(value.big_int_digits().c_str(), nullptr, 10);
      if (!i) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(i);
    }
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
      // Assignment by key means that, of repeated keys, the last value wins.
      for (const auto& [k, v] : value.as_object()) out[py::str(k)] = from_value(v);
      return out;
    }
  }
  return py::none();
}

}  // namespace pyrt
