#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>
#include <unordered_map>

#include <structmember.h>

#include "pyrt/compat.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/records.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "pyrt/vectors.hpp"
#include "core/in_memory/freeing.hpp"
#include "vorn_core/schema/chunk.hpp"
#include "vorn_datastore/core/filters/_support/native.hpp"
#include "core/in_memory/parallel.hpp"
#include "core/in_memory/tuning.hpp"
#include "vorn_datastore/data_store/in_memory/in_place.hpp"
#include "vorn_datastore/data_store/in_memory/_support/py_values.hpp"

namespace vorn::datastore::in_memory {

namespace {

// The tuned constants of the engine (core/in_memory/tuning.hpp).
using mem::kAheadParts;
using mem::kAlongsideRows;
using mem::kAlongsideWidthShare;
using mem::kChecksPerBlock;
using mem::kChecksPerPart;
using mem::kConvertRowsPerPart;
using mem::kGiveBackRows;
using mem::kHandOverRows;
using mem::kHintGroup;
using mem::kIndexAlongsideRows;
using mem::kIndexHandOverRows;
using mem::kKeyProbes;
using mem::kKeySlots;
using mem::kListPrefetchAhead;
using mem::kParallelChecks;
using mem::kReleaseGilRows;
using mem::kSlabValues;
using mem::kValuesPerPart;

std::string short_type_name(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

mem::Datum integer_datum(PyObject* o) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (!overflow) {
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return mem::Datum::integer(v);
  }
  py::object digits = py::reinterpret_steal<py::object>(PyNumber_ToBase(o, 10));
  if (!digits) throw py::error_already_set();
  double approx = PyLong_AsDouble(o);
  if (approx == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    approx = overflow > 0 ? HUGE_VAL : -HUGE_VAL;
  }
  return mem::Datum::big_integer(utf8(digits), approx);
}

mem::Datum container_datum(PyObject* o, mem::Datum::Kind kind, const char* canonical) {
  pyrt::RecursionGuard guard(" while reading chunk metadata");
  std::vector<mem::Datum> items;
  if (PyList_Check(o)) {
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
    // The length is read again at each step: nothing here runs Python code,
    // but the list is never indexed past its current end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
      items.push_back(to_datum(item));
    }
  } else if (PyTuple_Check(o)) {
    items.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(o)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) items.push_back(to_datum(PyTuple_GET_ITEM(o, i)));
  } else {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(o));
    if (!it) throw py::error_already_set();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object item = py::reinterpret_steal<py::object>(raw);
      items.push_back(to_datum(item));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  mem::Datum d = mem::Datum::sequence(kind, std::move(items));
  if (std::strcmp(Py_TYPE(o)->tp_name, canonical) != 0) d.set_type_name(short_type_name(o));
  return d;
}

// Where the rows converted for one write put their vectors (see
// mem::VectorSlab), while a SlabScope is open on this thread: slabs shaped
// as blocks of a table's matrix for vectors of their first vector's length
// (the table takes a full one over instead of copying it; a vector of
// another length meanwhile keeps a buffer of its own). A vector of more than
// kSlabValues / 4 values (256 KiB) always keeps a buffer of its own (an
// allocation that large goes back to the system when freed).
thread_local std::shared_ptr<mem::VectorSlab>* open_slab = nullptr;

class SlabScope {
 public:
  // Slabs of this scope alone, or kept in `slot` (one write converted in slices).
  SlabScope() : SlabScope(own_) {}
  explicit SlabScope(std::shared_ptr<mem::VectorSlab>& slot) : outer_(open_slab) { open_slab = &slot; }
  ~SlabScope() { open_slab = outer_; }
  SlabScope(const SlabScope&) = delete;
  SlabScope& operator=(const SlabScope&) = delete;

 private:
  std::shared_ptr<mem::VectorSlab> own_;
  std::shared_ptr<mem::VectorSlab>* outer_;
};

// Room for `n` values in the open slab (a new one when it is full), or
// nullptr when no slab is open or the vector keeps a buffer of its own.
float* slab_room(std::size_t n, mem::StoredVector& v) {
  if (!open_slab || n == 0 || n > kSlabValues / 4) return nullptr;
  std::shared_ptr<mem::VectorSlab>& slab = *open_slab;
  if (!slab || slab->used + n > slab->capacity || slab->block_dim != n) {
    if (slab && slab->block_dim != n && slab->used < slab->capacity) return nullptr;
    slab = std::make_shared<mem::VectorSlab>(mem::ChunkTable::block_rows(static_cast<std::uint32_t>(n)) * n,
                                             static_cast<std::uint32_t>(n));
  }
  v.slab = slab;
  v.slab_offset = slab->used;
  slab->used += n;  // taken now: an element's __float__ may convert other vectors meanwhile
  return slab->values.get() + v.slab_offset;
}

// Gives `v` a place for `size` values (the open slab's room, else a buffer
// of its own), marked as read until its reading says otherwise.
float* vector_place(mem::StoredVector& v, std::size_t size) {
  v.state = mem::StoredVector::State::Ok;
  v.dim = static_cast<std::uint32_t>(size);
  if (float* room = slab_room(size, v)) return room;
  v.own.resize(size);
  return v.own.get().data();
}

// Element `i` of a held list as a double, -1 with a Python error set when it
// is no number. An element's __float__ may run (the caller holds the list
// and measures it again after each element).
double list_element(PyObject* list, Py_ssize_t i) {
  PyObject* raw = PyList_GET_ITEM(list, i);
  // An exact float is read in place: no code runs, so it needs no reference
  // of its own (taking one would write to every element of every vector).
  if (PyFloat_CheckExact(raw)) return PyFloat_AS_DOUBLE(raw);
  py::object item = py::reinterpret_borrow<py::object>(raw);
  return PyFloat_AsDouble(item.ptr());
}

// Vector lists met while the rows of one write are converted, read
// afterwards all at once: their exact float elements are read by the small
// thread pool while this thread holds the interpreter and waits (plain
// reads of objects nothing can change meanwhile: no reference count is
// touched, no code runs), each straight into the row's place (its slab room
// or its own buffer). A list holding anything else (a float subclass, an
// int, any other object), or changed in length meanwhile, is then read the
// ordinary way on this thread (as to_vector reads it), into the same place.
struct DeferredVector {
  py::object list;        // held until read
  Py_ssize_t size = 0;    // its length when met
  std::size_t row = 0;    // the row's index in the write
  float* values = nullptr;  // the row's place, found once the rows stay put
  double norm = 0;
  bool read = false;      // read by the pool (else: the ordinary way)
  bool dropped = false;   // its row's metadata was converted again meanwhile (a later entry reads it)
};
// The metadata keys of one write's chunks, converted once per key object:
// the chunks of a write mostly share their keys' objects. Each slot holds its
// object, so its address names no other text while the write lasts.
class KeyCache {
 public:
  mem::Datum get(PyObject* key) {
    if (!PyUnicode_CheckExact(key)) return to_datum(key);
    // Open addressing over a few slots from the key's own; when they are all
    // taken by other keys, the first one is given up.
    const std::size_t home = (reinterpret_cast<std::uintptr_t>(key) >> 4) & (kKeySlots - 1);
    Slot* slot = &slots_[home];
    for (std::size_t i = 0; i < kKeyProbes; ++i) {
      Slot& s = slots_[(home + i) & (kKeySlots - 1)];
      if (s.key.ptr() == key) return s.datum;
      if (!s.key) {
        slot = &s;
        break;
      }
    }
    slot->datum = mem::Datum::key(utf8(key));
    slot->key = py::reinterpret_borrow<py::object>(key);
    return slot->datum;
  }

 private:
  struct Slot {
    py::object key;
    mem::Datum datum;
  };
  std::array<Slot, kKeySlots> slots_;
};

struct DeferredVectors {
  std::vector<DeferredVector> lists;
  std::size_t row = 0;  // index of the row being converted
  KeyCache keys;
};

// Takes the place of `list`'s values and leaves them to be read later.
void defer_vector(PyObject* list, mem::StoredVector& v, DeferredVectors& pending) {
  const Py_ssize_t size = PyList_GET_SIZE(list);
  v.drop_values();  // (a second key read as "vector": its room alone counts)
  vector_place(v, static_cast<std::size_t>(size));
  // A second key that reads as "vector" (a text subclass beside it): the later one wins, as to_vector does.
  if (!pending.lists.empty() && pending.lists.back().row == pending.row) pending.lists.pop_back();
  pending.lists.push_back({py::reinterpret_borrow<py::object>(list), size, pending.row, nullptr, 0, false});
}

// The first `size` items of a list as float32 into `values`, their squared
// norm into `norm` (reads only: a pool thread may run it); false when an
// item is not an exact float.
bool exact_floats(PyObject* list, Py_ssize_t size, float* values, double& norm) {
  PyObject** items = pyrt::compat::list_items(list);
  double sum = 0;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = items[i];
    if (Py_TYPE(item) != &PyFloat_Type) return false;
    const float f = static_cast<float>(PyFloat_AS_DOUBLE(item));
    values[i] = f;
    sum += static_cast<double>(f) * f;
  }
  norm = sum;
  return true;
}

// The pool's read of one list: false (nothing trusted) when it holds other
// than exact floats or its length changed.
bool read_exact_floats(DeferredVector& d) {
  PyObject* list = d.list.ptr();
  return PyList_GET_SIZE(list) == d.size && exact_floats(list, d.size, d.values, d.norm);
}

// The ordinary read of a list into its place (elements' __float__ may run),
// with the outcome to_vector gives.
void read_ordinarily(DeferredVector& d, mem::StoredVector& v) {
  PyObject* list = d.list.ptr();
  double norm = 0;
  bool changed = PyList_GET_SIZE(list) != d.size;
  for (Py_ssize_t i = 0; !changed && i < d.size; ++i) {
    if (PyList_GET_SIZE(list) != d.size) {  // changed by an element's __float__
      changed = true;
      break;
    }
    const double x = list_element(list, i);
    if (x == -1.0 && PyErr_Occurred()) {
      py::error_already_set error;
      v.drop_values();
      v.state = mem::StoredVector::State::Bad;
      v.dim = 0;
      v.type_error = !error.matches(PyExc_ValueError);
      v.error = py::str(error.value());
      return;
    }
    const float f = static_cast<float>(x);
    d.values[i] = f;
    norm += static_cast<double>(f) * f;
  }
  if (changed || PyList_GET_SIZE(list) != d.size) {
    v.drop_values();
    v.state = mem::StoredVector::State::Bad;
    v.dim = 0;
    v.error = "the vectors changed while they were being read";
    return;
  }
  v.norm = static_cast<float>(std::sqrt(norm));
}

// The embedding under metadata "vector" read at once: float32 values, or
// what a search reports about it.
mem::StoredVector to_vector(PyObject* list) {
  mem::StoredVector v;
  DeferredVector d;
  d.list = py::reinterpret_borrow<py::object>(list);
  d.size = PyList_GET_SIZE(list);
  d.values = vector_place(v, static_cast<std::size_t>(d.size));
  read_ordinarily(d, v);
  return v;
}

// A buffer of floats as a vector's values (the caller's own object stays
// under the metadata: nothing else is made of it). Read on this thread,
// which holds the interpreter: the exporter's code may run.
struct FloatBuffer {
  Py_buffer view{};
  bool held = false;
  FloatFormat kind;
  std::size_t size = 0;
  Py_ssize_t stride = 0;  // bytes
  std::string problem;    // why it is no vector (then not held), or empty
  explicit FloatBuffer(PyObject* obj) {
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
      py::error_already_set error;
      problem = "a vector buffer must be readable as one dimension of float32 or float64 values (" +
                std::string(py::str(error.value())) + ")";
      return;
    }
    held = true;
    kind = float_format(view.format);
    if (view.ndim != 1 || kind.size == 0 || view.itemsize != static_cast<Py_ssize_t>(kind.size)) {
      problem = "a vector buffer must hold one dimension of float32 or float64 values, not " +
                std::to_string(view.ndim) + " dimension" + (view.ndim == 1 ? "" : "s") + " of format '" +
                std::string(view.format ? view.format : "B") + "' (" + short_type_name(obj) + ")";
      release();
      return;
    }
    size = static_cast<std::size_t>(view.shape[0]);
    stride = view.strides ? view.strides[0] : view.itemsize;
  }
  ~FloatBuffer() { release(); }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  void release() {
    if (held) PyBuffer_Release(&view);
    held = false;
  }
  // The values as float32 into `out` (size() of them).
  void copy_values(float* out) const {
    const auto* base = static_cast<const unsigned char*>(view.buf);
    if (!kind.swapped && kind.size == 4 && stride == 4) {
      std::memcpy(out, base, size * 4);
    } else if (!kind.swapped && kind.size == 8 && stride == 8) {
      const auto* values = reinterpret_cast<const double*>(base);
      for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<float>(values[i]);
    } else {
      for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<float>(value(i));
    }
  }
  // Value `i` in double precision (any stride and byte order).
  double value(std::size_t i) const {
    unsigned char bytes[8];
    std::memcpy(bytes, static_cast<const unsigned char*>(view.buf) + static_cast<Py_ssize_t>(i) * stride, kind.size);
    if (kind.swapped)
      for (std::size_t a = 0, b = kind.size - 1; a < b; ++a, --b) std::swap(bytes[a], bytes[b]);
    if (kind.size == 4) {
      float f;
      std::memcpy(&f, bytes, 4);
      return f;
    }
    double x;
    std::memcpy(&x, bytes, 8);
    return x;
  }
};

// The Euclidean norm of `n` float32 values, summed in double precision.
float float_norm(const float* values, std::size_t n) {
  double norm = 0;
  for (std::size_t i = 0; i < n; ++i) norm += static_cast<double>(values[i]) * values[i];
  return static_cast<float>(std::sqrt(norm));
}

// The embedding of a buffer under metadata "vector" read at once (see
// FloatBuffer): its float32 values, or, for a buffer that holds no float
// vector (more dimensions, integers, bytes), the TypeError that a search
// raises about it, as it does for a list holding a value that is no number.
mem::StoredVector buffer_vector(PyObject* obj) {
  mem::StoredVector v;
  const FloatBuffer buffer(obj);
  if (!buffer.held) {
    v.state = mem::StoredVector::State::Bad;
    v.type_error = true;
    v.error = buffer.problem;
    return v;
  }
  float* values = vector_place(v, buffer.size);
  buffer.copy_values(values);
  v.norm = float_norm(values, buffer.size);
  return v;
}

// With `pending`, the vector list is left there to be read later.
mem::Datum metadata_datum(PyObject* o, mem::StoredVector* vector, DeferredVectors* pending = nullptr) {
  if (o == Py_None) return {};
  if (!PyDict_Check(o)) return to_datum(o);
  pyrt::RecursionGuard guard(" while reading chunk metadata");
  std::vector<mem::Datum> keys, values;
  // Exactly as many members as the mapping holds (it changes size only if
  // code runs while it is read, and then the vectors just grow).
  keys.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
  values.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
  Py_ssize_t pos = 0;
  PyObject *k, *val;
  while (PyDict_Next(o, &pos, &k, &val)) {
    py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(val);
    if (vector && PyUnicode_Check(k) && vector_buffer(val) && PyUnicode_CompareWithASCIIString(k, "vector") == 0) {
      // (a list deferred for an earlier key that read as "vector" gives way: the later one wins)
      if (pending && !pending->lists.empty() && pending->lists.back().row == pending->row) pending->lists.pop_back();
      vector->drop_values();
      *vector = buffer_vector(val);
      keys.push_back(pending ? pending->keys.get(k) : mem::Datum::text("vector"));
      values.push_back(vector->state == mem::StoredVector::State::Ok ? mem::Datum::vector_ref(0) : to_datum(value));
      continue;
    }
    if (vector && PyUnicode_Check(k) && PyList_Check(val) && PyUnicode_CompareWithASCIIString(k, "vector") == 0) {
      if (pending) {
        defer_vector(val, *vector, *pending);
        keys.push_back(pending->keys.get(k));
        values.push_back(mem::Datum::vector_ref(0));
        continue;
      }
      *vector = to_vector(val);
      keys.push_back(mem::Datum::text("vector"));
      values.push_back(vector->state == mem::StoredVector::State::Ok ? mem::Datum::vector_ref(0) : to_datum(value));
      continue;
    }
    keys.push_back(pending ? pending->keys.get(k) : to_datum(key));
    values.push_back(to_datum(value));
  }
  mem::Datum d = mem::Datum::map(std::move(keys), std::move(values));
  if (!PyDict_CheckExact(o)) d.set_type_name(short_type_name(o));
  return d;
}

}  // namespace

std::uint64_t dict_version(PyObject* d) {
  return pyrt::compat::dict_version(d);
}

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();  // lone surrogates: kept as they are
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!encoded) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

