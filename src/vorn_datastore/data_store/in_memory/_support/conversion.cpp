// Python values into the engine's native form (engine.hpp): stored values,
// embeddings (lists and buffers), rows, and the rows of a write, their plain
// values and vector lists converted on the scan pool (prepare).
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine_parts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "pyrt/compat.hpp"
#include "pyrt/records.hpp"
#include "pyrt/recursion.hpp"
#include "core/in_memory/parallel.hpp"

namespace vorn::datastore::in_memory {

std::string short_type_name(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

namespace {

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
}  // namespace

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

namespace {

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
}  // namespace

bool fields_read_directly(PyTypeObject* type) { return chunk_reads.allowed(type, chunk_fields()); }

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

namespace {

// --- a write's rows --------------------------------------------------------------------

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
}  // namespace

mem::Datum plain_text_datum(PyObject* o) {
  return mem::Datum::text(std::string(static_cast<const char*>(PyUnicode_DATA(o)),
                                      static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))));
}

namespace {

bool is_vector_key(PyObject* key) {
  return PyUnicode_GET_LENGTH(key) == 6 && std::memcmp(PyUnicode_DATA(key), "vector", 6) == 0;
}
}  // namespace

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

namespace {

bool plain_scalar(PyObject* o) {
  if (o == Py_None || o == Py_True || o == Py_False || Py_TYPE(o) == &PyFloat_Type || plain_text(o)) return true;
  if (Py_TYPE(o) != &PyLong_Type) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(o, &overflow);
  return !overflow;
}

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
}  // namespace

bool plain_metadata(PyObject* dict, PyObject* vector, PlainMaps& maps, mem::Datum& out,
                    PyObject* vector_key) {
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

namespace {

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
}  // namespace

std::vector<Prepared> prepare(py::handle chunks, std::shared_ptr<mem::VectorSlab>* slot,
                              const VectorWrites* writes) {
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

}  // namespace vorn::datastore::in_memory
