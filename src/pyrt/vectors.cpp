/*
 * Reads rows of numbers from Python into one block described by a pointer, an element type, a row
 * count, a length and a stride. The constructor first refuses numpy data that is not numeric, then
 * tries a two-dimensional buffer, and otherwise walks the object as a sequence of rows. A matrix
 * is either borrowed, with its export kept open, or copied and released. The sequence path appends
 * to a float32 or a float64 vector, and the type field tells which one is live; it can change from
 * float32 to float64 midway but not back.
 */
#include "pyrt/vectors.hpp"

#include <cstring>
#include <string>

#include "pyrt/imports.hpp"
#include "pyrt/text.hpp"

namespace pyrt {

namespace {

// The element types a buffer can hold that read as numbers.
enum class Elem : unsigned char { kNone, kF32, kF64, kI8, kU8, kI16, kU16, kI32, kU32, kI64, kU64 };

// The element type of a buffer format in native byte order ("d", "<f",
// "=i", ...); kNone for anything else (records, big-endian, pointers...).
Elem elem_of(const char* format, Py_ssize_t itemsize) {
  if (!format) return itemsize == 1 ? Elem::kU8 : Elem::kNone;  // no format: unsigned bytes
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  // Exactly one type code may remain: "<f" passes as 'f', while "2f" gives kNone.
  if (!format[0] || format[1]) return Elem::kNone;
  // The integer's width comes from itemsize, not from the letter, because 'l' is 4 bytes on some
  // platforms and 8 on others.
  const auto sized = [&](Elem s1, Elem s2, Elem s4, Elem s8) {
    switch (itemsize) {
      case 1: return s1;
      case 2: return s2;
      case 4: return s4;
      case 8: return s8;
      default: return Elem::kNone;
    }
  };
  switch (*format) {
    case 'f': return itemsize == 4 ? Elem::kF32 : Elem::kNone;
    case 'd': return itemsize == 8 ? Elem::kF64 : Elem::kNone;
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
      return sized(Elem::kI8, Elem::kI16, Elem::kI32, Elem::kI64);
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': case '?': case 'c':
      return sized(Elem::kU8, Elem::kU16, Elem::kU32, Elem::kU64);
    default: return Elem::kNone;
  }
}

template <typename T>
T load(const char* p) {
  // Copied bytewise, since an element of a strided buffer may not be aligned for T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

double as_double(const char* p, Elem e) {
  switch (e) {
    case Elem::kF32: return load<float>(p);
    case Elem::kF64: return load<double>(p);
    case Elem::kI8: return load<std::int8_t>(p);
    case Elem::kU8: return load<std::uint8_t>(p);
    case Elem::kI16: return load<std::int16_t>(p);
    case Elem::kU16: return load<std::uint16_t>(p);
    case Elem::kI32: return load<std::int32_t>(p);
    case Elem::kU32: return load<std::uint32_t>(p);
    // Integers beyond 2^53 in magnitude may be rounded to a nearby double.
    case Elem::kI64: return static_cast<double>(load<std::int64_t>(p));
    case Elem::kU64: return static_cast<double>(load<std::uint64_t>(p));
    case Elem::kNone: break;
  }
  return 0.0;
}

// The step between elements along `axis` of a buffer: NULL strides mean a
// C-contiguous buffer.
Py_ssize_t stride_of(const Py_buffer& view, int axis) {
  if (view.strides) return view.strides[axis];
  Py_ssize_t step = view.itemsize;
  // For shape 3 x 4 with 8-byte items, axis 1 steps 8 bytes and axis 0 steps 8 * 4 = 32.
  for (int a = view.ndim - 1; a > axis; --a) step *= view.shape[a];
  return step;
}

// numpy.ndarray and numpy.generic, looked up once numpy has been imported
// (by the program holding its objects: it is not imported here) and kept
// for the life of the process; nullptr before.
PyTypeObject* const* numpy_types() {
  static PyTypeObject* types[2] = {nullptr, nullptr};
  static bool found = false;  // guarded by the GIL
  if (found) return types;
  PyObject* numpy = PyImport_GetModule(name<"numpy">().ptr());
  if (!numpy) {
    if (PyErr_Occurred()) throw py::error_already_set();
    // `found` stays false here, so a later call looks again in case numpy has been imported by
    // then.
    return nullptr;
  }
  const auto module = py::reinterpret_steal<py::object>(numpy);
  const py::handle names[2] = {name<"ndarray">(), name<"generic">()};
  for (std::size_t i = 0; i < 2; ++i) {
    PyObject* type = PyObject_GetAttr(numpy, names[i].ptr());
    if (type && PyType_Check(type)) {
      types[i] = reinterpret_cast<PyTypeObject*>(type);  // reference kept
      continue;
    }
    // A failed lookup leaves its slot null, which is why refuse_non_numbers tests each slot before
    // using it.
    Py_XDECREF(type);
    PyErr_Clear();
  }
  found = true;
  return types;
}

// Refuses numpy data that holds no numbers: dates, durations, bytes, text,
// records and objects. Their buffers say nothing of it (a date scalar is
// eight unsigned bytes, a record of floats reads as floats), so the dtype
// decides.
void refuse_non_numbers(py::handle obj) {
  PyTypeObject* const* types = numpy_types();
  // While numpy is not imported, the object cannot be one of its values.
  if (!types) return;
  const bool numpy_value = (types[0] && PyObject_TypeCheck(obj.ptr(), types[0])) ||
                           (types[1] && PyObject_TypeCheck(obj.ptr(), types[1]));
  if (!numpy_value) return;
  const auto dtype = py::reinterpret_steal<py::object>(PyObject_GetAttr(obj.ptr(), name<"dtype">().ptr()));
  if (!dtype) throw py::error_already_set();
  const auto kind = py::reinterpret_steal<py::object>(PyObject_GetAttr(dtype.ptr(), name<"kind">().ptr()));
  if (!kind) throw py::error_already_set();
  if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GetLength(kind.ptr()) != 1) return;
  switch (PyUnicode_ReadChar(kind.ptr(), 0)) {
    case 'M': case 'm': case 'S': case 'U': case 'V': case 'O':
      throw py::type_error("each vector must be a sequence of numbers, got numpy " + shown(dtype) + " data");
    default:
      return;
  }
}

[[noreturn]] void changed() { throw py::value_error("the vectors changed while they were being read"); }

}  // namespace

bool VectorRows::Export::get(py::handle obj) {
  if (!PyObject_CheckBuffer(obj.ptr())) return false;
  // The flags ask for strides and format and accept read-only memory. An exporter that refuses
  // them is not an error: the caller goes on to read the object as a sequence.
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  held = true;
  return true;
}

VectorRows::VectorRows(py::handle obj, const char* what) {
  refuse_non_numbers(obj);
  if (view_.get(obj)) {
    if (view_.view.ndim == 2) {
      read_buffer_matrix(obj, what);
      return;
    }
    // Buffers of any other dimension take the sequence path. The export must end first, because
    // borrowed() reports whether view_ is held.
    view_.release();
  }
  read_sequence(obj, what);
}

void VectorRows::read_buffer_matrix(py::handle obj, const char* what) {
  const Py_buffer& view = view_.view;
  const Elem e = elem_of(view.format, view.itemsize);
  const Py_ssize_t* shape = view.shape;
  const Py_ssize_t strides[2] = {stride_of(view, 0), stride_of(view, 1)};
  count_ = static_cast<std::size_t>(shape[0]);
  dim_ = static_cast<std::size_t>(shape[1]);
  const Py_ssize_t item = view.itemsize;
  const bool floats = e == Elem::kF32 || e == Elem::kF64;
  // With at most one column the column step is never used, so its value does not matter.
  const bool rows_contiguous = dim_ <= 1 || strides[1] == item;
  // stride_ is an unsigned count of whole elements. Rows in reverse order (negative step) or a
  // step that is no multiple of the item size cannot be expressed that way and are copied.
  const bool row_step_ok = count_ <= 1 || (strides[0] >= 0 && strides[0] % item == 0);
  if (floats && rows_contiguous && row_step_ok) {
    data_ = view.buf;
    type_ = e == Elem::kF32 ? Type::kFloat32 : Type::kFloat64;
    // Three columns cut from an 8-column matrix of doubles have strides[0] = 64, so stride_ is 64
    // / 8 = 8 while dim_ is 3.
    stride_ = count_ <= 1 ? dim_ : static_cast<std::size_t>(strides[0] / item);
    return;
  }
  // A format elem_of does not know, such as big-endian doubles, is read through Python objects
  // instead. dim_ must go back to 0 because read_sequence leaves it alone when there are no rows.
  if (e == Elem::kNone) {
    view_.release();
    count_ = dim_ = 0;
    read_sequence(obj, what);
    return;
  }
  // Copy, converting to float64 (float32 stays float32).
  const char* base = static_cast<const char*>(view.buf);
  if (e == Elem::kF32) {
    f32_.resize(count_ * dim_);
    for (std::size_t r = 0; r < count_; ++r)
      for (std::size_t c = 0; c < dim_; ++c)
        f32_[r * dim_ + c] = load<float>(base + static_cast<Py_ssize_t>(r) * strides[0] +
                                         static_cast<Py_ssize_t>(c) * strides[1]);
    data_ = f32_.data();
    type_ = Type::kFloat32;
  } else {
    f64_.resize(count_ * dim_);
    for (std::size_t r = 0; r < count_; ++r)
      for (std::size_t c = 0; c < dim_; ++c)
        f64_[r * dim_ + c] = as_double(base + static_cast<Py_ssize_t>(r) * strides[0] +
                                           static_cast<Py_ssize_t>(c) * strides[1], e);
    data_ = f64_.data();
    type_ = Type::kFloat64;
  }
  stride_ = dim_;
  // The copy is complete, so borrowed() turns false; `view` and `base` must not be used past this
  // point.
  view_.release();
}

// Row 0 fixes the length and later rows must match it: after a row of 3, a row of 4 throws with
// "got 3 and 4".
void VectorRows::set_dim(std::size_t row, std::size_t n) {
  if (row == 0) {
    dim_ = n;
    return;
  }
  if (n != dim_)
    throw py::value_error("All vectors must have the same length: got " + std::to_string(dim_) + " and " +
                          std::to_string(n) + ".");
}

// Moves the rows read so far into f64_ without loss, as a double holds every float value. Once the
// type is float64, further calls do nothing.
void VectorRows::widen() {
  if (type_ == Type::kFloat64) return;
  f64_.assign(f32_.begin(), f32_.end());
  f32_.clear();
  f32_.shrink_to_fit();
  type_ = Type::kFloat64;
}

void VectorRows::read_sequence(py::handle obj, const char* what) {
  // A list or tuple comes back as itself, not as a copy, so its size can still change during the
  // loop.
  PyObject* outer_raw = PySequence_Fast(obj.ptr(), what);
  if (!outer_raw) throw py::error_already_set();
  const auto outer = py::reinterpret_steal<py::object>(outer_raw);
  count_ = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(outer_raw));
  type_ = Type::kFloat64;
  for (std::size_t r = 0; r < count_; ++r) {
    // Python code run while reading the previous row may have resized the list.
    if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(outer_raw)) != count_) changed();
    const auto row = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(outer_raw, r));
    refuse_non_numbers(row);
    // The attribute lookups in refuse_non_numbers may run Python code too.
    if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(outer_raw)) != count_) changed();
    {  // a buffer row, released before any Python code runs
    Export buffer;
    if (buffer.get(row) && buffer.view.ndim > 1)
      throw py::type_error("each vector must be a sequence of numbers, got a " +
                           std::to_string(buffer.view.ndim) + "-dimensional array");
    if (buffer.held && buffer.view.ndim == 1) {
      const Elem e = elem_of(buffer.view.format, buffer.view.itemsize);
      if (e != Elem::kNone) {
        const auto n = static_cast<std::size_t>(buffer.view.shape[0]);
        set_dim(r, n);
        // Only row 0 can choose float32. For rows of float32, float64, float32, the first is
        // stored as float, the second widens it, and the third is converted by as_double.
        if (r == 0 && e == Elem::kF32) type_ = Type::kFloat32;
        if (e != Elem::kF32) widen();
        const char* p = static_cast<const char*>(buffer.view.buf);
        const Py_ssize_t step = stride_of(buffer.view, 0);
        if (type_ == Type::kFloat32) {
          if (r == 0) f32_.reserve(count_ * n);
          const std::size_t start = f32_.size();
          f32_.resize(start + n);
          if (step == 4) {
            std::memcpy(f32_.data() + start, p, n * 4);
          } else {
            // The signed index lets a reversed view, with step -4, walk backwards from its first
            // element.
            for (std::size_t i = 0; i < n; ++i) f32_[start + i] = load<float>(p + static_cast<Py_ssize_t>(i) * step);
          }
        } else {
          if (r == 0) f64_.reserve(count_ * n);
          const std::size_t start = f64_.size();
          f64_.resize(start + n);
          if (e == Elem::kF64 && step == 8) {
            std::memcpy(f64_.data() + start, p, n * 8);
          } else {
            for (std::size_t i = 0; i < n; ++i)
              f64_[start + i] = as_double(p + static_cast<Py_ssize_t>(i) * step, e);
          }
        }
        continue;
      }
    }
    }
    // A sequence of numbers, read as float64.
    widen();
    // Rows without a usable 1-D buffer arrive here: lists and tuples, but also arrays whose format
    // elem_of rejects.
    PyObject* items_raw = PySequence_Fast(row.ptr(), "each vector must be a sequence of numbers");
    if (!items_raw) throw py::error_already_set();
    const auto items = py::reinterpret_steal<py::object>(items_raw);
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items_raw));
    set_dim(r, n);
    if (r == 0) f64_.reserve(count_ * n);
    const std::size_t start = f64_.size();
    f64_.resize(start + n);
    for (std::size_t i = 0; i < n; ++i) {
      // Re-read size and item each time: __float__ of an element may change the list.
      if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items_raw)) != n) changed();
      PyObject* item = PySequence_Fast_GET_ITEM(items_raw, i);
      if (PyFloat_Check(item)) {  // float and its subclasses: no Python code runs
        f64_[start + i] = PyFloat_AS_DOUBLE(item);
        continue;
      }
      // Keeps the element alive while its __float__ runs, since that code may remove it from the
      // list.
      const auto held = py::reinterpret_borrow<py::object>(item);
      const double v = PyFloat_AsDouble(held.ptr());
      // -1.0 is also a valid value, so only a pending error marks failure.
      if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      f64_[start + i] = v;
    }
    // Covers the last element, after which the check inside the loop does not run again.
    if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items_raw)) != n) changed();
  }
  if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(outer_raw)) != count_) changed();
  // The pointer is taken only now because appending rows or widening can move the storage.
  if (type_ == Type::kFloat32) {
    data_ = f32_.data();
  } else {
    data_ = f64_.data();
  }
  stride_ = dim_;
}

}  // namespace pyrt