mem::Datum to_datum(py::handle h) {
  PyObject* o = h.ptr();
  if (o == Py_None) return {};
  if (PyBool_Check(o)) return mem::Datum::boolean(o == Py_True);
  if (PyLong_Check(o)) return integer_datum(o);
  if (PyFloat_Check(o)) return mem::Datum::real(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return mem::Datum::text(utf8(h));
  if (PyBytes_Check(o))
    return mem::Datum::bytes(std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
  if (PyList_Check(o)) return container_datum(o, mem::Datum::Kind::List, "list");
  if (PyTuple_Check(o)) return container_datum(o, mem::Datum::Kind::Tuple, "tuple");
  if (PyAnySet_Check(o)) return container_datum(o, mem::Datum::Kind::Set, "set");
  if (PyDict_Check(o)) return metadata_datum(o, nullptr);
  return mem::Datum::opaque(short_type_name(o));
}

namespace {
// Whether the chunk class lets its records' fields be read straight from
// their attribute dict: it defines no data descriptor under a field's name
// (which the standard look-up would prefer). Checked again whenever the
// class changes (its version tag moves).
pyrt::compat::InstanceDictReads chunk_reads{false};
std::span<PyObject* const> chunk_fields() {
  static PyObject* const fields[] = {pyrt::name<"id">().ptr(), pyrt::name<"content">().ptr(),
                                     pyrt::name<"score">().ptr(), pyrt::name<"metadata">().ptr()};
  return fields;
}
bool fields_read_directly(PyTypeObject* type) { return chunk_reads.allowed(type, chunk_fields()); }

bool exact_chunk(PyObject* chunk) {
  return Py_TYPE(chunk) == reinterpret_cast<PyTypeObject*>(vorn::core_lib::chunk_class().ptr());
}
}  // namespace

PyObject* chunk_field_in_place(PyObject* chunk, PyObject* name) {
  if (!exact_chunk(chunk)) return nullptr;
  PyObject* found = chunk_reads.read(chunk, chunk_fields(), name);
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found;
}

namespace {
// A field of a chunk record: read from its attribute dict when that is
// what the standard look-up finds (see chunk_field_in_place), else through
// the standard look-up when the record is of exactly the chunk class (see
// pyrt::record_attr).
py::object chunk_field(py::handle chunk, py::handle name) {
  if (PyObject* found = chunk_field_in_place(chunk.ptr(), name.ptr())) return py::reinterpret_borrow<py::object>(found);
  return pyrt::record_attr(chunk, name, exact_chunk(chunk.ptr()));
}
}  // namespace

py::str chunk_id(py::handle chunk) {
  py::object id = chunk_field(chunk, pyrt::name<"id">());
  if (!PyUnicode_Check(id.ptr()))
    throw py::type_error("Chunk id must be a string, got " + short_type_name(id.ptr()) + ".");
  if (PyUnicode_CheckExact(id.ptr())) return py::reinterpret_borrow<py::str>(id);
  return py::reinterpret_steal<py::str>(PyUnicode_FromObject(id.ptr()));
}

namespace {
mem::Row row_of(py::handle chunk, py::handle id, DeferredVectors* pending) {
  mem::Row row;
  row.id = mem::Datum::text(utf8(id));
  py::object content = chunk_field(chunk, pyrt::name<"content">());
  row.content = to_datum(content);
  if (row.content.is_text()) row.content_length = static_cast<std::uint32_t>(mem::code_point_count(row.content.text()));
  row.score = to_datum(chunk_field(chunk, pyrt::name<"score">()));
  py::object metadata = chunk_field(chunk, pyrt::name<"metadata">());
  row.metadata = metadata_datum(metadata.ptr(), &row.vector, pending);
  return row;
}
}  // namespace

mem::Row to_row(py::handle chunk) { return to_row(chunk, chunk_id(chunk)); }

mem::Row to_row(py::handle chunk, py::handle id) { return row_of(chunk, id, nullptr); }

// A limit or offset: an integer, not negative.
std::size_t count_of(py::handle value, const char* what) {
  const long long n = pyrt::to_integer(value, what);
  if (n < 0) throw py::value_error(std::string(what) + " must not be negative, got " + std::to_string(n) + ".");
  return static_cast<std::size_t>(n);
}

mem::ListOptions to_list_options(py::handle options) {
  mem::ListOptions out;
  py::object order = options.attr(pyrt::name<"order">());
  if (!order.is_none()) {
    for (py::handle spec : order) {
      std::string field = utf8(py::str(spec.attr(pyrt::name<"field">())));
      py::object direction = spec.attr(pyrt::name<"direction">());
      py::object nulls = spec.attr(pyrt::name<"nulls">());
      const bool desc = PyUnicode_Check(direction.ptr()) && utf8(direction) == "desc";
      const bool first = PyUnicode_Check(nulls.ptr()) && utf8(nulls) == "first";
      out.order.emplace_back(field, desc, first);
    }
  }
  py::object limit = options.attr(pyrt::name<"limit">());
  if (!limit.is_none()) out.limit = count_of(limit, "limit");
  py::object offset = options.attr(pyrt::name<"offset">());
  if (!offset.is_none()) out.offset = count_of(offset, "offset");
  return out;
}

Query make_query(py::handle filters, py::handle options) {
  Query q;
  if (!filters.is_none()) {
    q.tree = to_native_filter(filters, pyrt::Integers::Any);  // big integers compare exactly
    translating([&] { q.filter.emplace(*q.tree); });
  }
  if (!options.is_none()) q.options = to_list_options(options);
  return q;
}

// --- index -----------------------------------------------------------------------------

std::shared_ptr<IndexState> index_state(py::handle index) {
  if (index.is_none()) return nullptr;
  py::object native = py::getattr(index, pyrt::name<"_native">(), py::none());
  if (native.is_none() || !py::isinstance<IndexState>(native))
    throw py::type_error("index must be an InMemoryIndex, got " + short_type_name(index.ptr()) + ".");
  return native.cast<std::shared_ptr<IndexState>>();
}

// --- engine ----------------------------------------------------------------------------

namespace {
template <typename M>
void lock_releasing_gil(M& mu) {
  if (!mu.try_lock()) {
    py::gil_scoped_release nogil;
    mu.lock();
  }
}
}  // namespace
Lock::Lock(EngineMutex& mu) : engine_(&mu) { lock_releasing_gil(mu); }
Lock::Lock(std::mutex& mu) : index_(&mu) { lock_releasing_gil(mu); }
Lock::~Lock() {
  if (engine_) engine_->unlock();
  if (index_) index_->unlock();
}

namespace {
std::unordered_map<PyObject*, std::weak_ptr<Engine>>& registry() {
  static auto* engines = new std::unordered_map<PyObject*, std::weak_ptr<Engine>>();
  return *engines;
}

// The engine's lock and the references to drop once it is released.
struct Session {
  explicit Session(EngineMutex& mu) : lock(std::make_unique<Lock>(mu)) {}
  ~Session() {
    lock.reset();
    for (void* p : release) Py_DECREF(static_cast<PyObject*>(p));
  }
  std::unique_ptr<Lock> lock;
  std::vector<void*> release;
};
}  // namespace

std::shared_ptr<Engine> Engine::of(py::handle store) {
  if (!PyDict_Check(store.ptr()))
    throw py::type_error("The chunk store must be a dict, got " + short_type_name(store.ptr()) + ".");
  auto& engines = registry();
  if (auto it = engines.find(store.ptr()); it != engines.end())
    if (auto alive = it->second.lock()) return alive;
  std::shared_ptr<Engine> engine(new Engine(store));
  engines[store.ptr()] = engine;
  return engine;
}

Engine::Engine(py::handle store) : store_(py::reinterpret_borrow<py::object>(store)) {}

IndexState::~IndexState() {
  if (eq.entries() < mem::kFreeAsideRows) return;
  try {
    mem::free_aside(std::move(eq));
  } catch (...) {  // no room for the hand-over: freed here
  }
}

Engine::~Engine() {
  registry().erase(store_.ptr());
  if (table_.size() < mem::kFreeAsideRows) {
    for (void* p : table_.clear()) Py_DECREF(static_cast<PyObject*>(p));
    return;
  }
  // A large table's rows, matrix and columns are freed on the freeing
  // thread (they hold no interpreter object) while the chunks' references
  // are dropped here.
  std::vector<void*> chunks;
  try {
    chunks = table_.payloads();
  } catch (...) {  // no room for the list: all of it here
    for (void* p : table_.clear()) Py_DECREF(static_cast<PyObject*>(p));
    return;
  }
  try {
    mem::free_aside(std::move(table_));
  } catch (...) {  // no room for the hand-over: the rows are freed here
  }
  for (void* p : chunks) Py_DECREF(static_cast<PyObject*>(p));
}

void Engine::release(std::vector<void*>& payloads) {
  for (void* p : payloads) Py_DECREF(static_cast<PyObject*>(p));
  payloads.clear();
}

void Engine::mark_synced() {
  version_ = dict_version(store_.ptr());
  synced_once_ = true;
}

bool Engine::locked_in_step(std::optional<Lock>& held) {
  held.emplace(mu_);
  const std::uint64_t version = dict_version(store_.ptr());
  if (synced_once_ && version != 0 && version == version_) return true;
  held.reset();
  return false;
}

std::unique_ptr<Lock> Engine::synced(bool force) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto lock = std::make_unique<Lock>(mu_);
    const std::uint64_t version = dict_version(store_.ptr());
    if (!force && synced_once_ && version != 0 && version == version_) return lock;
    // Snapshot the dict; convert outside the lock the chunks not mirrored yet.
    py::object items = py::reinterpret_steal<py::object>(PyDict_Items(store_.ptr()));
    if (!items) throw py::error_already_set();
    std::vector<mem::ChunkTable::Incoming> incoming;
    std::vector<std::size_t> to_convert;
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    incoming.reserve(static_cast<std::size_t>(n));
    bool unchanged = !force && static_cast<std::size_t>(n) == table_.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      PyObject* chunk = PyTuple_GET_ITEM(pair, 1);
      if (!PyUnicode_Check(key)) continue;  // not a chunk id: nothing can find it
      std::string id = utf8(key);
      const mem::ChunkTable::Entry* entry = table_.find(id);
      const bool same = !force && entry && entry->payload == chunk;
      unchanged = unchanged && same;
      incoming.push_back({std::move(id), chunk, std::nullopt});
      if (!same) to_convert.push_back(incoming.size() - 1);
    }
    if (unchanged && version == 0) {
      // Without a version tag: the walk found the table in step.
      return lock;
    }
    lock.reset();
    std::vector<py::object> held;
    for (std::size_t k : to_convert) {
      held.push_back(py::reinterpret_borrow<py::object>(static_cast<PyObject*>(incoming[k].payload)));
      incoming[k].row = to_row(held.back());
    }
    lock = std::make_unique<Lock>(mu_);
    if (dict_version(store_.ptr()) != version || (version == 0 && PyDict_Size(store_.ptr()) != n)) continue;
    {
      std::vector<const mem::Row*> rows;
      for (std::size_t k : to_convert) rows.push_back(&*incoming[k].row);
      table_.reserve(rows);
    }
    for (std::size_t k : to_convert) Py_INCREF(static_cast<PyObject*>(incoming[k].payload));
    // Entries kept as they were move over with their reference.
    std::vector<void*> dropped = table_.replace_all(std::move(incoming));
    // Changed from outside: an index kept in step by this engine's writes may
    // miss those changes, so it narrows nothing until it is rebuilt. So are
    // chunks the dict already held when it was first read: no write of this
    // engine put them into the index.
    if (!force && (synced_once_ || !to_convert.empty())) index_trusted_ = false;
    version_ = version;
    synced_once_ = true;
    lock.reset();
    release(dropped);
    lock = std::make_unique<Lock>(mu_);
    if (dict_version(store_.ptr()) == version) return lock;
  }
  throw py::value_error("The chunk store kept changing while it was being read.");
}

std::size_t Engine::size() {
  auto lock = synced();
  return table_.size();
}

std::vector<std::uint32_t> Engine::candidates(const Query& query, IndexState* index) {
  if (!index || !query.tree || !index_trusted_) return table_.positions();
  Lock ilock(index->mu);
  return table_.candidates(&*query.tree, &*query.filter, &index->eq);
}

std::vector<std::size_t> Engine::select(const Query& query, IndexState* index, std::vector<const mem::Row*>& rows,
                                        std::vector<std::uint32_t>& positions, bool apply_options, bool want_rows) {
  // Clauses on "id" go through the table's id lookup, before any index.
  bool decided = false;
  std::vector<std::uint32_t> narrowed;
  const std::vector<std::uint32_t>* from = &narrowed;  // the rows to filter, in order
  mem::ChunkTable::IdNarrowing by_ids;
  if (query.tree && query.filter) by_ids = table_.by_ids(*query.tree, *query.filter);
  if (by_ids.applies) {
    narrowed = std::move(by_ids.positions);
    decided = by_ids.exact;
  } else if (index && query.tree && index_trusted_) {
    // An index that narrows nothing leaves every row to the scan, read in place.
    std::optional<std::vector<std::uint32_t>> found;
    {
      Lock ilock(index->mu);
      found = table_.index_candidates(&*query.tree, query.filter ? &*query.filter : nullptr, &index->eq);
    }
    if (found)
      narrowed = std::move(*found);
    else
      from = &table_.positions();
  } else {
    from = &table_.positions();  // every row: read in place
  }
  std::vector<std::size_t> selection;
  translating([&] {
    if (query.filter && !decided) {
      std::vector<std::size_t> found;
      std::optional<std::vector<std::uint32_t>> direct;
      {
        std::optional<py::gil_scoped_release> nogil;
        if (from->size() >= kReleaseGilRows) nogil.emplace();
        // Every row to read: a text the filter asks for may name fewer.
        if (from == &table_.positions()) direct = mem::filter_text_postings(table_, *query.filter);
        if (!direct) found = mem::filter_positions(table_, *from, *query.filter);
      }
      // Only the matching rows go on: the steps after read no other row.
      if (direct) {
        positions = std::move(*direct);
      } else {
        positions.resize(found.size());
        for (std::size_t j = 0; j < found.size(); ++j) positions[j] = (*from)[found[j]];
      }
    } else if (from == &narrowed) {
      positions = std::move(narrowed);
    } else {
      positions = *from;
    }
    if (want_rows || (apply_options && query.options)) {
      rows.reserve(positions.size());
      for (std::uint32_t p : positions) rows.push_back(&table_.at(p).row);
    }
    selection.resize(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) selection[i] = i;
    if (apply_options && query.options) mem::apply_options(rows, selection, *query.options);
  });
  return selection;
}

py::list Engine::chunks_at(const std::vector<std::uint32_t>& positions, const std::vector<std::size_t>& selection) {
  const std::size_t n = selection.size();
  py::list out(n);
  // Each chunk's entry and then its object are far apart in memory: both are
  // asked for ahead, so that their misses overlap.
  auto payload = [&](std::size_t i) { return static_cast<PyObject*>(table_.at(positions[selection[i]]).payload); };
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 * kListPrefetchAhead < n)
      __builtin_prefetch(&table_.at(positions[selection[i + 2 * kListPrefetchAhead]]).payload);
    if (i + kListPrefetchAhead < n) __builtin_prefetch(payload(i + kListPrefetchAhead), 1);
    PyObject* chunk = payload(i);
    Py_INCREF(chunk);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), chunk);
  }
  return out;
}

py::list Engine::list(const Query& query, IndexState* index) {
  auto lock = synced();
  std::vector<const mem::Row*> rows;
  std::vector<std::uint32_t> positions;
  auto selection = select(query, index, rows, positions, true, false);
  return chunks_at(positions, selection);
}

bool Engine::scans_columns(const Query& query) {
  if (!query.filter) return false;
  Lock lock(mu_);
  return query.filter->columns_apply(query.filter->bind(table_));
}

std::optional<py::list> Engine::list_at_most(const Query& query, IndexState* index, std::size_t max_found,
                                             std::size_t max_ordered, Found* found) {
  auto lock = synced();
  std::vector<const mem::Row*> rows;
  std::vector<std::uint32_t> positions;
  auto selection = select(query, index, rows, positions, false, false);
  const bool ordered = query.options && !query.options->order.empty();
  if (selection.size() > (ordered ? max_ordered : max_found)) {
    if (found) *found = Found{table_.changes(), std::move(positions), std::move(selection)};
    return std::nullopt;
  }
  return options_then_chunks(query, positions, selection);
}

py::list Engine::options_then_chunks(const Query& query, const std::vector<std::uint32_t>& positions,
                                     std::vector<std::size_t>& selection) {
  if (query.options) {
    std::vector<const mem::Row*> rows;
    rows.reserve(positions.size());
    for (std::uint32_t p : positions) rows.push_back(&table_.at(p).row);
    translating([&] { mem::apply_options(rows, selection, *query.options); });
  }
  return chunks_at(positions, selection);
}

py::list Engine::list_found(const Query& query, IndexState* index, Found& found) {
  auto lock = synced();
  if (table_.changes() != found.changes) {
    std::vector<const mem::Row*> rows;
    std::vector<std::uint32_t> positions;
    auto selection = select(query, index, rows, positions, true, false);
    return chunks_at(positions, selection);
  }
  Found taken = std::move(found);
  found.changes = 0;  // no table's value: a second listing from it scans
  return options_then_chunks(query, taken.positions, taken.selection);
}

std::vector<std::string> Engine::list_ids(const Query& query, IndexState* index) {
  auto lock = synced();
  std::vector<const mem::Row*> rows;
  std::vector<std::uint32_t> positions;
  auto selection = select(query, index, rows, positions, true);
  std::vector<std::string> ids;
  ids.reserve(selection.size());
  for (std::size_t i : selection) ids.push_back(rows[i]->id.text());
  return ids;
}

std::size_t Engine::count(const Query& query, IndexState* index) {
  auto lock = synced();
  if (!query.tree) return table_.size();
  if (query.filter) {
    const mem::ChunkTable::IdNarrowing by_ids = table_.by_ids(*query.tree, *query.filter, false);
    if (by_ids.exact && by_ids.excluded_only) return table_.size() - by_ids.excluded;
    if (by_ids.exact) return by_ids.positions.size();
  }
  std::vector<const mem::Row*> rows;
  std::vector<std::uint32_t> positions;
  return select(query, index, rows, positions, false, false).size();
}

std::size_t Engine::rows_to_read(const Query& query, bool counting) {
  Lock lock(mu_);
  const std::size_t all = std::max<std::size_t>(table_.size(), static_cast<std::size_t>(PyDict_Size(store_.ptr())));
  if (!query.tree || !query.filter) return counting ? 0 : all;
  const mem::ChunkTable::IdNarrowing by_ids = table_.by_ids(*query.tree, *query.filter, false);
  if (counting && by_ids.exact) return 0;
  if (!by_ids.applies || by_ids.excluded_only) return all;
  return by_ids.positions.size();
}

py::list Engine::fuzzy(const Query& query, IndexState* index, py::handle text, long long max_distance) {
  const std::u32string q = mem::to_code_points(utf8(text));
  auto lock = synced();
  std::vector<const mem::Row*> rows;
  std::vector<std::uint32_t> positions;
  auto selection = select(query, index, rows, positions, true);
  std::vector<std::size_t> ranked;
  if (selection.size() >= kReleaseGilRows / 4) {
    py::gil_scoped_release nogil;  // the ranking reads native rows only
    ranked = mem::fuzzy_rank(rows, selection, q, max_distance);
  } else {
    ranked = mem::fuzzy_rank(rows, selection, q, max_distance);
  }
  py::list out(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i)
    out[i] = py::reinterpret_borrow<py::object>(static_cast<PyObject*>(table_.at(positions[ranked[i]]).payload));
  return out;
}

std::vector<double> query_vector_values(py::handle vector) {
  const pyrt::VectorRows rows(py::make_tuple(vector), "the query vector must be a sequence of numbers");
  std::vector<double> out(rows.dim());
  if (rows.type() == pyrt::VectorRows::Type::kFloat32) {
    const auto* data = static_cast<const float*>(rows.data());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = data[i];
  } else {
    const auto* data = static_cast<const double*>(rows.data());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = data[i];
  }
  return out;
}

