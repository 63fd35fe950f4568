// What the in-memory engine's files (engine.cpp, conversion.cpp, writes.cpp,
// updates.cpp, searches.cpp) share and no other file uses: the tuned
// constants they read, and the helpers more than one of them calls, those
// called per item inline here. Included by those files alone.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/in_memory/tuning.hpp"
#include "vorn_core/schema/chunk.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/py_values.hpp"

namespace vorn::datastore::in_memory {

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

// The last part of an object's type name (for messages).
std::string short_type_name(PyObject* o);

// The first `size` items of a list as float32 into `values`, their squared
// norm into `norm` (reads only: a pool thread may run it); false when an
// item is not an exact float.
bool exact_floats(PyObject* list, Py_ssize_t size, float* values, double& norm);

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
inline float float_norm(const float* values, std::size_t n) {
  double norm = 0;
  for (std::size_t i = 0; i < n; ++i) norm += static_cast<double>(values[i]) * values[i];
  return static_cast<float>(std::sqrt(norm));
}

// Whether the chunk class lets its records' fields be read straight from
// their attribute dict (see chunk_field_in_place).
bool fields_read_directly(PyTypeObject* type);

// Whether `chunk` is a record of exactly the chunk class.
inline bool exact_chunk(PyObject* chunk) {
  return Py_TYPE(chunk) == reinterpret_cast<PyTypeObject*>(vorn::core_lib::chunk_class().ptr());
}

// A text stored as its own characters: an exact str held compactly as ASCII.
inline bool plain_text(PyObject* o) {
  return Py_TYPE(o) == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(o);
}

// A plain text (see plain_text) as a stored text.
mem::Datum plain_text_datum(PyObject* o);

// A plain metadata value as to_datum converts it; false when it is not one.
bool plain_value(PyObject* o, mem::Datum& out);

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
                    PyObject* vector_key = nullptr);

// The rows of a write's chunks, converted ahead of it (their plain values and
// vector lists on the scan pool where no Python code can run meanwhile); a
// write in slices keeps in `slot` the slab its next slice's vectors go on filling.
// With `writes`, each chunk's vector is written under its metadata
// "vector" before it is read: while the rows are read in place, as each one
// is; from the first other row on, for all the rest at once, before it.
std::vector<Prepared> prepare(py::handle chunks, std::shared_ptr<mem::VectorSlab>* slot = nullptr,
                              const VectorWrites* writes = nullptr);

// Whether records of the chunk class can be made without validation: no
// hook runs after its construction, and its validated records carry no
// extra or private values (what the direct construction leaves as None).
bool records_built_directly();

// A record of the chunk class with `fields` as its field dict and `given`
// as its set of given fields, its extra and private values None (what
// validation or the model base's copy leaves there).
py::object chunk_record_with(py::handle fields, py::handle given);

}  // namespace vorn::datastore::in_memory