namespace {
// Cosine of the query with the chunk's own vector list in double precision,
// or nullopt when the list is no longer one of plain numbers of that length.
std::optional<double> exact_cosine(py::handle chunk, const std::vector<double>& q, double qn) {
  py::object metadata = chunk.attr(pyrt::name<"metadata">());
  if (!PyDict_Check(metadata.ptr())) return std::nullopt;
  PyObject* list = PyDict_GetItemWithError(metadata.ptr(), pyrt::name<"vector">().ptr());
  if (list && !PyList_Check(list) && vector_buffer(list)) {
    py::object held = py::reinterpret_borrow<py::object>(list);  // (the exporter's code may drop the dict's)
    const FloatBuffer buffer(list);
    if (!buffer.held || buffer.size != q.size()) {
      PyErr_Clear();
      return std::nullopt;
    }
    double dot = 0, nn = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
      const double x = buffer.value(i);
      dot += x * q[i];
      nn += x * x;
    }
    if (qn == 0.0 || nn == 0.0) return 0.0;
    return std::clamp(dot / (std::sqrt(qn) * std::sqrt(nn)), -1.0, 1.0);
  }
  if (!list || !PyList_Check(list) || static_cast<std::size_t>(PyList_GET_SIZE(list)) != q.size()) {
    PyErr_Clear();
    return std::nullopt;
  }
  double dot = 0, nn = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    double x;
    if (PyFloat_CheckExact(item))
      x = PyFloat_AS_DOUBLE(item);
    else if (PyLong_CheckExact(item)) {
      x = PyLong_AsDouble(item);
      if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
    } else
      return std::nullopt;  // no Python code runs here
    dot += x * q[i];
    nn += x * x;
  }
  if (qn == 0.0 || nn == 0.0) return 0.0;
  return std::clamp(dot / (std::sqrt(qn) * std::sqrt(nn)), -1.0, 1.0);
}
}  // namespace

py::list Engine::similar(const Query& query, IndexState* index, std::vector<double> exact,
                         std::optional<std::size_t> k, std::size_t offset) {
  std::vector<float> vector(exact.begin(), exact.end());
  std::vector<std::pair<py::object, double>> best;
  {
    auto lock = synced();
    std::vector<const mem::Row*> rows;
    std::vector<std::uint32_t> selected;
    const std::optional<std::size_t> keep = k ? std::optional(*k + offset) : std::nullopt;
    std::vector<mem::Scored> scored;
    const std::vector<std::uint32_t>* at = &selected;  // the candidates' positions
    if (!query.tree) {
      // Every stored row, in order: ranked in place (no list of them made).
      at = &table_.positions();
      translating([&] {
        std::optional<py::gil_scoped_release> nogil;
        if (at->size() >= kReleaseGilRows / 4) nogil.emplace();
        scored = mem::similarity(table_, vector, keep);
      });
    } else {
      // Without ordering or paging the selection is every row of `rows`, in order.
      select(query, index, rows, selected, false);
      translating([&] {
        std::optional<py::gil_scoped_release> nogil;
        if (rows.size() >= kReleaseGilRows / 4) nogil.emplace();
        scored = mem::similarity(rows, &table_, vector, keep);
      });
    }
    const std::vector<std::uint32_t>& positions = *at;
    if (scored.empty()) return py::list();
    if (query.options && !query.options->order.empty())
      throw py::value_error("order is not supported for vector similarity retrieval.");
    const std::size_t start = k ? std::min(offset, scored.size()) : 0;
    for (std::size_t i = start; i < scored.size(); ++i) {
      const std::uint32_t pos = positions[scored[i].index];
      best.emplace_back(py::reinterpret_borrow<py::object>(static_cast<PyObject*>(table_.at(pos).payload)),
                        scored[i].score);
    }
  }
  // Copies once the lock is released (model_copy runs Python code).
  return scored_copies(best, exact);
}

namespace {
bool records_built_directly();
py::object chunk_record_with(py::handle fields, py::handle given);

// Cache hints for the vector lists of the chunks a search returns: the
// lists first, then their item arrays, then the floats, so that the misses
// overlap instead of following one another (after a scan of the whole
// matrix none of them is in the cache). Reads only; calls no Python code.
void hint_vector_lists(const std::vector<std::pair<py::object, double>>& best) {
  std::vector<PyObject*> lists;
  lists.reserve(best.size());
  for (const auto& [chunk, score] : best) {
    PyObject* fields = chunk_field_in_place(chunk.ptr(), pyrt::name<"metadata">().ptr());
    if (!fields || !PyDict_CheckExact(fields)) continue;
    PyObject* list = PyDict_GetItemWithError(fields, pyrt::name<"vector">().ptr());
    if (!list) {
      PyErr_Clear();
      continue;
    }
    if (PyList_CheckExact(list)) lists.push_back(list);
  }
  for (PyObject* list : lists) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    PyObject** items = pyrt::compat::list_items(list);
    for (Py_ssize_t i = 0; i < n; i += 8) __builtin_prefetch(items + i);
  }
  for (PyObject* list : lists) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) __builtin_prefetch(PyList_GET_ITEM(list, i));
  }
}

// Whether chunk.model_copy(update=...) is the model base's own copy for
// records of the chunk class (no override, no extra or private values), so
// that scored_copy may make it directly.
bool copies_made_directly() {
  static int known = -1;  // worked out once under the interpreter's lock
  if (known < 0) {
    py::handle cls = vorn::core_lib::chunk_class();
    py::object base = py::module_::import("pydantic").attr("BaseModel");
    known = records_built_directly() && cls.attr("model_copy").is(base.attr("model_copy")) &&
            cls.attr("__copy__").is(base.attr("__copy__"));
  }
  return known != 0;
}

// The value of an attribute slot of `record` (new reference); None when unset.
py::object slot_value(PyObject* record, py::handle name) {
  PyObject* v = PyObject_GenericGetAttr(record, name.ptr());
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// chunk.model_copy(update={"score": score}): for a record of exactly the
// chunk class without extra or private values, made as the model base's
// copy makes it (a new record, a copy of the field dict with the score set,
// a copy of the set of fields given plus "score"), without running it.
py::object scored_copy(const py::object& chunk, double score) {
  PyObject* c = chunk.ptr();
  if (copies_made_directly() && exact_chunk(c)) {
    PyObject** slot = pyrt::compat::instance_dict_slot(c);
    if (slot && *slot && PyDict_CheckExact(*slot)) {
      py::object extra = slot_value(c, pyrt::name<"__pydantic_extra__">());
      py::object private_values = slot_value(c, pyrt::name<"__pydantic_private__">());
      py::object given = slot_value(c, pyrt::name<"__pydantic_fields_set__">());
      if (extra.is_none() && private_values.is_none() && PySet_CheckExact(given.ptr())) {
        py::object fields = py::reinterpret_steal<py::object>(PyDict_Copy(*slot));
        if (!fields) throw py::error_already_set();
        py::object value = py::float_(score);
        py::object now_given = py::reinterpret_steal<py::object>(PySet_New(given.ptr()));
        if (!now_given || PyDict_SetItem(fields.ptr(), pyrt::name<"score">().ptr(), value.ptr()) < 0 ||
            PySet_Add(now_given.ptr(), pyrt::name<"score">().ptr()) < 0)
          throw py::error_already_set();
        return chunk_record_with(fields, now_given);
      }
    }
  }
  py::dict update;
  update[pyrt::name<"score">()] = py::float_(score);
  return chunk.attr(pyrt::name<"model_copy">())(py::arg("update") = update);
}
}  // namespace

py::list Engine::scored_copies(std::vector<std::pair<py::object, double>>& best, const std::vector<double>& exact) {
  // Scores in double precision, then copies.
  hint_vector_lists(best);
  double qn = 0;
  for (double x : exact) qn += x * x;
  for (auto& [chunk, score] : best)
    if (auto precise = exact_cosine(chunk, exact, qn)) score = *precise;
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) {
    return !std::isnan(a.second) && (std::isnan(b.second) || a.second > b.second);
  });
  py::list out(best.size());
  for (std::size_t i = 0; i < best.size(); ++i) out[i] = scored_copy(best[i].first, best[i].second);
  return out;
}

// A ranking of every stored row handed to the scan pool: made on the loop
// thread with the engine's lock taken, its parts run by the pool's threads,
// and the thread that ends the last part turns the slices' best rows into
// table positions, notes the table's change count, releases the lock and
// signals. Nothing in it is a Python object: a cancelled search leaves it
// to finish on its own.
struct RankingJob {
  Engine* engine = nullptr;  // kept alive by the awaiting side until `wake` is signalled
  EngineMutex* lock = nullptr;
  std::unique_ptr<mem::TableRanking> ranking;
  std::shared_ptr<pyrt::Wake> wake;
  std::vector<double> exact;                  // the query as given
  std::optional<std::size_t> k;
  std::size_t offset = 0;
  bool ordered = false;                       // the options ask for an order (refused once rows score)
  // Set by the last part, read once `wake` is signalled:
  std::vector<std::pair<std::uint32_t, double>> found;  // positions and float32 scores, best first, paged
  bool any_scored = false;
  std::exception_ptr error;
  std::uint64_t changes = 0;
};

std::shared_ptr<RankingJob> Engine::start_similar(const Query& query, std::vector<double> exact,
                                                  std::optional<std::size_t> k, std::size_t offset,
                                                  std::shared_ptr<pyrt::Wake> wake) {
  if (query.tree || !wake) return nullptr;
  // Taken only when free, and only over a table known to be in step with
  // the dict: anything else is similar()'s to do.
  std::unique_lock<EngineMutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  const std::uint64_t version = dict_version(store_.ptr());
  if (!synced_once_ || version == 0 || version != version_) return nullptr;
  auto job = std::make_shared<RankingJob>();
  job->engine = this;
  job->lock = &mu_;
  job->wake = std::move(wake);
  job->k = k;
  job->offset = offset;
  job->ordered = query.options && !query.options->order.empty();
  const std::optional<std::size_t> keep = k ? std::optional(*k + offset) : std::nullopt;
  job->ranking = std::make_unique<mem::TableRanking>(table_, std::vector<float>(exact.begin(), exact.end()), keep);
  job->exact = std::move(exact);
  const std::size_t parts = job->ranking->parts();
  const bool started = mem::start_parts(
      parts, [job = job.get()](std::size_t p) { job->ranking->run(p); },
      [job](std::exception_ptr error) noexcept {
        // The last part's thread, the lock still held: the table is as the parts read it.
        const mem::ChunkTable& table = job->engine->table_;
        try {
          if (error) std::rethrow_exception(error);
          const std::vector<mem::Scored> scored = job->ranking->finish();
          job->any_scored = !scored.empty();
          const std::vector<std::uint32_t>& positions = table.positions();
          const std::size_t start = job->k ? std::min(job->offset, scored.size()) : 0;
          job->found.reserve(scored.size() - start);
          for (std::size_t i = start; i < scored.size(); ++i)
            job->found.emplace_back(positions[scored[i].index], scored[i].score);
        } catch (...) {
          job->error = std::current_exception();
        }
        job->changes = table.changes();
        job->ranking.reset();
        std::shared_ptr<pyrt::Wake> wake = job->wake;
        job->lock->unlock();
        wake->signal();
      });
  if (!started) return nullptr;
  lock.release();  // the job's now
  return job;
}

std::optional<py::list> Engine::finish_similar(RankingJob& job) {
  if (job.engine != this) return std::nullopt;  // the owner's store was replaced meanwhile
  if (job.error) translating([&] { std::rethrow_exception(job.error); });
  if (!job.any_scored) return py::list();
  if (job.ordered) throw py::value_error("order is not supported for vector similarity retrieval.");
  std::vector<std::pair<py::object, double>> best;
  {
    // Taken only when free: on the loop's thread, waiting would hold the loop.
    std::unique_lock<EngineMutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || table_.changes() != job.changes) return std::nullopt;
    best.reserve(job.found.size());
    for (const auto& [pos, score] : job.found)
      best.emplace_back(py::reinterpret_borrow<py::object>(static_cast<PyObject*>(table_.at(pos).payload)), score);
  }
  return scored_copies(best, job.exact);
}

namespace {
// The place of a deferred list's values: its row's own room (slab or
// buffer), which stays where it is when the row moves.
float* deferred_place(const DeferredVector& d, std::vector<Prepared>& rows) {
  return const_cast<float*>(rows[d.row].row.vector.values().data());
}

// Reads the vectors that converting `rows` left to be read (see
// DeferredVectors), the exact float ones on the pool; with `pool_done`,
// the pool has read them already (each list's `read` says whether it could).
void read_deferred(DeferredVectors& pending, std::vector<Prepared>& rows, bool pool_done = false) {
  std::vector<DeferredVector>& lists = pending.lists;
  if (lists.empty()) return;
  std::erase_if(lists, [](const DeferredVector& d) { return d.dropped; });
  if (lists.empty()) return;
  if (!pool_done) {
    std::size_t values = 0;
    for (DeferredVector& d : lists) {
      d.values = deferred_place(d, rows);
      values += static_cast<std::size_t>(d.size);
    }
    const std::size_t parts = std::min(lists.size(), mem::parts_for(values, kValuesPerPart));
    mem::run_parts(parts, [&](std::size_t part) {
      const std::size_t begin = lists.size() * part / parts;
      const std::size_t end = lists.size() * (part + 1) / parts;
      for (std::size_t i = begin; i < end; ++i) lists[i].read = read_exact_floats(lists[i]);
    });
  }
  for (DeferredVector& d : lists) {
    mem::Row& row = rows[d.row].row;
    if (d.read) {
      row.vector.norm = static_cast<float>(std::sqrt(d.norm));
      continue;
    }
    read_ordinarily(d, row.vector);
    if (row.vector.state == mem::StoredVector::State::Bad) row.metadata.set_member("vector", to_datum(d.list));
  }
  lists.clear();
}

// --- rows converted on the pool ---
//
// A write's rows are read on the calling thread only as far as telling
// which of their values are plain: an exact str of ASCII characters (its
// characters stored as they are), None, a bool, an exact int of 64 bits, an
// exact float, and an exact dict of such values under such keys (beside a
// "vector" list, deferred as ever). Those values are then converted by the
// small thread pool while the calling thread holds the interpreter and
// waits (reads only: no reference counts, no Python code); anything else is
// converted on the calling thread as before, in row order. A dict found
// changed by the time the pool reads it (Python code ran meanwhile) is
// converted again the ordinary way afterwards, with the same outcome.

// A text stored as its own characters: an exact str held compactly as ASCII.
bool plain_text(PyObject* o) {
  return Py_TYPE(o) == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(o);
}

mem::Datum plain_text_datum(PyObject* o) {
  return mem::Datum::text(std::string(static_cast<const char*>(PyUnicode_DATA(o)),
                                      static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))));
}

bool is_vector_key(PyObject* key) {
  return PyUnicode_GET_LENGTH(key) == 6 && std::memcmp(PyUnicode_DATA(key), "vector", 6) == 0;
}

// A plain metadata value as to_datum converts it; false when it is not one.
bool plain_value(PyObject* o, mem::Datum& out) {
  if (o == Py_None) {
    out = mem::Datum();
  } else if (o == Py_True || o == Py_False) {
    out = mem::Datum::boolean(o == Py_True);
  } else if (Py_TYPE(o) == &PyFloat_Type) {
    out = mem::Datum::real(PyFloat_AS_DOUBLE(o));
  } else if (Py_TYPE(o) == &PyLong_Type) {
    int overflow = 0;  // (an exact int is read in place: no error is raised, no code runs)
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return false;
    out = mem::Datum::integer(v);
  } else if (plain_text(o)) {
    out = plain_text_datum(o);
  } else {
    return false;
  }
  return true;
}

bool plain_scalar(PyObject* o) {
  if (o == Py_None || o == Py_True || o == Py_False || Py_TYPE(o) == &PyFloat_Type || plain_text(o)) return true;
  if (Py_TYPE(o) != &PyLong_Type) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(o, &overflow);
  return !overflow;
}

// Metadata keys converted once per key object by one part of the pool's
// work (the objects are held by their dicts while the pool runs).
class PlainKeys {
 public:
  const mem::Datum& get(PyObject* key) {
    const std::size_t home = (reinterpret_cast<std::uintptr_t>(key) >> 4) & (kKeySlots - 1);
    for (std::size_t i = 0; i < kKeyProbes; ++i) {
      Slot& s = slots_[(home + i) & (kKeySlots - 1)];
      if (s.key == key) return s.datum;
      if (!s.key) return fill(s, key);
    }
    return fill(slots_[home], key);
  }

 private:
  struct Slot {
    PyObject* key = nullptr;
    mem::Datum datum;
  };
  const mem::Datum& fill(Slot& s, PyObject* key) {
    s.datum = mem::Datum::key(std::string(static_cast<const char*>(PyUnicode_DATA(key)),
                                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(key))));
    s.key = key;
    return s.datum;
  }
  std::array<Slot, kKeySlots> slots_;
};

// What the pool converts of one row.
struct PlainRow {
  std::size_t row = 0;           // the row's index in the write
  py::object content;            // a plain text, or null
  py::object metadata;           // an exact dict that looked plain, or null
  PyObject* vector = nullptr;    // its "vector" list as met (deferred), or buffer (read at once), or null
  std::size_t deferred = 0;      // that list's entry in the write's deferred vectors
  bool buffer = false;           // the vector is a buffer, already read (no entry deferred)
  bool id = false;               // the row's id (a plain text) is left to the pool
  bool metadata_read = false;    // the pool converted the metadata
};

// What one part of the pool's work keeps from row to row: the key objects
// of the last dict it converted and that mapping (a later dict with the
// same key objects in the same order shares its key list: no key is copied).
struct PlainMaps {
  PlainKeys keys;
  std::vector<PyObject*> key_objects, last_key_objects;
  std::vector<mem::Datum> values;
  const mem::Datum* last = nullptr;
};

// The keys and values of a dict that looked plain when met, converted as
// metadata_datum converts them; false (nothing kept) when it holds anything
// else now, or another "vector" list than the one deferred. With
// `vector_key`, the dict holds no "vector" key yet and is converted as it
// will read once that key (the object given) is added under a list.
bool plain_metadata(PyObject* dict, PyObject* vector, PlainMaps& maps, mem::Datum& out,
                    PyObject* vector_key = nullptr) {
  if (Py_TYPE(dict) != &PyDict_Type) return false;
  maps.key_objects.clear();
  maps.values.clear();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  bool vector_met = false;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!plain_text(k)) return false;
    maps.key_objects.push_back(k);
    if (vector_key && is_vector_key(k)) return false;
    if ((PyList_Check(v) || (v == vector && vector)) && is_vector_key(k)) {
      if (v != vector) return false;
      vector_met = true;
      maps.values.push_back(mem::Datum::vector_ref(0));
      continue;
    }
    maps.values.emplace_back();
    if (!plain_value(v, maps.values.back())) return false;
  }
  if (vector_key) {
    maps.key_objects.push_back(vector_key);
    maps.values.push_back(mem::Datum::vector_ref(0));
  } else if (vector_met != (vector != nullptr)) {
    return false;
  }
  if (maps.last && maps.key_objects == maps.last_key_objects) {
    out = mem::Datum::map_like(*maps.last, maps.values);
  } else {
    std::vector<mem::Datum> names;
    names.reserve(maps.key_objects.size());
    for (PyObject* key : maps.key_objects) names.push_back(maps.keys.get(key));
    out = mem::Datum::map(std::move(names), std::vector<mem::Datum>(std::make_move_iterator(maps.values.begin()),
                                                                   std::make_move_iterator(maps.values.end())));
  }
  maps.last = &out;
  std::swap(maps.key_objects, maps.last_key_objects);
  return true;
}

// Whether an exact dict looks plain now; its "vector" list (a list under
// the text "vector"), if any, in `vector`.
bool looks_plain(PyObject* dict, PyObject*& vector) {
  vector = nullptr;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!plain_text(k)) return false;
    if ((PyList_Check(v) || plain_vector_buffer(v)) && is_vector_key(k)) {
      vector = v;
      continue;
    }
    if (!plain_scalar(v)) return false;
  }
  return true;
}

// Takes the vector that looks_plain() met for `p` into its row: a list is
// left to be read later (deferred), a buffer is read now, on this thread.
// A buffer that holds no float vector leaves the whole dict to the
// ordinary conversion (the pool's reading of it then fails).
void take_vector(PlainRow& p, mem::Row& row, DeferredVectors& pending) {
  if (PyList_Check(p.vector)) {
    p.deferred = pending.lists.size();
    defer_vector(p.vector, row.vector, pending);
    return;
  }
  row.vector = buffer_vector(p.vector);
  p.buffer = true;
  if (row.vector.state == mem::StoredVector::State::Ok) return;
  row.vector = mem::StoredVector();
  p.vector = nullptr;
  p.buffer = false;
}

// Converts what `p` left of its row of `out` (reads only: a pool thread runs it).
void convert_plain_row(PlainRow& p, std::vector<Prepared>& out, PlainMaps& maps) {
  Prepared& prepared = out[p.row];
  mem::Row& row = prepared.row;
  if (p.id) row.id = plain_text_datum(prepared.id.ptr());
  if (p.content) {
    row.content = plain_text_datum(p.content.ptr());
    row.content_length = static_cast<std::uint32_t>(PyUnicode_GET_LENGTH(p.content.ptr()));
  }
  if (p.metadata) p.metadata_read = plain_metadata(p.metadata.ptr(), p.vector, maps, row.metadata);
}

// Converts on the pool what `plain` left of the rows of `out`.
void convert_plain(std::vector<PlainRow>& plain, std::vector<Prepared>& out) {
  if (plain.empty()) return;
  const std::size_t parts = mem::parts_for(plain.size(), kConvertRowsPerPart);
  auto convert = [&](std::size_t part) {
    PlainMaps maps;
    const std::size_t begin = plain.size() * part / parts, end = plain.size() * (part + 1) / parts;
    for (std::size_t i = begin; i < end; ++i) convert_plain_row(plain[i], out, maps);
  };
  if (parts <= 1) {
    convert(0);
  } else {
    mem::run_parts(parts, convert);
  }
}

// --- conversion alongside the reading of a large write ---
//
// While the calling thread reads the rows of a large write (as prepare()
// does, telling their plain values), the pool converts the rows already
// read, a group at a time: their plain values and their "vector" lists of
// exact floats. That holds only while no Python code can run on the
// calling thread, i.e. while every row read is plain in place (an exact
// chunk record whose fields are read from its attribute dict: an id and a
// content held as ASCII, a plain score, an exact dict of plain values
// beside its "vector" list). At the first other row the pool is stopped
// and what it did is not trusted: the rows are then converted after the
// reading, as they would have been without it.

// Writes of kAlongsideRows rows or more are converted alongside their
// reading, handed over kHandOverRows rows at a time to a share of the pool's
// threads: they keep up with the reading thread with room to spare, and
// more of them only slow it (they take cores and memory bandwidth from it,
// and its hand-overs wake more of them).
std::size_t alongside_threads() { return std::max<std::size_t>(mem::parallel_width() / kAlongsideWidthShare, 1); }

class ConvertAlongside {
 public:
  ConvertAlongside(std::vector<PlainRow>& plain, std::vector<DeferredVector>& lists, std::vector<Prepared>& out)
      : plain_(plain), lists_(lists), out_(out) {
    groups_.reserve(plain.capacity() / kHandOverRows + 2);
  }
  ConvertAlongside(const ConvertAlongside&) = delete;
  ConvertAlongside& operator=(const ConvertAlongside&) = delete;
  ~ConvertAlongside() { stop(); }

  // Starts the pool's side; false when no thread could be had.
  bool start() {
    try {
      driver_ = std::thread([this] {
        try {
          mem::run_parts(alongside_threads(), [this](std::size_t) { consume(); });
        } catch (...) {
          keep_error(std::current_exception());
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Hands over the plain rows and lists read since the last hand-over
  // (their rows are in `out`, which is never reallocated meanwhile).
  void hand_over() {
    const std::size_t plain_end = plain_.size(), lists_end = lists_.size();
    if (plain_end == plain_from_ && lists_end == lists_from_) return;
    for (std::size_t i = lists_from_; i < lists_end; ++i) lists_[i].values = deferred_place(lists_[i], out_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      groups_.push_back({plain_from_, plain_end, lists_from_, lists_end});
    }
    ready_.notify_one();
    plain_from_ = plain_end;
    lists_from_ = lists_end;
  }
  // Rows read since the last hand-over.
  std::size_t pending_rows() const { return plain_.size() - plain_from_; }
  // No more hand-overs: this thread takes its part of what is left and
  // returns once all of it is done (rethrowing a failure of the pool's).
  void finish() {
    close();
    consume();
    if (driver_.joinable()) driver_.join();
    if (error_) std::rethrow_exception(error_);
  }
  // Stops the pool's side (what was handed over is done first); returns once it has.
  void stop() {
    close();
    if (driver_.joinable()) driver_.join();
  }

 private:
  struct Group {
    std::size_t plain_begin, plain_end, lists_begin, lists_end;
  };
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  void keep_error(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = std::move(e);
  }
  void consume() {
    PlainMaps maps;
    for (;;) {
      Group group;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return groups_.size() > next_ || closed_; });
        if (groups_.size() <= next_) return;
        group = groups_[next_++];
      }
      try {
        for (std::size_t i = group.plain_begin; i < group.plain_end; ++i) convert_plain_row(plain_[i], out_, maps);
        for (std::size_t i = group.lists_begin; i < group.lists_end; ++i) lists_[i].read = read_exact_floats(lists_[i]);
      } catch (...) {
        keep_error(std::current_exception());
      }
    }
  }

  std::vector<PlainRow>& plain_;
  std::vector<DeferredVector>& lists_;
  std::vector<Prepared>& out_;
  std::size_t plain_from_ = 0, lists_from_ = 0;  // not yet handed over from there (this thread's)
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Group> groups_;  // guarded by mu_ (reserved: never reallocated)
  bool closed_ = false;        // guarded by mu_
  std::exception_ptr error_;   // guarded by mu_ until the pool's side is joined
  std::size_t next_ = 0;         // the first group no thread has taken (guarded by mu_)
  std::thread driver_;
};

// Reads a row that is plain in place (see ConvertAlongside) as prepare()
// reads it, leaving its plain values and its "vector" list to the pool;
// false, with nothing read, for any other row. With `write_vector`, that
// vector is first written under the row's metadata "vector" (see prepare).
bool read_plain_in_place(PyObject* chunk, DeferredVectors& pending, std::vector<Prepared>& out,
                         std::vector<PlainRow>& plain, PyObject* write_vector) {
  PyObject* id = chunk_field_in_place(chunk, pyrt::name<"id">().ptr());
  if (!id || !plain_text(id)) return false;
  PyObject* content = chunk_field_in_place(chunk, pyrt::name<"content">().ptr());
  if (!content || !plain_text(content)) return false;
  PyObject* score = chunk_field_in_place(chunk, pyrt::name<"score">().ptr());
  mem::Datum score_datum;
  if (!score || !plain_value(score, score_datum)) return false;
  PyObject* metadata = chunk_field_in_place(chunk, pyrt::name<"metadata">().ptr());
  if (!metadata || Py_TYPE(metadata) != &PyDict_Type) return false;
  PlainRow p;
  {
    pyrt::RecursionGuard guard(" while reading chunk metadata");
    if (!looks_plain(metadata, p.vector)) return false;
  }
  if (write_vector) {
    // The vector is written here, as the ordinary write would (a list is
    // stored as it is), unless that could run code or meet another write:
    // an empty metadata is replaced, and a "vector" already there may be
    // the caller's or that of an earlier chunk sharing the dict.
    if (p.vector || !(PyList_CheckExact(write_vector) || plain_vector_buffer(write_vector)) ||
        PyDict_GET_SIZE(metadata) == 0)
      return false;
    if (PyDict_SetItem(metadata, pyrt::name<"vector">().ptr(), write_vector) < 0) throw py::error_already_set();
    p.vector = write_vector;
  }
  p.row = out.size();
  p.id = true;
  p.content = py::reinterpret_borrow<py::object>(content);
  p.metadata = py::reinterpret_borrow<py::object>(metadata);
  mem::Row row;
  row.score = std::move(score_datum);
  pending.row = p.row;
  if (p.vector) take_vector(p, row, pending);
  out.push_back({py::reinterpret_borrow<py::object>(chunk), py::reinterpret_borrow<py::str>(id), std::move(row)});
  plain.push_back(std::move(p));
  return true;
}

// With `writes`, each chunk's vector is written under its metadata
// "vector" before it is read: while the rows are read in place, as each one
// is; from the first other row on, for all the rest at once, before it.
std::vector<Prepared> prepare(py::handle chunks, std::shared_ptr<mem::VectorSlab>* slot = nullptr,
                              const VectorWrites* writes = nullptr) {
  std::vector<Prepared> out;
  if (PyList_Check(chunks.ptr())) out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(chunks.ptr())));
  std::shared_ptr<mem::VectorSlab> own;
  SlabScope slabs(slot ? *slot : own);
  DeferredVectors pending;
  std::vector<PlainRow> plain;
  plain.reserve(out.capacity());
  // A large write of an exact list: converted alongside its reading while it stays plain.
  std::optional<ConvertAlongside> alongside;
  if (PyList_CheckExact(chunks.ptr()) && out.capacity() >= kAlongsideRows && mem::parallel_width() > 1) {
    pending.lists.reserve(out.capacity());
    alongside.emplace(plain, pending.lists, out);
    if (!alongside->start()) alongside.reset();
  }
  bool trusted = alongside.has_value();  // no row has been read the ordinary way yet
  if (writes && !trusted) writes->write_from(0);
  for (py::handle chunk : chunks) {
    if (trusted) {
      // (the list is read only while no Python code runs: its length and items stay)
      if (out.size() < out.capacity() &&
          read_plain_in_place(chunk.ptr(), pending, out, plain, writes ? writes->vectors[out.size()] : nullptr)) {
        if (alongside->pending_rows() >= kHandOverRows) alongside->hand_over();
        continue;
      }
      // This row may run Python code: the pool stops, and what it read is read again afterwards.
      alongside->stop();
      trusted = false;
      if (writes) writes->write_from(out.size());
    }
    py::object c = py::reinterpret_borrow<py::object>(chunk);
    py::str id = chunk_id(c);
    pending.row = out.size();
    // As row_of converts it, the plain values left to the pool.
    PlainRow p;
    p.row = out.size();
    mem::Row row;
    p.id = plain_text(id.ptr());
    if (!p.id) row.id = mem::Datum::text(utf8(id));
    py::object content = chunk_field(c, pyrt::name<"content">());
    if (plain_text(content.ptr())) {
      p.content = std::move(content);
    } else {
      row.content = to_datum(content);
      if (row.content.is_text()) row.content_length = static_cast<std::uint32_t>(mem::code_point_count(row.content.text()));
    }
    row.score = to_datum(chunk_field(c, pyrt::name<"score">()));
    py::object metadata = chunk_field(c, pyrt::name<"metadata">());
    bool plain_dict = false;
    if (Py_TYPE(metadata.ptr()) == &PyDict_Type) {
      pyrt::RecursionGuard guard(" while reading chunk metadata");  // (raised here as the ordinary read would)
      plain_dict = looks_plain(metadata.ptr(), p.vector);
    }
    if (plain_dict) {
      if (p.vector) take_vector(p, row, pending);
      p.metadata = std::move(metadata);
    } else {
      row.metadata = metadata_datum(metadata.ptr(), &row.vector, &pending);
    }
    out.push_back({c, id, std::move(row)});
    if (p.id || p.content || p.metadata) plain.push_back(std::move(p));
  }
  if (trusted) {
    alongside->hand_over();
    alongside->finish();
  } else {
    convert_plain(plain, out);
  }
  // A dict changed since it was met: converted now the ordinary way.
  for (PlainRow& p : plain) {
    if (!p.metadata || p.metadata_read) continue;
    mem::Row& row = out[p.row].row;
    if (p.vector && !p.buffer) pending.lists[p.deferred].dropped = true;
    row.vector = mem::StoredVector();  // (its room in the slab stays unused)
    pending.row = p.row;
    row.metadata = metadata_datum(p.metadata.ptr(), &row.vector, &pending);
  }
  read_deferred(pending, out, trusted);
  return out;
}
// Room in `table` for the embeddings of a batch, made before anything is written.
void reserve_for(mem::ChunkTable& table, std::span<const Prepared> batch) {
  std::vector<const mem::Row*> rows;
  rows.reserve(batch.size());
  for (const Prepared& p : batch) rows.push_back(&p.row);
  table.reserve(rows);
}

// --- a large create of plain pairs ---
//
// A create from an exact list of exact (chunk, vector) pairs can read each
// pair once, on the pool, while this thread holds the interpreter and
// waits: when every chunk is plain in place (as read_plain_in_place reads
// it) with a content that is not blank, an exact non-empty metadata dict
// of plain values and no "vector" key, its vector an exact list of exact
// floats as long as the first one, and no two chunks share a metadata
// dict, each row is converted as it reads once its vector is under its
// metadata "vector". Each vector is then written there right before its
// chunk is stored. No Python code runs from the first read to the last
// write, so no caller can tell this from the ordinary create (every pair
// checked, every vector written, then every chunk read and stored). For
// anything else the create goes the ordinary way, nothing changed.

// One pair of such a create: what this thread reads of it, then the pool.
struct PlainPair {
  PyObject* chunk = nullptr;   // (borrowed throughout: the list holds the pair)
  PyObject* vector = nullptr;
  PyObject* fields = nullptr;  // the chunk's attribute dict
  PyObject* id = nullptr;      // read by the pool
  PyObject* metadata = nullptr;
};

// Names the pool compares with (read on this thread: the pool makes no object).
struct PairNames {
  PyObject* id;
  PyObject* content;
  PyObject* score;
  PyObject* metadata;
  PyObject* vector;
};

bool same_name(PyObject* key, PyObject* name) {
  if (key == name) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  return PyUnicode_IS_COMPACT_ASCII(key) && PyUnicode_GET_LENGTH(key) == n &&
         std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name), static_cast<std::size_t>(n)) == 0;
}

// Whether a plain text is empty or only white space, as str.strip() tells.
bool blank_ascii(PyObject* text) {
  const auto* c = static_cast<const unsigned char*>(PyUnicode_DATA(text));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!Py_UNICODE_ISSPACE(c[i])) return false;
  return true;
}

// Converts `pair` into `row` as the ordinary create reads it once its
// vector is written, all but the vector's values (reads only: a pool thread
// runs it); false when the pair is not plain.
// With `lists` false the vectors are buffers, checked and read by this thread.
bool read_plain_pair(PlainPair& pair, const PairNames& names, std::uint32_t dim, bool lists, mem::Row& row,
                     PlainMaps& maps) {
  if (Py_TYPE(pair.fields) != &PyDict_Type) return false;
  // The fields as the attribute dict gives them (a walk reads nothing else).
  PyObject *id = nullptr, *content = nullptr, *score = nullptr, *metadata = nullptr;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(pair.fields, &pos, &k, &v)) {
    if (Py_TYPE(k) != &PyUnicode_Type) return false;
    if (!id && same_name(k, names.id)) id = v;
    else if (!content && same_name(k, names.content)) content = v;
    else if (!score && same_name(k, names.score)) score = v;
    else if (!metadata && same_name(k, names.metadata)) metadata = v;
  }
  if (!id || !plain_text(id) || !content || !plain_text(content) || blank_ascii(content)) return false;
  if (!score || !plain_value(score, row.score)) return false;
  if (!metadata || Py_TYPE(metadata) != &PyDict_Type || PyDict_GET_SIZE(metadata) == 0) return false;
  PyObject* vector = pair.vector;
  if (lists && (Py_TYPE(vector) != &PyList_Type || PyList_GET_SIZE(vector) != static_cast<Py_ssize_t>(dim))) return false;
  if (!plain_metadata(metadata, vector, maps, row.metadata, names.vector)) return false;
  row.id = plain_text_datum(id);
  row.content = plain_text_datum(content);
  row.content_length = static_cast<std::uint32_t>(PyUnicode_GET_LENGTH(content));
  row.vector.state = mem::StoredVector::State::Ok;
  row.vector.dim = dim;
  pair.id = id;
  pair.metadata = metadata;
  return true;
}

// Reads a plain pair's vector (a list of `dim` items) into its row's place;
// false when an item is not an exact float (reads only, as above).
bool read_plain_floats(PyObject* list, mem::StoredVector& v) {
  double norm = 0;
  if (!exact_floats(list, v.dim, v.slab->values.get() + v.slab_offset, norm)) return false;
  v.norm = static_cast<float>(std::sqrt(norm));
  return true;
}

// The pool's reading of a plain create's vectors, while this thread writes
// the chunk dict: wait() tells, once it is over, whether every vector was
// read. It is always waited for before the create returns.
class FloatReading {
 public:
  FloatReading(std::vector<PlainPair>& pairs, std::span<Prepared> items)
      : pairs_(pairs), items_(items), parts_(mem::parts_for(items.size(), kConvertRowsPerPart)) {}
  FloatReading(const FloatReading&) = delete;
  FloatReading& operator=(const FloatReading&) = delete;
  ~FloatReading() { wait(); }
  // Starts it on the pool, or, when the pool is busy, reads every vector now.
  void start() {
    started_ = mem::start_parts(parts_, [this](std::size_t part) { read(part); },
                                [this](std::exception_ptr) {
                                  std::lock_guard<std::mutex> lock(mu_);
                                  over_ = true;
                                  ended_.notify_all();
                                });
    if (!started_) {
      mem::run_parts(parts_, [this](std::size_t part) { read(part); });
      over_ = true;
    }
  }
  bool wait() {
    if (started_) {
      std::unique_lock<std::mutex> lock(mu_);
      ended_.wait(lock, [&] { return over_; });
    }
    return all_read_.load();
  }

 private:
  void read(std::size_t part) {
    const std::size_t n = items_.size();
    for (std::size_t i = n * part / parts_, end = n * (part + 1) / parts_; i < end; ++i) {
      if ((i & 63) == 0 && !all_read_.load(std::memory_order_relaxed)) return;
      if (!read_plain_floats(pairs_[i].vector, items_[i].row.vector)) {
        all_read_.store(false);
        return;
      }
    }
  }
  std::vector<PlainPair>& pairs_;
  std::span<Prepared> items_;
  std::size_t parts_;
  bool started_ = false;
  std::atomic<bool> all_read_{true};
  std::mutex mu_;
  std::condition_variable ended_;
  bool over_ = false;  // guarded by mu_ once started
};

// Whether no two pairs share a metadata dict.
bool distinct_metadata(const std::vector<PlainPair>& pairs) {
  std::size_t slots = 1;
  while (slots < 2 * pairs.size()) slots *= 2;
  std::vector<PyObject*> seen(slots, nullptr);
  for (const PlainPair& p : pairs) {
    std::size_t i = (reinterpret_cast<std::uintptr_t>(p.metadata) >> 4) * 0x9E3779B97F4A7C15ull >> 20;
    for (;; ++i) {
      PyObject*& s = seen[i & (slots - 1)];
      if (s == p.metadata) return false;
      if (!s) {
        s = p.metadata;
        break;
      }
    }
  }
  return true;
}

// The rows of a plain create, made on the pool in place (no element is
// made or moved by this thread) and destroyed with it.
class PlainRows {
 public:
  explicit PlainRows(std::size_t n) : data_(std::allocator<Prepared>().allocate(n)), n_(n) {}
  PlainRows(const PlainRows&) = delete;
  PlainRows& operator=(const PlainRows&) = delete;
  ~PlainRows() { free(); }
  // Destroys the rows and gives their room back (once written, before the
  // freed heap goes back to the system).
  void free() {
    if (!data_) return;
    for (std::size_t i = 0; i < built_; ++i) {
      // (their objects were borrowed, never held)
      data_[i].chunk.release();
      data_[i].id.release();
      data_[i].~Prepared();
    }
    std::allocator<Prepared>().deallocate(data_, n_);
    data_ = nullptr;
    built_ = 0;
  }
  // Makes every row empty (run once, before any other use; nothing throws).
  void build() {
    const std::size_t parts = mem::parts_for(n_, kConvertRowsPerPart);
    mem::run_parts(parts, [&](std::size_t part) {
      for (std::size_t i = n_ * part / parts, end = n_ * (part + 1) / parts; i < end; ++i)
        new (data_ + i) Prepared{py::object(), py::reinterpret_steal<py::str>(py::handle()), mem::Row()};
    });
    built_ = n_;
  }
  std::span<Prepared> span() { return {data_, built_}; }

 private:
  Prepared* data_;
  std::size_t n_;
  std::size_t built_ = 0;
};
}  // namespace

void Engine::put_writing_vectors(py::handle chunks, const VectorWrites& writes, IndexState* index) {
  std::vector<Prepared> batch = prepare(chunks, nullptr, &writes);
  put_prepared(batch, index);
}

void Engine::put(py::handle chunks, IndexState* index) {
  std::vector<Prepared> batch = prepare(chunks);
  put_prepared(batch, index);
}

void PreparedBatch::add(py::handle chunks) {
  std::vector<Prepared> more = prepare(chunks, &slab);
  const std::size_t needed = items.size() + more.size();
  if (items.capacity() < needed) items.reserve(std::max(needed, 2 * items.capacity()));  // few moves of the rows
  for (Prepared& p : more) items.push_back(std::move(p));
}

namespace {
// After a create of kGiveBackRows rows or more, the slabs its vectors were
// converted into (freed once copied into the matrix) go back to the system;
// the allocator would otherwise keep them, about the size of the vectors
// written, for this process alone. (Updates, repeated and smaller, leave
// theirs to be reused by the next one.)

void give_back_freed_heap(std::size_t rows) {
#if defined(__GLIBC__)
  if (rows < kGiveBackRows) return;
  py::gil_scoped_release unlocked;
  malloc_trim(0);
#else
  (void)rows;
#endif
}
}  // namespace

namespace {
// Indexes the rows stored at positions[done, ready) (the indexing thread of
// a large write; `rows` is its reused list) and moves `done` to `ready`.
void index_stored(const mem::ChunkTable& table, mem::EqIndex& eq, const std::vector<std::uint32_t>& positions,
                  std::size_t& done, std::size_t ready, std::vector<const mem::Row*>& rows) {
  rows.clear();
  for (; done < ready; ++done) rows.push_back(&table.at(positions[done]).row);
  eq.index_new(rows);
}
}  // namespace

std::optional<std::size_t> Engine::put_indexing_alongside(std::span<Prepared> items,
                                                          std::vector<WrittenChange>* changes, std::size_t* written,
                                                          IndexState& index) {
  // This thread holds the index's lock for the whole write: the indexing
  // thread works under it and takes no lock (nor the interpreter). It reads
  // only rows handed over, which stay as they are: this part stops at the
  // first row that would replace a stored one.
  Lock ilock(index.mu);
  const std::size_t n = items.size();
  std::vector<std::uint32_t> positions(n);
  std::mutex mu;
  std::condition_variable moved;
  std::size_t handed = 0;   // rows handed over (guarded by mu)
  std::size_t indexed = 0;  // rows indexed (guarded by mu)
  bool closed = false;      // no more rows will be handed over (guarded by mu)
  std::exception_ptr failure;
  std::thread indexer;
  // The rows stored here add new ids to the table, and so, as a rule, to
  // the index (which index_new checks as it records them).
  index.eq.reserve_new(n);
  try {
    indexer = std::thread([&] {
      std::size_t done = 0;
      std::vector<const mem::Row*> rows;
      try {
        for (;;) {
          std::size_t ready;
          {
            std::unique_lock<std::mutex> lock(mu);
            indexed = done;
            moved.notify_all();
            moved.wait(lock, [&] { return handed > done || closed; });
            if (handed == done) return;
            ready = handed;
          }
          index_stored(table_, index.eq, positions, done, ready, rows);
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        failure = std::current_exception();
        indexed = handed = n;  // nothing more is indexed; the storing thread stops waiting
        moved.notify_all();
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  auto hand_over = [&](std::size_t count, bool last) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failure) handed = count;
    closed = closed || last;
    moved.notify_all();
  };
  std::size_t stored = 0;
  try {
    for (Prepared& p : items) {
      // A stored id (a replacement) is left as it is, to the caller (after
      // the indexing thread is done); a new one is stored at once, with the
      // one id lookup, and taken back if the dictionary refuses it.
      const std::optional<std::uint32_t> position = table_.put_new(std::move(p.row), p.chunk.ptr());
      if (!position) break;
      try {
        if (changes) changes->push_back({table_.at(*position).row.id.text(), p.chunk, py::none()});
        if (PyDict_SetItem(store_.ptr(), p.id.ptr(), p.chunk.ptr()) < 0) throw py::error_already_set();
      } catch (...) {
        table_.take_back_new(*position);
        throw;
      }
      Py_INCREF(p.chunk.ptr());
      positions[stored] = *position;
      ++stored;
      if (written) ++*written;
      if (stored % kIndexHandOverRows == 0) hand_over(stored, false);
    }
  } catch (...) {
    hand_over(stored, true);
    indexer.join();
    throw;
  }
  hand_over(stored, true);
  indexer.join();
  if (failure) std::rethrow_exception(failure);
  return stored;
}

namespace {
// Rows passed from one step of a large create to the next: how many are
// handed over, and whether more will come.
struct Relay {
  std::mutex mu;
  std::condition_variable moved;
  std::size_t handed = 0;
  bool closed = false;
  void hand_over(std::size_t count, bool last) {
    {
      std::lock_guard<std::mutex> lock(mu);
      handed = count;
      closed = closed || last;
    }
    moved.notify_all();
  }
  // How many rows are handed over once more than `done` are, or once no
  // more will come (then possibly `done`).
  std::size_t wait_past(std::size_t done) {
    std::unique_lock<std::mutex> lock(mu);
    moved.wait(lock, [&] { return handed > done || closed; });
    return handed;
  }
};
}  // namespace

std::optional<std::size_t> Engine::put_storing_alongside(std::span<Prepared> items, IndexState* index,
                                                          Readying* readying) {
  // This thread writes the chunk dict; a second thread stores each row the
  // dict took as new at the table's end (the table mirrors the dict, so an
  // id new to one is new to the other) and a third indexes the rows stored.
  // This thread holds the index's lock for the whole write; the other two
  // take no lock (nor the interpreter) and touch no Python object.
  std::unique_ptr<Lock> ilock;
  if (index && !(readying && readying->index_lock)) ilock = std::make_unique<Lock>(index->mu);
  const std::size_t n = items.size();
  std::vector<std::uint32_t> positions(n);
  Relay to_table, to_index;
  std::size_t tabled = 0;  // rows the table stored (read once its thread is joined)
  std::exception_ptr table_failure, index_failure;
  if (index) index->eq.reserve_new(n);
  std::thread table_thread, indexer;
  try {
    table_thread = std::thread([&] {
      std::size_t done = 0;
      try {
        bool stuck = false;  // the table holds an id the dict did not
        while (!stuck) {
          const std::size_t ready = to_table.wait_past(done);
          if (ready == done) break;
          if (readying && done == 0 && !readying->gate()) break;  // nothing is stored: the dict's rows are taken back
          for (; done < ready; ++done) {
            // The ids of rows further on, then the id table's cells they go
            // in, come into the cache meanwhile (put_new waits on both otherwise).
            if (done + 16 < ready) items[done + 16].row.id.prefetch_text();
            if (done + 8 < ready) table_.prefetch_id(items[done + 8].row.id.text());
            const std::optional<std::uint32_t> position =
                table_.put_new(std::move(items[done].row), items[done].chunk.ptr());
            if (!position) {
              stuck = true;
              break;
            }
            positions[done] = *position;
          }
          to_index.hand_over(done, false);
        }
      } catch (...) {
        table_failure = std::current_exception();
      }
      tabled = done;
      to_index.hand_over(done, true);
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (index) {
    try {
      indexer = std::thread([&] {
        std::size_t done = 0;
        std::vector<const mem::Row*> rows;
        try {
          for (;;) {
            const std::size_t ready = to_index.wait_past(done);
            if (ready == done) return;
            index_stored(table_, index->eq, positions, done, ready, rows);
          }
        } catch (...) {
          index_failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      to_table.hand_over(0, true);
      table_thread.join();
      return std::nullopt;
    }
  }
  std::size_t stored = 0;  // rows the dict took as new
  auto end_threads = [&] {
    if (!table_thread.joinable()) return;
    to_table.hand_over(stored, true);
    table_thread.join();
    if (indexer.joinable()) indexer.join();
  };
  // Rows the dict took that the table did not store leave the dict again
  // (their ids were new to it): the dict is as before them.
  auto take_back = [&] {
    for (std::size_t i = stored; i-- > tabled;) {
      if (PyDict_GetItemWithError(store_.ptr(), items[i].id.ptr()) == items[i].chunk.ptr() &&
          PyDict_DelItem(store_.ptr(), items[i].id.ptr()) < 0)
        PyErr_Clear();
      Py_DECREF(items[i].chunk.ptr());  // (held by the batch too)
    }
    if (PyErr_Occurred()) PyErr_Clear();
    stored = std::min(stored, tabled);
  };
  struct Ending {
    decltype(end_threads)& end;
    ~Ending() { end(); }  // (a second call finds the threads joined)
  } ending{end_threads};
  for (Prepared& p : items) {
    const Py_ssize_t before = PyDict_GET_SIZE(store_.ptr());
    if (readying) {
      try {
        readying->ready(static_cast<std::size_t>(&p - items.data()) + 1);
      } catch (...) {
        end_threads();
        take_back();
        throw;
      }
    }
    if (!PyDict_SetDefault(store_.ptr(), p.id.ptr(), p.chunk.ptr())) {
      py::error_already_set error;  // (taken: the dict is written again below)
      end_threads();
      take_back();
      throw error;
    }
    // A stored id, left as it is: the rest is the caller's (which writes this one).
    if (PyDict_GET_SIZE(store_.ptr()) == before) break;
    Py_INCREF(p.chunk.ptr());  // the table's reference
    ++stored;
    if (stored % kIndexHandOverRows == 0) to_table.hand_over(stored, false);
  }
  end_threads();
  take_back();
  if (table_failure) std::rethrow_exception(table_failure);
  if (index_failure) std::rethrow_exception(index_failure);
  return stored;
}

void Engine::write_prepared(std::span<Prepared> items, std::vector<WrittenChange>* changes, std::size_t* written,
                            IndexState* index, Readying* readying) {
  std::vector<void*> dropped;
  {
    std::unique_ptr<Lock> lock = readying && readying->lock ? std::move(readying->lock) : synced();
    reserve_for(table_, items);
    table_.reserve_rows(items.size());
    if (changes && changes->capacity() < changes->size() + items.size())  // grown by doubling: a write in slices
      changes->reserve(std::max(changes->size() + items.size(), 2 * changes->capacity()));  // moves each change few times
    std::size_t first = 0;  // rows stored (and indexed) alongside
    if (!changes && !written && items.size() >= kIndexAlongsideRows && mem::parallel_width() > 1)
      first = put_storing_alongside(items, index, readying).value_or(0);
    else if (index && items.size() >= kIndexAlongsideRows && mem::parallel_width() > 1)
      first = put_indexing_alongside(items, changes, written, *index).value_or(0);
    if (readying) {
      if (!readying->gate()) {
        readying->index_lock.reset();
        return;
      }
      readying->ready(items.size());
    }
    std::vector<std::string> ids;
    for (Prepared& p : items.subspan(first)) {
      if (changes) {
        const mem::ChunkTable::Entry* stored = table_.find(p.row.id.text());
        py::object before = stored ? py::reinterpret_borrow<py::object>(static_cast<PyObject*>(stored->payload))
                                   : py::object(py::none());
        changes->push_back({p.row.id.text(), p.chunk, std::move(before)});
      }
      if (PyDict_SetItem(store_.ptr(), p.id.ptr(), p.chunk.ptr()) < 0) throw py::error_already_set();
      if (index) ids.push_back(p.row.id.text());
      Py_INCREF(p.chunk.ptr());
      if (void* old = table_.put(std::move(p.row), p.chunk.ptr())) dropped.push_back(old);
      if (written) ++*written;
    }
    mark_synced();
    if (index) {
      std::optional<Lock> ilock;
      if (!(readying && readying->index_lock)) ilock.emplace(index->mu);
      for (const std::string& id : ids) index->eq.index(id, table_.find(id)->row);
    }
    if (readying) readying->index_lock.reset();
  }
  release(dropped);
}

void Engine::put_prepared(std::vector<Prepared>& batch, IndexState* index) {
  write_prepared(batch, nullptr, nullptr, index);
  give_back_freed_heap(batch.size());
}

bool Engine::put_plain_pairs(py::handle pairs, IndexState* index) {
  PyObject* list = pairs.ptr();
  if (!PyList_CheckExact(list) || mem::parallel_width() <= 1) return false;
  const auto n = static_cast<std::size_t>(PyList_GET_SIZE(list));
  if (n < kAlongsideRows) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(vorn::core_lib::chunk_class().ptr());
  if (!fields_read_directly(type)) return false;
  // (the ordinary read of a chunk's metadata counts against the recursion limit)
  if (Py_EnterRecursiveCall(" while reading chunk metadata")) {
    PyErr_Clear();
    return false;
  }
  Py_LeaveRecursiveCall();
  // Both locks are taken before anything is read (waiting for them may let
  // other threads run Python code) and held until the last write: the pairs
  // are read and written with no Python code run in between.
  Readying readying;
  readying.lock = synced();
  if (index) readying.index_lock = std::make_unique<Lock>(index->mu);
  std::vector<PlainPair> got(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* chunk = PyTuple_GET_ITEM(item, 0);
    if (Py_TYPE(chunk) != type) return false;
    PyObject** fields = pyrt::compat::instance_dict_slot(chunk);
    if (!fields || !*fields) return false;
    got[i] = {chunk, PyTuple_GET_ITEM(item, 1), *fields};
  }
  // The vectors: exact lists (their floats read on the pool), or buffers of
  // built-in types (NumPy rows, memoryviews), read on this thread below.
  const bool lists = PyList_CheckExact(got[0].vector);
  std::uint32_t dim = 0;
  if (lists) {
    dim = static_cast<std::uint32_t>(PyList_GET_SIZE(got[0].vector));
  } else {
    if (!plain_vector_buffer(got[0].vector)) return false;
    const FloatBuffer first(got[0].vector);
    if (!first.held) return false;
    dim = static_cast<std::uint32_t>(first.size);
  }
  if (dim == 0 || dim > kSlabValues / 4) return false;
  // The vectors go straight into slabs shaped as the table's blocks, as the ordinary read puts them.
  const std::size_t block = mem::ChunkTable::block_rows(dim);
  std::vector<std::shared_ptr<mem::VectorSlab>> slabs((n + block - 1) / block);
  for (std::size_t s = 0; s < slabs.size(); ++s) {
    slabs[s] = std::make_shared<mem::VectorSlab>(block * dim, dim);
    slabs[s]->used = std::min(block, n - s * block) * dim;
  }
  const PairNames names{pyrt::name<"id">().ptr(), pyrt::name<"content">().ptr(), pyrt::name<"score">().ptr(),
                        pyrt::name<"metadata">().ptr(), pyrt::name<"vector">().ptr()};
  PlainRows rows(n);
  rows.build();
  std::span<Prepared> items = rows.span();
  std::atomic<bool> plain{true};
  const std::size_t parts = mem::parts_for(n, kConvertRowsPerPart);
  mem::run_parts(parts, [&](std::size_t part) {
    PlainMaps maps;
    for (std::size_t i = n * part / parts, end = n * (part + 1) / parts; i < end; ++i) {
      if ((i & 63) == 0 && !plain.load(std::memory_order_relaxed)) return;
      mem::StoredVector& v = items[i].row.vector;
      v.slab = slabs[i / block];
      v.slab_offset = static_cast<std::uint32_t>((i % block) * dim);
      if (!read_plain_pair(got[i], names, dim, lists, items[i].row, maps)) {
        plain.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  if (!plain.load() || !distinct_metadata(got)) return false;
  slabs.clear();
  std::optional<FloatReading> floats;
  if (lists) {
    // The vectors' values are read on the pool while this thread writes the
    // chunk dict (the table takes no row before they are all read); a vector
    // holding anything but exact floats takes every write back, and the
    // create goes the ordinary way.
    floats.emplace(got, items);
    floats->start();
    readying.gate = [&] { return floats->wait(); };
  } else {
    // Each buffer is read here (its export is the interpreter's business),
    // its floats copied straight into the row's place; the pool then
    // computes the norms from those copies alone. A buffer of another kind
    // or length sends the create the ordinary way, nothing changed.
    for (std::size_t i = 0; i < n; ++i) {
      if (!plain_vector_buffer(got[i].vector)) return false;
      const FloatBuffer buffer(got[i].vector);
      if (!buffer.held || buffer.size != dim) return false;
      mem::StoredVector& v = items[i].row.vector;
      buffer.copy_values(v.slab->values.get() + v.slab_offset);
    }
    mem::run_parts(parts, [&](std::size_t part) {
      for (std::size_t i = n * part / parts, end = n * (part + 1) / parts; i < end; ++i) {
        mem::StoredVector& v = items[i].row.vector;
        v.norm = float_norm(v.slab->values.get() + v.slab_offset, dim);
      }
    });
    readying.gate = [] { return true; };
  }
  // Rows [0, end) made ready to be stored: their vectors written, their objects named.
  std::size_t readied = 0;
  readying.ready = [&](std::size_t end) {
    for (; readied < end; ++readied) {
      // What the rows a few further on read comes into the cache meanwhile:
      // their metadata dicts, then those dicts' entries, ids and chunks.
      if (readied + 16 < n) __builtin_prefetch(got[readied + 16].metadata);
      if (readied + 8 < n) {
        const PlainPair& ahead = got[readied + 8];
        const void* table = nullptr;
        const void* split = nullptr;
        pyrt::compat::dict_tables(ahead.metadata, &table, &split);
        const char* keys = static_cast<const char*>(table);
        __builtin_prefetch(keys);
        __builtin_prefetch(keys + 64);
        __builtin_prefetch(ahead.id);
        __builtin_prefetch(ahead.chunk);
      }
      PlainPair& p = got[readied];
      if (PyDict_SetItem(p.metadata, names.vector, p.vector) < 0) throw py::error_already_set();
      items[readied].chunk = py::reinterpret_steal<py::object>(p.chunk);
      items[readied].id = py::reinterpret_steal<py::str>(p.id);
    }
  };
  write_prepared(items, nullptr, nullptr, index, &readying);
  if (floats && !floats->wait()) {
    // (the chunk dict is as before: only the vectors are left to take back)
    for (std::size_t i = 0; i < readied; ++i)
      if (PyDict_DelItem(got[i].metadata, names.vector) < 0) PyErr_Clear();
    return false;
  }
  floats.reset();
  rows.free();
  std::vector<PlainPair>().swap(got);
  give_back_freed_heap(n);
  return true;
}

namespace {
// The whole batch is written: what it kept for an undo (the converted rows'
// husks, the changes) is freed now, before the heap is given back, rather
// than with the batch (it would stay held by the process).
void drop_written(PreparedBatch& batch) {
  std::vector<Prepared>().swap(batch.items);
  std::vector<WrittenChange>().swap(batch.changes);
}
}  // namespace

void Engine::put_prepared_slice(PreparedBatch& batch, std::size_t count, IndexState* index) {
  const std::size_t begin = batch.written;
  const std::size_t end = std::min(batch.items.size(), begin + count);
  if (begin == 0 && end < batch.items.size()) {
    // Room for the whole batch at its first slice: the id lookups then
    // grow once, not slice after slice (each growth leaves the old table
    // freed but held by the process).
    auto lock = synced();
    table_.reserve_rows(batch.items.size());
    if (index) {
      Lock ilock(index->mu);
      index->eq.reserve_new(batch.items.size());
    }
  }
  write_prepared(std::span<Prepared>(batch.items).subspan(begin, end - begin), &batch.changes, &batch.written, index);
  if (batch.written == batch.items.size()) {
    const std::size_t rows = batch.items.size();
    drop_written(batch);
    give_back_freed_heap(rows);
  }
}

void Engine::undo_prepared(PreparedBatch& batch, IndexState* index) {
  // The rows of what is put back, made before the lock (Python code runs).
  std::vector<std::optional<mem::Row>> restored(batch.changes.size());
  for (std::size_t i = 0; i < batch.changes.size(); ++i)
    if (!batch.changes[i].before.is_none()) restored[i] = to_row(batch.changes[i].before);
  std::vector<void*> dropped;
  {
    auto lock = synced();
    for (std::size_t i = batch.changes.size(); i-- > 0;) {
      WrittenChange& change = batch.changes[i];
      const mem::ChunkTable::Entry* stored = table_.find(change.id);
      if (!stored || stored->payload != change.ours.ptr()) continue;  // written again since
      py::str key(change.id);
      if (change.before.is_none()) {
        if (PyDict_DelItem(store_.ptr(), key.ptr()) < 0) throw py::error_already_set();
        if (void* old = table_.erase(change.id)) dropped.push_back(old);
        if (index) {
          Lock ilock(index->mu);
          index->eq.remove(change.id);
        }
      } else {
        if (PyDict_SetItem(store_.ptr(), key.ptr(), change.before.ptr()) < 0) throw py::error_already_set();
        Py_INCREF(change.before.ptr());
        if (void* old = table_.put(std::move(*restored[i]), change.before.ptr())) dropped.push_back(old);
        if (index) {
          Lock ilock(index->mu);
          index->eq.index(change.id, table_.find(change.id)->row);
        }
      }
    }
    // Rows never written whose vectors sit in a slab the table took over as
    // a block: their matrix rows go back to the table.
    for (std::size_t i = batch.written; i < batch.items.size(); ++i) table_.discard(batch.items[i].row);
    mark_synced();
  }
  batch.changes.clear();
  batch.written = 0;
  release(dropped);
}

namespace {
// Whether the list holds exactly the row's values: floats whose float32
// values are the row's, bit for bit. Reads the list and its items and calls
// nothing (so a scan thread may run it while the caller holds the
// interpreter's lock and waits); an item of another type answers false.
bool same_values(PyObject* list, std::span<const float> values) {
  PyObject* const* items = pyrt::compat::list_items(list);
  for (std::size_t j = 0; j < values.size(); ++j) {
    PyObject* x = items[j];
    if (!PyFloat_CheckExact(x)) return false;
    const float f = static_cast<float>(PyFloat_AS_DOUBLE(x));
    if (std::memcmp(&f, &values[j], sizeof f) != 0) return false;
  }
  return true;
}
// The checks of kParallelChecks records or more are split over the scan
// threads. Those made while the records are made take at most kAheadParts
// of the pool's threads, in blocks of kChecksPerBlock chunks, so that the
// update, once its records are made, takes what the threads have not
// reached (a thread woken late on a busy machine holds the update up by one
// block at most).
}  // namespace

namespace {
// A text key of a dict is `name` (an interned text) when it is that object
// or an exact ASCII text with the same characters. Reads only.
bool key_is(PyObject* key, PyObject* name, std::string_view text) {
  if (key == name) return true;
  if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_COMPACT_ASCII(key)) return false;
  return static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) == text.size() &&
         std::memcmp(PyUnicode_DATA(key), text.data(), text.size()) == 0;
}

// The value under the text key `text` of an exact dict, read without any
// call into the interpreter (nullptr: none found).
PyObject* read_member(PyObject* dict, PyObject* name, std::string_view text) {
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v))
    if (key_is(k, name, text)) return v;
  return nullptr;
}
}  // namespace

struct CheckBlocks {
  CheckBlocks(std::size_t chunks, std::function<void(std::size_t, std::size_t)> check)
      : chunks(chunks), count((chunks + kChecksPerBlock - 1) / kChecksPerBlock), check(std::move(check)) {}
  const std::size_t chunks, count;
  const std::function<void(std::size_t, std::size_t)> check;  // checks the chunks [begin, end)
  std::atomic<std::size_t> next{0};                           // the next block to take
  std::mutex mu;
  std::condition_variable finished;
  std::size_t done = 0;  // blocks checked, guarded by mu

  // Checks blocks until none is left to take.
  void take() {
    std::size_t taken = 0;
    for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < count; ++taken) {
      try {
        check(b * kChecksPerBlock, std::min(chunks, (b + 1) * kChecksPerBlock));
      } catch (...) {
        // Checks not made are left unknown: the write makes them itself.
      }
    }
    if (taken == 0) return;
    std::lock_guard<std::mutex> hold(mu);
    done += taken;
    if (done == count) finished.notify_all();
  }
};

void UpdateChecks::join() {
  if (!blocks) return;
  blocks->take();
  std::unique_lock<std::mutex> hold(blocks->mu);
  blocks->finished.wait(hold, [&] { return blocks->done == blocks->count; });
  hold.unlock();
  blocks.reset();
}

std::unique_ptr<UpdateChecks> Engine::start_update_checks(py::handle chunks) {
  PyObject* list = chunks.ptr();
  if (!PyList_CheckExact(list)) return nullptr;
  const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(list));
  if (n < kParallelChecks) return nullptr;
  auto checks = std::make_unique<UpdateChecks>();
  // Taken only when free: waiting would let other threads run Python code.
  checks->lock = std::unique_lock<EngineMutex>(mu_, std::try_to_lock);
  if (!checks->lock.owns_lock()) return nullptr;
  const std::uint64_t version = dict_version(store_.ptr());
  if (!synced_once_ || version == 0 || version != version_) return nullptr;
  checks->dict_version = version;
  checks->table_changes = table_.changes();
  checks->sources.assign(&PyList_GET_ITEM(list, 0), &PyList_GET_ITEM(list, 0) + n);
  checks->positions.assign(n, UpdateChecks::kUnknown);
  checks->vectors.assign(n, nullptr);
  checks->same.assign(n, 0);
  // What the thread needs of the interpreter, read here.
  auto* chunk_type = reinterpret_cast<PyTypeObject*>(vorn::core_lib::chunk_class().ptr());
  PyObject* id_name = pyrt::name<"id">().ptr();
  PyObject* metadata_name = pyrt::name<"metadata">().ptr();
  PyObject* vector_name = pyrt::name<"vector">().ptr();
  // Where a chunk record keeps its field dict (the same place in every
  // record of the class), found from the first one.
  std::optional<std::ptrdiff_t> dict_at;
  for (PyObject* chunk : checks->sources) {
    if (Py_TYPE(chunk) != chunk_type) continue;
    if (PyObject** slot = pyrt::compat::instance_dict_slot(chunk))
      dict_at = reinterpret_cast<char*>(slot) - reinterpret_cast<char*>(chunk);
    break;
  }
  if (!dict_at) return nullptr;
  UpdateChecks* c = checks.get();
  auto check_range = [this, c, chunk_type, offset = *dict_at, id_name, metadata_name, vector_name](std::size_t begin,
                                                                                                   std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      PyObject* chunk = c->sources[i];
      if (Py_TYPE(chunk) != chunk_type) continue;
      // A record whose attributes are not (yet) kept in a dict has none there.
      PyObject* fields = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(chunk) + offset);
      if (!fields || reinterpret_cast<std::uintptr_t>(fields) % alignof(PyObject) != 0 || !PyDict_CheckExact(fields))
        continue;
      PyObject* id = read_member(fields, id_name, "id");
      if (!id || !PyUnicode_CheckExact(id) || !PyUnicode_IS_COMPACT_ASCII(id)) continue;
      const std::optional<std::uint32_t> position = table_.position_of(
          std::string_view(static_cast<const char*>(PyUnicode_DATA(id)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(id))));
      c->positions[i] = position ? static_cast<std::int64_t>(*position) : UpdateChecks::kNotStored;
      if (!position) continue;
      PyObject* metadata = read_member(fields, metadata_name, "metadata");
      if (!metadata || !PyDict_CheckExact(metadata)) continue;
      PyObject* vector = read_member(metadata, vector_name, "vector");
      if (!vector || !PyList_CheckExact(vector)) continue;
      const mem::Row& row = table_.at(*position).row;
      if (row.vector.state != mem::StoredVector::State::Ok) continue;
      const std::span<const float> values = table_.vector_of(row);
      c->vectors[i] = vector;
      c->same[i] = static_cast<std::size_t>(PyList_GET_SIZE(vector)) == values.size() && same_values(vector, values);
    }
  };
  auto blocks = std::make_shared<CheckBlocks>(n, check_range);
  const std::size_t parts = std::min(mem::parts_for(n, kChecksPerPart), kAheadParts);
  // The pool busy (another job, or the last one's threads not all back):
  // the checks are made at the write.
  if (!mem::start_parts(parts, [blocks](std::size_t) { blocks->take(); }, [](std::exception_ptr) {})) return nullptr;
  checks->blocks = std::move(blocks);
  return checks;
}

namespace {
bool still_taken(const UpdatedRecord& item);
void write_taken(UpdatedRecord& item, const UpdatePayload& payload, std::vector<void*>& dropped);
}  // namespace

std::size_t Engine::replace_updated(std::vector<UpdatedRecord>& items, const UpdatePayload& payload,
                                   IndexState* index, UpdateChecks* checks) {
  // The payload's members and content, converted once for every row changed in place.
  std::vector<std::pair<std::string, mem::Datum>> members;
  std::optional<mem::Datum> content;
  std::uint32_t content_length = 0;
  if (payload.in_place) {
    if (!payload.metadata.is_none()) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(payload.metadata.ptr(), &pos, &k, &v)) members.emplace_back(utf8(k), to_datum(v));
    }
    if (!payload.content.is_none()) {
      content = to_datum(payload.content);
      if (content->is_text()) content_length = static_cast<std::uint32_t>(mem::code_point_count(content->text()));
    }
  }
  const std::size_t n = items.size();
  // Checks made ahead stand when they were made on these chunks and nothing
  // changed since (no Python code ran: the dict and the table are as seen).
  bool checked_ahead = false;
  if (checks) {
    checks->join();
    checked_ahead = checks->lock.owns_lock() && dict_version(store_.ptr()) == checks->dict_version &&
                    table_.changes() == checks->table_changes && checks->sources.size() == n;
    for (std::size_t i = 0; checked_ahead && i < n; ++i)
      checked_ahead = items[i].source.ptr() == checks->sources[i] && items[i].id;
    if (!checked_ahead) checks->end();
  }
  std::vector<std::string> ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (checked_ahead && checks->positions[i] != UpdateChecks::kUnknown) continue;  // found ahead
    if (!items[i].id) items[i].id = chunk_id(items[i].record);
    ids[i] = utf8(items[i].id);
  }
  // Rows converted in full, with the record's versions read before each was converted.
  std::vector<std::optional<mem::Row>> rows(n);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stamps(n);
  std::vector<char> convert(n, 0);
  std::vector<std::optional<std::uint32_t>> positions(n);
  std::vector<void*> dropped;
  std::size_t written = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 32) throw py::value_error("The chunk store kept changing while it was being read.");
    // Python code may run while converting: no lock held. Rows found out of
    // step below are converted on the next turn, and the others checked again.
    const bool ahead = attempt == 0 && checked_ahead;  // the engine's lock is then held already
    // The records of the items taken in place that are converted are all
    // made before any conversion runs Python code (they read the chunks as
    // they are now).
    for (std::size_t i = 0; i < n; ++i)
      if (convert[i] && !rows[i]) materialize_record(items[i], payload);
    for (std::size_t i = 0; i < n; ++i) {
      if (!convert[i] || rows[i]) continue;
      const auto versions = record_versions(items[i].record);
      stamps[i] = versions;
      rows[i] = to_row(items[i].record, items[i].id);
    }
    std::unique_ptr<Lock> lock;
    if (!ahead) lock = synced();
    bool ready = true;
    // Each row is checked against its record on the scan threads when they
    // are many: the checks read the table and the records' objects and call
    // nothing, and no Python code runs meanwhile (this thread holds the
    // interpreter and waits).
    std::vector<char> out_of_step(n, 0);
    auto check_range = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        std::optional<bool> same;
        // A position found ahead is taken when it holds the chunk listed (a
        // chunk not found was not stored); any other is looked up again.
        const std::int64_t found = ahead ? checks->positions[i] : UpdateChecks::kUnknown;
        if (found >= 0 && table_.at(static_cast<std::uint32_t>(found)).payload != items[i].source.ptr()) {
          positions[i] = table_.position_of(utf8(items[i].id));
        } else if (found != UpdateChecks::kUnknown) {
          positions[i] = checks->positions[i] == UpdateChecks::kNotStored
                             ? std::nullopt
                             : std::optional<std::uint32_t>(static_cast<std::uint32_t>(checks->positions[i]));
          if (items[i].vector && checks->vectors[i] == items[i].vector) same = checks->same[i] != 0;
        } else {
          positions[i] = table_.position_of(ids[i]);
        }
        if (positions[i] && !rows[i] && !updates_in_place(items[i], *positions[i], same)) out_of_step[i] = 1;
      }
    };
    if (n >= kParallelChecks && !ahead) {
      const std::size_t parts = mem::parts_for(n, kChecksPerPart);
      mem::run_parts(parts, [&](std::size_t part) { check_range(n * part / parts, n * (part + 1) / parts); });
    } else {
      check_range(0, n);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!out_of_step[i]) continue;
      convert[i] = 1;
      ready = false;
    }
    if (!ready) {
      if (ahead) {
        checks->end();  // Python code runs from here on
        for (std::size_t i = 0; i < n; ++i)
          if (ids[i].empty()) ids[i] = utf8(items[i].id);
      }
      continue;
    }
    {
      std::vector<const mem::Row*> converted;
      for (std::size_t i = 0; i < n; ++i)
        if (rows[i] && positions[i]) converted.push_back(&*rows[i]);
      table_.reserve(converted);
    }
    std::vector<std::uint32_t> to_index;
    bool index_reads_payload = false;
    if (index) {
      Lock ilock(index->mu);
      for (const std::string& field : index->eq.fields()) {
        const mem::FieldPath path(field);
        auto sets = [&](std::string_view key) {
          for (const auto& member : members)
            if (member.first == key) return true;
          return false;
        };
        switch (path.kind()) {
          case mem::FieldPath::Kind::Id: break;
          case mem::FieldPath::Kind::Content: index_reads_payload |= content.has_value(); break;
          case mem::FieldPath::Kind::Score: index_reads_payload = true; break;
          case mem::FieldPath::Kind::Nested:
            index_reads_payload |= path.segments().empty() || sets(path.segments()[0]);
            break;
          case mem::FieldPath::Kind::TopLevel: index_reads_payload |= sets(path.text()); break;
        }
      }
    }
    // The items taken in place, checked again with nothing to run from here
    // to their write (other threads may have run while the index's lock was
    // awaited): one something else now holds is given its own record, made
    // from what was read (its source's metadata as read, when that is what it
    // merges into); one whose source's metadata changed since is converted in
    // full on another turn.
    bool taken_in_step = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (!positions[i] || !items[i].reuse || rows[i] || still_taken(items[i])) continue;
      if (items[i].merged || dict_version(items[i].metadata) == items[i].record_versions[1]) {
        CollectorPause pause;  // (no collection, so no Python code, under the lock)
        materialize_record(items[i], payload);
      } else {
        convert[i] = 1;
        taken_in_step = false;
      }
    }
    if (!taken_in_step) {
      if (ahead) {
        checks->end();
        for (std::size_t i = 0; i < n; ++i)
          if (ids[i].empty()) ids[i] = utf8(items[i].id);
      }
      continue;
    }
    std::vector<std::pair<std::string_view, mem::Datum>> set;
    for (std::size_t i = 0; i < n; ++i) {
      if (!positions[i]) {  // removed meanwhile: not written back
        if (rows[i]) table_.discard(*rows[i]);
        continue;
      }
      const std::uint32_t position = *positions[i];
      if (items[i].reuse && !rows[i]) {
        // The stored chunk becomes its updated record: the dict keeps it,
        // the table keeps it and its row is changed in place.
        write_taken(items[i], payload, dropped);
        set.clear();
        for (const auto& [key, value] : members) set.emplace_back(key, value);
        table_.update_at(position, set, content ? &*content : nullptr, content_length, items[i].source.ptr());
        table_.set_stamp(position, dict_version(items[i].fields), dict_version(items[i].metadata));
        if (index_reads_payload) to_index.push_back(position);
        ++written;
        continue;
      }
      PyObject* record = items[i].record.ptr();
      if (PyDict_SetItem(store_.ptr(), items[i].id.ptr(), record) < 0) throw py::error_already_set();
      Py_INCREF(record);
      void* old;
      if (rows[i]) {
        old = table_.put_at(position, std::move(*rows[i]), record);
        table_.set_stamp(position, stamps[i].first, stamps[i].second);
        to_index.push_back(position);
      } else {
        set.clear();
        for (const auto& [key, value] : members) set.emplace_back(key, value);
        old = table_.update_at(position, set, content ? &*content : nullptr, content_length, record);
        table_.set_stamp(position, items[i].record_versions[0], items[i].record_versions[1]);
        if (index_reads_payload) to_index.push_back(position);
      }
      if (old) dropped.push_back(old);
      ++written;
    }
    mark_synced();
    if (index && !to_index.empty()) {
      Lock ilock(index->mu);
      for (std::uint32_t position : to_index) {
        const mem::Row& row = table_.at(position).row;
        index->eq.index(row.id.text(), row);
      }
    }
    if (ahead) checks->end();
    break;
  }
  release(dropped);
  return written;
}

bool Engine::updates_in_place(const UpdatedRecord& item, std::uint32_t position, std::optional<bool> checked) const {
  const mem::ChunkTable::Entry& entry = table_.at(position);
  if (!item.in_place || entry.payload != item.source.ptr()) return false;
  const auto [fields_version, metadata_version] = table_.stamp(position);
  if (fields_version != item.source_versions[0] || metadata_version != item.source_versions[1]) return false;
  // The record's dicts as they were made (then their members, the
  // embedding's list included, are still those seen).
  if (dict_version(item.fields) != item.record_versions[0] || dict_version(item.metadata) != item.record_versions[1])
    return false;
  const mem::Row& row = entry.row;
  if (row.metadata.kind() != mem::Datum::Kind::Map) return false;
  if (!item.vector || !PyList_CheckExact(item.vector)) return row.vector.state == mem::StoredVector::State::None;
  // The embedding's list can change in place: its values are compared with the row's.
  if (row.vector.state != mem::StoredVector::State::Ok) return false;
  if (checked) return *checked;
  const std::span<const float> values = table_.vector_of(row);
  if (static_cast<std::size_t>(PyList_GET_SIZE(item.vector)) != values.size()) return false;
  return same_values(item.vector, values);
}

py::object Engine::first_with_text(const mem::FieldPath& path, std::string_view text, FoundRow* row) {
  thread_local std::string key;  // its room kept from call to call
  key.assign(text);
  std::optional<Lock> held;
  std::unique_ptr<Lock> lock = locked_in_step(held) ? nullptr : synced();
  const std::vector<std::uint32_t>* rows = table_.mutable_column(path).rows_with(key);
  if (!rows || rows->empty()) return py::none();
  // The postings are in no order: the first stored is the lowest position.
  std::uint32_t first = (*rows)[0];
  for (std::uint32_t p : *rows) first = std::min(first, p);
  const mem::ChunkTable::Entry& entry = table_.at(first);
  if (row) {
    row->position = first;
    row->changes = table_.changes();
    row->id = entry.row.id;  // the row's own text, held (no copy of the characters)
  }
  return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(entry.payload));
}

bool Engine::count_found(py::handle chunk, const FoundRow& found, py::handle metadata, py::handle count_key,
                         py::handle time_key, py::handle now, IndexState* index) {
  if (!PyDict_Check(metadata.ptr()) || PyDict_Size(metadata.ptr()) == 0) return false;
  // Python code (the counter's addition) runs with no lock held.
  PyObject* counted = PyDict_GetItemWithError(metadata.ptr(), count_key.ptr());
  if (!counted && PyErr_Occurred()) throw py::error_already_set();
  py::object next = py::reinterpret_steal<py::object>(
      counted ? PyNumber_Add(counted, py::int_(1).ptr()) : PyLong_FromLong(1));
  if (!next) throw py::error_already_set();
  if (PyDict_SetItem(metadata.ptr(), count_key.ptr(), next.ptr()) < 0 ||
      PyDict_SetItem(metadata.ptr(), time_key.ptr(), now.ptr()) < 0)
    throw py::error_already_set();
  // The dict as these two writes left it (0: the interpreter keeps no tag).
  const std::uint64_t written = dict_version(metadata.ptr());
  std::pair<std::string_view, mem::Datum> members[2] = {{pyrt::utf8(count_key), to_datum(next)},
                                                        {pyrt::utf8(time_key), to_datum(now)}};
  std::optional<mem::Row> row;
  std::vector<void*> dropped;
  {
    std::optional<Lock> held;
    std::unique_ptr<Lock> lock = locked_in_step(held) ? nullptr : synced();
    const std::string& id = found.id.text();
    // The row found is still at its position while the table is unchanged.
    const std::optional<std::uint32_t> position =
        table_.changes() == found.changes ? std::optional<std::uint32_t>(found.position) : table_.position_of(id);
    if (!position || table_.at(*position).payload != chunk.ptr()) return false;  // removed or replaced meanwhile: not written
    // As count_in_place: a row made again from the record when another
    // thread changed the two members meanwhile (waiting for the lock lets
    // other threads run).
    bool in_step = written != 0 && dict_version(metadata.ptr()) == written;
    if (!in_step) {
      PyObject* current = PyDict_GetItemWithError(metadata.ptr(), count_key.ptr());
      if (!current && PyErr_Occurred()) throw py::error_already_set();
      PyObject* current_time = PyDict_GetItemWithError(metadata.ptr(), time_key.ptr());
      if (!current_time && PyErr_Occurred()) throw py::error_already_set();
      in_step = current == next.ptr() && current_time == now.ptr();
    }
    const bool set_in_place = in_step && table_.set_metadata_members_at(*position, members);
    if (!set_in_place) {
      row = to_row(chunk);
      std::vector<const mem::Row*> rows{&*row};
      table_.reserve(rows);
      Py_INCREF(chunk.ptr());
      if (void* old = table_.put(std::move(*row), chunk.ptr())) dropped.push_back(old);
    }
    if (index && !index->eq.fields().empty()) {
      Lock ilock(index->mu);
      index->eq.index(id, set_in_place ? table_.at(*position).row : table_.find(id)->row);
    }
  }
  release(dropped);
  return true;
}

bool Engine::count_in_place(py::handle id, py::handle count_key, py::handle time_key, py::handle now,
                            IndexState* index) {
  if (!PyUnicode_Check(id.ptr())) return false;
  const std::string key = utf8(id);
  py::object chunk;
  FoundRow found;
  {
    auto lock = synced();
    const std::optional<std::uint32_t> position = table_.position_of(key);
    if (!position) return false;
    const mem::ChunkTable::Entry& entry = table_.at(*position);
    chunk = py::reinterpret_borrow<py::object>(static_cast<PyObject*>(entry.payload));
    found.position = *position;
    found.changes = table_.changes();
    found.id = entry.row.id;
  }
  // Python code (the counter's addition) runs with no lock held.
  py::object metadata = chunk.attr(pyrt::name<"metadata">());
  if (!PyDict_Check(metadata.ptr()) || PyDict_Size(metadata.ptr()) == 0) return false;
  count_found(chunk, found, metadata, count_key, time_key, now, index);  // false only when replaced meanwhile
  return true;
}

std::size_t Engine::remove(const std::vector<std::string>& ids, IndexState* index) {
  std::vector<void*> dropped;
  std::size_t removed = 0;
  {
    auto lock = synced();
    for (const std::string& id : ids) {
      if (!table_.find(id)) continue;
      py::str key(id);
      if (PyDict_DelItem(store_.ptr(), key.ptr()) < 0) throw py::error_already_set();
      if (void* old = table_.erase(id)) dropped.push_back(old);
      if (index) {
        Lock ilock(index->mu);
        index->eq.remove(id);
      }
      ++removed;
    }
    mark_synced();
  }
  release(dropped);
  return removed;
}

void Engine::clear(IndexState* index) {
  // Everything goes, so nothing is read first: a dict the table could not
  // mirror (a write that failed for memory) is emptied all the same. The
  // copy keeps the chunks alive until the lock is released.
  std::vector<void*> dropped;
  py::object held;
  {
    Lock lock(mu_);
    held = py::reinterpret_steal<py::object>(PyDict_Copy(store_.ptr()));
    if (!held) throw py::error_already_set();
    PyDict_Clear(store_.ptr());
    dropped = table_.clear();
    mark_synced();
    if (index) {
      Lock ilock(index->mu);
      index->eq.clear();
    }
  }
  release(dropped);
}

void Engine::refresh(IndexState* index) {
  auto lock = synced(true);
  if (!index) return;
  index_trusted_ = true;
  Lock ilock(index->mu);
  index->eq.clear();
  for (std::uint32_t p : table_.positions()) index->eq.index(table_.at(p).row.id.text(), table_.at(p).row);
}

// --- holders ---------------------------------------------------------------------------

namespace {
struct EngineHolder {
  std::shared_ptr<Engine> engine;
};
void register_holder() {
  static bool done = false;
  if (done) return;
  done = true;
  py::module_ m = py::module_::import("vorn_datastore.data_store.in_memory.query");
  py::class_<EngineHolder>(m, "_ChunkEngine", "Native mirror of a chunk dictionary.");
}
}  // namespace

py::object prepared_batch() {
  static bool done = false;
  if (!done) {
    done = true;
    py::module_ m = py::module_::import("vorn_datastore.data_store.in_memory.query");
    py::class_<PreparedBatch>(m, "_PreparedChunks", "Chunks converted ahead of a write.");
  }
  return py::cast(PreparedBatch{});
}

PreparedBatch& prepared_of(py::handle holder) { return holder.cast<PreparedBatch&>(); }

py::object engine_holder(std::shared_ptr<Engine> engine) {
  register_holder();
  return py::cast(EngineHolder{std::move(engine)});
}

std::shared_ptr<Engine> engine_of(py::handle owner) {
  py::object store = owner.attr(pyrt::name<"store">());
  py::object holder = py::getattr(owner, pyrt::name<"_engine">(), py::none());
  if (!holder.is_none()) {
    auto& h = holder.cast<EngineHolder&>();
    if (h.engine->store().ptr() == store.ptr()) return h.engine;
  }
  std::shared_ptr<Engine> engine = Engine::of(store);
  py::setattr(owner, "_engine", engine_holder(engine));
  return engine;
}

// --- updated records ---------------------------------------------------------------------

namespace {
bool exact_text_keys(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v))
    if (!PyUnicode_CheckExact(k)) return false;
  return true;
}

// The value under `key` of an exact dict (borrowed), or nullptr.
PyObject* dict_item(PyObject* dict, py::handle key) {
  PyObject* found = PyDict_GetItemWithError(dict, key.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found;
}

// Whether records of the chunk class can be made without validation: no
// hook runs after its construction, and its validated records carry no
// extra or private values (what the direct construction leaves as None).
bool records_built_directly() {
  // Worked out once under the interpreter's lock (no static-initialisation
  // guard: Python code runs while it is worked out).
  static int known = -1;
  if (known < 0) {
    py::handle cls = vorn::core_lib::chunk_class();
    py::object post_init = py::getattr(cls, "__pydantic_post_init__", py::none());
    py::object private_attributes = py::getattr(cls, "__private_attributes__", py::dict());
    py::object config = py::getattr(cls, "model_config", py::dict());
    py::object extra = config.attr("get")("extra");
    known = post_init.is_none() && py::len(private_attributes) == 0 &&
            (extra.is_none() || !py::str(extra).equal(py::str("allow")));
  }
  return known != 0;
}

// How a record of the chunk class is made without the generic protocols:
// allocated by the class's own allocator (what its constructor does before
// setting up the attribute values it then gives up to the field dict set
// below), and its three validation slots written where their member
// descriptors keep them. Worked out once; `direct` false when the class
// has a constructor or slots of its own kinds (then made the generic way).
struct RecordLayout {
  bool direct = false;
  Py_ssize_t fields_set_at = 0, extra_at = 0, private_at = 0;
};

const RecordLayout& record_layout() {
  static RecordLayout layout;
  static bool known = false;  // under the interpreter's lock (no Python code runs while it is worked out)
  if (known) return layout;
  known = true;
  auto* type = reinterpret_cast<PyTypeObject*>(vorn::core_lib::chunk_class().ptr());
  if (type->tp_new != PyBaseObject_Type.tp_new || !type->tp_alloc) return layout;
  auto slot_of = [type](PyObject* name) -> std::optional<Py_ssize_t> {
    PyObject* descr = pyrt::compat::type_lookup(type, name);
    if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) return std::nullopt;
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (member->type != T_OBJECT_EX || (member->flags & READONLY)) return std::nullopt;
    return member->offset;
  };
  const auto fields_set = slot_of(pyrt::name<"__pydantic_fields_set__">().ptr());
  const auto extra = slot_of(pyrt::name<"__pydantic_extra__">().ptr());
  const auto private_values = slot_of(pyrt::name<"__pydantic_private__">().ptr());
  if (!fields_set || !extra || !private_values) return layout;
  layout.fields_set_at = *fields_set;
  layout.extra_at = *extra;
  layout.private_at = *private_values;
  layout.direct = true;
  return layout;
}

void put_slot(PyObject* record, Py_ssize_t at, PyObject* value) {
  PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + at);
  Py_INCREF(value);
  Py_XSETREF(*slot, value);
}

// The set of given field names of every directly made record (a copy of
// one made once: same members, same table).
PyObject* given_fields_template() {
  static PyObject* given = [] {
    PyObject* set = PySet_New(nullptr);
    if (!set || PySet_Add(set, pyrt::name<"id">().ptr()) < 0 || PySet_Add(set, pyrt::name<"content">().ptr()) < 0 ||
        PySet_Add(set, pyrt::name<"metadata">().ptr()) < 0)
      throw py::error_already_set();
    return set;
  }();
  return given;
}

// A record of the chunk class with `fields` as its field dict and `given`
// as its set of given fields, its extra and private values None (what
// validation or the model base's copy leaves there).
py::object chunk_record_with(py::handle fields, py::handle given) {
  auto* type = reinterpret_cast<PyTypeObject*>(vorn::core_lib::chunk_class().ptr());
  const RecordLayout& layout = record_layout();
  static PyObject* no_args = PyTuple_New(0);
  py::object record = py::reinterpret_steal<py::object>(layout.direct ? type->tp_alloc(type, 0)
                                                                       : type->tp_new(type, no_args, nullptr));
  if (!record) throw py::error_already_set();
  if (PyObject_GenericSetAttr(record.ptr(), pyrt::name<"__dict__">().ptr(), fields.ptr()) < 0)
    throw py::error_already_set();
  if (layout.direct) {
    put_slot(record.ptr(), layout.fields_set_at, given.ptr());
    put_slot(record.ptr(), layout.extra_at, Py_None);
    put_slot(record.ptr(), layout.private_at, Py_None);
  } else if (PyObject_GenericSetAttr(record.ptr(), pyrt::name<"__pydantic_fields_set__">().ptr(), given.ptr()) < 0 ||
             PyObject_GenericSetAttr(record.ptr(), pyrt::name<"__pydantic_extra__">().ptr(), Py_None) < 0 ||
             PyObject_GenericSetAttr(record.ptr(), pyrt::name<"__pydantic_private__">().ptr(), Py_None) < 0) {
    throw py::error_already_set();
  }
  return record;
}

// A record of the chunk class with these fields, as validation makes it from
// plain values (given: id, content and metadata; score left None).
py::object new_chunk_record(PyObject* id, PyObject* content, PyObject* metadata) {
  py::dict fields;
  fields[pyrt::name<"id">()] = py::handle(id);
  fields[pyrt::name<"content">()] = py::handle(content);
  fields[pyrt::name<"metadata">()] = py::handle(metadata);
  fields[pyrt::name<"score">()] = py::none();
  py::object given = py::reinterpret_steal<py::object>(PySet_New(given_fields_template()));
  if (!given) throw py::error_already_set();
  // A set of texts takes part in no cycle: the collector need not follow it
  // (as it leaves alone the dicts and tuples of atoms it finds).
  PyObject_GC_UnTrack(given.ptr());
  return chunk_record_with(fields, given);
}
}  // namespace

namespace {
// Cache hints for the records of an update, a group at a time: each pass
// asks for the next level of every record of the group (the record, its
// field dict, that dict's table, the metadata dict, its table, the values),
// so that the misses of a group overlap instead of following one another.
// Reads only what the passes before brought in; calls no Python code.

void hint_lines(const void* p, int lines) {
  for (int j = 0; j < lines; ++j) __builtin_prefetch(static_cast<const char*>(p) + 64 * j);
}

// The field dict of an exact chunk record (borrowed), or nullptr.
PyObject* record_fields(PyObject* chunk) {
  if (!exact_chunk(chunk)) return nullptr;
  PyObject** slot = pyrt::compat::instance_dict_slot(chunk);
  if (!slot || !*slot || !PyDict_CheckExact(*slot)) return nullptr;
  return *slot;
}

void hint_dict_table(PyObject* dict, int lines) {
  const void* keys = nullptr;
  const void* values = nullptr;
  pyrt::compat::dict_tables(dict, &keys, &values);
  hint_lines(keys, lines);
  if (values) hint_lines(values, 1);
}

void hint_group(PyObject* const* items, std::size_t n) {
  PyObject* fields[kHintGroup];
  PyObject* metadata[kHintGroup];
  for (std::size_t i = 0; i < n; ++i) hint_lines(items[i], 2);
  for (std::size_t i = 0; i < n; ++i) {
    fields[i] = record_fields(items[i]);
    if (fields[i]) __builtin_prefetch(fields[i]);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (fields[i]) hint_dict_table(fields[i], 3);
  for (std::size_t i = 0; i < n; ++i) {
    metadata[i] = nullptr;
    if (!fields[i]) continue;
    PyObject* m = PyDict_GetItem(fields[i], pyrt::name<"metadata">().ptr());
    if (m && PyDict_CheckExact(m)) __builtin_prefetch(metadata[i] = m);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (metadata[i]) hint_dict_table(metadata[i], 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (!metadata[i]) continue;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(metadata[i], &pos, &k, &v)) __builtin_prefetch(v);
  }
}
}  // namespace

void prefetch_records(PyObject* const* items, std::size_t n) {
  for (std::size_t start = 0; start < n; start += kHintGroup)
    hint_group(items + start, std::min(kHintGroup, n - start));
}

void release_list(py::handle list) {
  PyObject* l = list.ptr();
  if (!PyList_CheckExact(l)) return;
  // The items go last to first, as the list's own clearing lets them go,
  // each group's memory asked for before the group is let go.
  for (Py_ssize_t end = PyList_GET_SIZE(l); end > 0;) {
    // Code run by a deallocation may change the list: re-read its size.
    end = std::min(end, PyList_GET_SIZE(l));
    const Py_ssize_t start = std::max<Py_ssize_t>(0, end - static_cast<Py_ssize_t>(kHintGroup));
    PyObject** items = pyrt::compat::list_items(l);
    // (Items the list lets go of last are freed: only their groups are asked for.)
    bool frees = false;
    for (Py_ssize_t i = start; i < end && !frees; ++i) frees = Py_REFCNT(items[i]) == 1;
    if (frees) hint_group(items + start, static_cast<std::size_t>(end - start));
    for (Py_ssize_t i = end - 1; i >= start && i < PyList_GET_SIZE(l); --i) {
      items = pyrt::compat::list_items(l);
      PyObject* item = items[i];
      items[i] = Py_None;
      Py_INCREF(Py_None);
      Py_DECREF(item);
    }
    end = start;
  }
  if (PyList_SetSlice(l, 0, PyList_GET_SIZE(l), nullptr) < 0) throw py::error_already_set();
}

UpdatePayload read_update_payload(py::handle update_values) {
  UpdatePayload out;
  out.content = py::none();
  out.metadata = py::none();
  PyObject* values = update_values.ptr();
  if (!PyDict_CheckExact(values) || !records_built_directly()) return out;
  if (PyObject* content = dict_item(values, pyrt::name<"content">())) {
    if (content != Py_None && !PyUnicode_CheckExact(content)) return out;
    out.content = py::reinterpret_borrow<py::object>(content);
  }
  if (PyObject* metadata = dict_item(values, pyrt::name<"metadata">())) {
    if (metadata != Py_None) {
      if (!PyDict_CheckExact(metadata) || !exact_text_keys(metadata)) return out;
      out.metadata = py::reinterpret_borrow<py::object>(metadata);
    }
  }
  out.plain = true;
  out.in_place = out.metadata.is_none() || !dict_item(out.metadata.ptr(), pyrt::name<"vector">());
  return out;
}

namespace {
// A record updated_record() made, with what was read on the way: the
// objects it holds (borrowed from it) and the chunk's own dicts with their
// versions as they were before it was made (zeros unless both are exact
// dicts with versions).
struct MadeRecord {
  py::object record;
  PyObject* id = nullptr;
  PyObject* fields = nullptr;    // the record's field dict
  PyObject* metadata = nullptr;  // the record's metadata dict
  PyObject* source_fields = nullptr;
  PyObject* source_metadata = nullptr;
  std::pair<std::uint64_t, std::uint64_t> source_versions{0, 0};
};

MadeRecord make_updated_record(py::handle chunk, const UpdatePayload& payload) {
  MadeRecord out;
  if (!payload.plain || !exact_chunk(chunk.ptr())) return out;
  PyObject** slot = pyrt::compat::instance_dict_slot(chunk.ptr());
  if (!slot || !*slot || !PyDict_CheckExact(*slot)) return out;
  PyObject* fields = *slot;
  PyObject* id = dict_item(fields, pyrt::name<"id">());
  PyObject* own_content = dict_item(fields, pyrt::name<"content">());
  PyObject* own_metadata = dict_item(fields, pyrt::name<"metadata">());
  if (!id || !own_content || !own_metadata || !PyUnicode_CheckExact(id)) return out;
  PyObject* content = payload.content.is_none() ? own_content : payload.content.ptr();
  if (content != Py_None && !PyUnicode_CheckExact(content)) return out;
  if (PyDict_CheckExact(own_metadata)) {
    const std::uint64_t a = dict_version(fields), b = dict_version(own_metadata);
    if (a != 0 && b != 0) out.source_versions = {a, b};
    out.source_fields = fields;
    out.source_metadata = own_metadata;
  }
  py::object metadata;
  if (own_metadata == Py_None || (PyDict_CheckExact(own_metadata) && PyDict_GET_SIZE(own_metadata) == 0)) {
    metadata = py::dict();
  } else if (PyDict_CheckExact(own_metadata) && exact_text_keys(own_metadata)) {
    metadata = py::reinterpret_steal<py::object>(PyDict_Copy(own_metadata));
    if (!metadata) throw py::error_already_set();
  } else {
    return out;
  }
  if (!payload.metadata.is_none() && PyDict_GET_SIZE(payload.metadata.ptr()) > 0 &&
      PyDict_Update(metadata.ptr(), payload.metadata.ptr()) < 0)
    throw py::error_already_set();
  out.record = new_chunk_record(id, content, metadata.ptr());
  out.id = id;
  out.fields = *pyrt::compat::instance_dict_slot(out.record.ptr());
  out.metadata = metadata.ptr();  // held by the record's field dict
  return out;
}
}  // namespace

py::object updated_record(py::handle chunk, const UpdatePayload& payload) {
  return make_updated_record(chunk, payload).record;
}

py::object direct_record(py::handle id, py::handle content, py::handle metadata) {
  if (!PyUnicode_CheckExact(id.ptr()) || (!content.is_none() && !PyUnicode_CheckExact(content.ptr())) ||
      !PyDict_CheckExact(metadata.ptr()) || !exact_text_keys(metadata.ptr()) || !records_built_directly())
    return py::object();
  return new_chunk_record(id.ptr(), content.ptr(), metadata.ptr());
}

std::pair<std::uint64_t, std::uint64_t> record_versions(py::handle chunk) {
  if (!exact_chunk(chunk.ptr())) return {0, 0};
  PyObject** slot = pyrt::compat::instance_dict_slot(chunk.ptr());
  if (!slot || !*slot || !PyDict_CheckExact(*slot)) return {0, 0};
  PyObject* metadata = dict_item(*slot, pyrt::name<"metadata">());
  if (!metadata || !PyDict_CheckExact(metadata)) return {0, 0};
  const std::uint64_t a = dict_version(*slot), b = dict_version(metadata);
  if (a == 0 || b == 0) return {0, 0};
  return {a, b};
}

namespace {
// A value no change in place can reach (what a row keeps of it stays true).
bool immutable_value(PyObject* v) {
  return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
         PyBytes_CheckExact(v);
}
}  // namespace

namespace {
PyObject*& record_slot(PyObject* record, Py_ssize_t at) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + at);
}

// Two texts of a set's table are the same text (or the same object).
bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b) ||
      PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b))
    return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(a)) * PyUnicode_KIND(a)) == 0;
}

// Whether a record's set of given fields is one a new record could have:
// an exact set held by the record alone, its table that of the copies of
// given_fields_template() slot for slot (so it iterates, and grows, as a
// new record's does). Reads only.
bool reads_as_given(PyObject* set) {
  if (!set || Py_TYPE(set) != &PySet_Type || Py_REFCNT(set) != 1) return false;
  auto* a = reinterpret_cast<PySetObject*>(set);
  auto* b = reinterpret_cast<PySetObject*>(given_fields_template());
  if (a->mask != b->mask || a->used != b->used || a->fill != b->fill || a->fill != a->used) return false;
  for (Py_ssize_t j = 0; j <= a->mask; ++j) {
    PyObject* x = a->table[j].key;
    PyObject* y = b->table[j].key;
    if (!x || !y) {
      if (x != y) return false;
      continue;
    }
    if (a->table[j].hash != b->table[j].hash || !same_text(x, y)) return false;
  }
  return true;
}

// Whether the exact chunk record `chunk`, whose field dict is `fields`, can
// become its own updated record with no one able to tell it from a new one:
// held by exactly `holds` references (those its caller knows of), no weak
// reference to it, its field dict held by it alone and holding just a new
// record's fields in a new record's order, its extra and private values None.
// Reads only.
bool may_take_in_place(PyObject* chunk, PyObject* fields, std::size_t holds) {
  if (holds == 0 || static_cast<std::size_t>(Py_REFCNT(chunk)) != holds) return false;
  const RecordLayout& layout = record_layout();
  if (!layout.direct) return false;
  const Py_ssize_t weak_at = Py_TYPE(chunk)->tp_weaklistoffset;
  if (weak_at < 0 || (weak_at > 0 && record_slot(chunk, weak_at))) return false;
  if (Py_REFCNT(fields) != 1 || PyDict_GET_SIZE(fields) != 4) return false;
  const std::pair<PyObject*, std::string_view> order[4] = {{pyrt::name<"id">().ptr(), "id"},
                                                           {pyrt::name<"content">().ptr(), "content"},
                                                           {pyrt::name<"metadata">().ptr(), "metadata"},
                                                           {pyrt::name<"score">().ptr(), "score"}};
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  for (const auto& [name, text] : order)
    if (!PyDict_Next(fields, &pos, &k, &v) || !key_is(k, name, text)) return false;
  return record_slot(chunk, layout.extra_at) == Py_None && record_slot(chunk, layout.private_at) == Py_None;
}

// The in-place form of updated_record_of (see UpdatedRecord::reuse): false,
// `out` left as it was, when the chunk or the payload does not allow it.
bool take_in_place(UpdatedRecord& out, PyObject* chunk, const UpdatePayload& payload, std::size_t holds) {
  if (!payload.plain || !payload.in_place || !exact_chunk(chunk)) return false;
  PyObject** slot = pyrt::compat::instance_dict_slot(chunk);
  if (!slot || !*slot || !PyDict_CheckExact(*slot)) return false;
  PyObject* fields = *slot;
  if (!may_take_in_place(chunk, fields, holds)) return false;
  PyObject* id = dict_item(fields, pyrt::name<"id">());
  PyObject* own_content = dict_item(fields, pyrt::name<"content">());
  PyObject* own_metadata = dict_item(fields, pyrt::name<"metadata">());
  if (!id || !own_content || !own_metadata || !PyUnicode_CheckExact(id) || !PyDict_CheckExact(own_metadata) ||
      !exact_text_keys(own_metadata))
    return false;
  PyObject* content = payload.content.is_none() ? own_content : payload.content.ptr();
  if (content != Py_None && !PyUnicode_CheckExact(content)) return false;
  const std::uint64_t fields_version = dict_version(fields), metadata_version = dict_version(own_metadata);
  if (fields_version == 0 || metadata_version == 0) return false;
  // The source's metadata dict takes the payload's values itself when no one
  // else holds it and they replace values it has (so that writing them
  // allocates nothing): the same members in the same order as a merged copy.
  bool replaces_only = Py_REFCNT(own_metadata) == 1;
  if (replaces_only && !payload.metadata.is_none()) {
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (replaces_only && PyDict_Next(payload.metadata.ptr(), &at, &key, &value))
      replaces_only = dict_item(own_metadata, key) != nullptr;
  }
  // Else the merged metadata, as updated_record() merges it.
  py::object merged;
  if (!replaces_only) {
    merged = py::reinterpret_steal<py::object>(PyDict_Copy(own_metadata));
    if (!merged) throw py::error_already_set();
    if (!payload.metadata.is_none() && PyDict_GET_SIZE(payload.metadata.ptr()) > 0 &&
        PyDict_Update(merged.ptr(), payload.metadata.ptr()) < 0)
      throw py::error_already_set();
  }
  PyObject* metadata = merged ? merged.ptr() : own_metadata;
  PyObject* vector = nullptr;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(metadata, &pos, &k, &v)) {
    if (immutable_value(v)) continue;
    if (!payload.metadata.is_none() && dict_item(payload.metadata.ptr(), k)) continue;  // the payload's own
    if (PyList_CheckExact(v) &&
        (k == pyrt::name<"vector">().ptr() || PyUnicode_CompareWithASCIIString(k, "vector") == 0)) {
      vector = v;
      continue;
    }
    return false;
  }
  const std::uint64_t merged_version = dict_version(metadata);
  if (merged_version == 0) return false;
  if (!reads_as_given(record_slot(chunk, record_layout().fields_set_at))) {
    out.given = py::reinterpret_steal<py::object>(PySet_New(given_fields_template()));
    if (!out.given) throw py::error_already_set();
    PyObject_GC_UnTrack(out.given.ptr());  // (as a new record's: see new_chunk_record)
  }
  out.id = py::reinterpret_borrow<py::object>(id);
  out.content = py::reinterpret_borrow<py::object>(content);
  out.fields = fields;
  out.metadata = metadata;
  out.merged = std::move(merged);
  out.vector = vector;
  out.source_versions[0] = out.record_versions[0] = fields_version;
  out.source_versions[1] = metadata_version;
  out.record_versions[1] = merged_version;
  out.holds = holds;
  out.in_place = true;
  out.reuse = true;
  return true;
}

// Whether an item taken in place may still be written so: nothing has taken
// a reference to its source or changed it since. Reads only.
bool still_taken(const UpdatedRecord& item) {
  PyObject* chunk = item.source.ptr();
  if (!may_take_in_place(chunk, item.fields, item.holds) || dict_version(item.fields) != item.record_versions[0])
    return false;
  if (!item.merged && (Py_REFCNT(item.metadata) != 1 || dict_version(item.metadata) != item.record_versions[1]))
    return false;
  return item.given || reads_as_given(record_slot(chunk, record_layout().fields_set_at));
}

// Makes the source of an item taken in place its updated record: its
// content, merged metadata and no score set in its field dict (values
// replaced, so their order stays a new record's) and, when it must, a new
// set of given fields. What it let go of is kept in `dropped`, to be let go
// once the locks are released. Replaces existing members only: allocates
// nothing and runs no Python code.
void write_taken(UpdatedRecord& item, const UpdatePayload& payload, std::vector<void*>& dropped) {
  auto replace = [&](PyObject* dict, PyObject* name, PyObject* value) {
    PyObject* old = PyDict_GetItem(dict, name);
    if (old == value) return;
    if (old) {
      Py_INCREF(old);
      dropped.push_back(old);
    }
    if (PyDict_SetItem(dict, name, value) < 0) throw py::error_already_set();
  };
  if (!item.merged && !payload.metadata.is_none()) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(payload.metadata.ptr(), &pos, &k, &v)) replace(item.metadata, k, v);
  }
  PyObject* fields = item.fields;
  replace(fields, pyrt::name<"content">().ptr(), item.content.ptr());
  if (item.merged) replace(fields, pyrt::name<"metadata">().ptr(), item.merged.ptr());
  replace(fields, pyrt::name<"score">().ptr(), Py_None);
  if (item.given) {
    PyObject*& slot = record_slot(item.source.ptr(), record_layout().fields_set_at);
    if (slot) dropped.push_back(slot);
    slot = item.given.release().ptr();
  }
}
}  // namespace

void materialize_record(UpdatedRecord& item, const UpdatePayload& payload) {
  if (!item.reuse) return;
  if (!item.merged) {
    item.merged = py::reinterpret_steal<py::object>(PyDict_Copy(item.metadata));
    if (!item.merged) throw py::error_already_set();
    if (!payload.metadata.is_none() && PyDict_GET_SIZE(payload.metadata.ptr()) > 0 &&
        PyDict_Update(item.merged.ptr(), payload.metadata.ptr()) < 0)
      throw py::error_already_set();
    item.metadata = item.merged.ptr();
    item.record_versions[1] = dict_version(item.metadata);
  }
  item.record = new_chunk_record(item.id.ptr(), item.content.ptr(), item.merged.ptr());
  item.fields = *pyrt::compat::instance_dict_slot(item.record.ptr());
  item.record_versions[0] = dict_version(item.fields);
  item.reuse = false;
  item.given = py::object();
}

UpdatedRecord updated_record_of(py::handle chunk, const UpdatePayload& payload, std::size_t holds) {
  UpdatedRecord out;
  out.source = py::reinterpret_borrow<py::object>(chunk);
  if (holds > 0 && take_in_place(out, chunk.ptr(), payload, holds)) return out;
  MadeRecord made = make_updated_record(chunk, payload);
  if (!made.record) return out;
  out.record = std::move(made.record);
  out.id = py::reinterpret_borrow<py::object>(made.id);
  const auto before = made.source_versions;
  if (!payload.in_place || before.first == 0) return out;
  // The chunk's dicts as they were before the record was made.
  if (dict_version(made.source_fields) != before.first || dict_version(made.source_metadata) != before.second)
    return out;
  PyObject* vector = nullptr;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(made.metadata, &pos, &k, &v)) {
    if (immutable_value(v)) continue;
    if (!payload.metadata.is_none() && dict_item(payload.metadata.ptr(), k)) continue;  // the payload's own
    if (PyList_CheckExact(v) &&
        (k == pyrt::name<"vector">().ptr() || PyUnicode_CompareWithASCIIString(k, "vector") == 0)) {
      vector = v;  // (any other value under "vector" counts as none)
      continue;
    }
    return out;
  }
  const std::uint64_t fields_version = dict_version(made.fields), metadata_version = dict_version(made.metadata);
  if (fields_version == 0 || metadata_version == 0) return out;
  out.fields = made.fields;
  out.metadata = made.metadata;
  out.vector = vector;
  out.source_versions[0] = before.first;
  out.source_versions[1] = before.second;
  out.record_versions[0] = fields_version;
  out.record_versions[1] = metadata_version;
  out.in_place = true;
  return out;
}

std::size_t delete_by_filters(py::handle store, py::handle filters, py::handle index) {
  if (filters.is_none()) return 0;
  std::shared_ptr<Engine> engine = Engine::of(store);
  std::shared_ptr<IndexState> state = index_state(index);
  Query query = make_query(filters, py::none());
  std::vector<std::string> ids = engine->list_ids(query, state.get());
  return engine->remove(ids, state.get());
}

}  // namespace vorn::datastore::in_memory
