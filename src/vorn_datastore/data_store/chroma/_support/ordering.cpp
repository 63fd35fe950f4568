/*
 * Sorts and pages a list of chunks in memory. apply_options resolves each order entry to a Spec,
 * builds one column of Keys per Spec before sorting, sorts a vector of positions over those
 * columns, and then cuts the list by offset and limit. A Key takes its value from
 * sort_field_value, which hands metadata paths to nested_value, and its ranks from null_bucket and
 * type_bucket. The comparers look at the ranks first, so equal_values and less_values meet two
 * values of the same kind. Python errors raised while comparing leave the sort as C++ exceptions.
 */
#include "vorn_datastore/data_store/chroma/_support/ordering.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "pyrt/stdlib.hpp"

namespace vorn::datastore::chroma {
namespace {

using pyrt::stdlib::abc_Mapping;

bool is_mapping(py::handle obj) { return PyDict_Check(obj.ptr()) || pyrt::isinstance(obj, abc_Mapping()); }

// mapping[key] when the mapping holds the key; nothing otherwise.
py::object lookup(py::handle mapping, py::handle key) {
  // The dict call returns a borrowed reference and null for both a missing key and a failure, so
  // PyErr_Occurred has to tell the two apart. A null py::object means "absent", which differs from
  // a stored None.
  if (PyDict_Check(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    return py::reinterpret_borrow<py::object>(found);
  }
  // Membership is tested first, so a missing key gives the null object and not a KeyError.
  if (!pyrt::contains(mapping, key)) return py::object();
  return py::reinterpret_borrow<py::object>(mapping)[key];
}

// A present value has null_bucket 0, between kLower (-1) and kHigher (1), so a null sorts below or
// above every value. For a null, type stays 0, and nulls of one entry therefore tie with each
// other.
struct Key {
  int null_bucket = 0;
  int type = 0;
  py::object value;  // None for a null
};

struct Spec {
  py::object field;
  bool descending = false;
  int nulls = kHigher;
};

bool equal_values(const Key& a, const Key& b) {
  PyObject* x = a.value.ptr();
  PyObject* y = b.value.ptr();
  // Identical objects count as equal before any comparison runs, as in Python's tuple comparison;
  // one NaN object shared by two chunks ties with itself.
  if (x == y) return true;
  switch (a.type) {
    case kBoolean: return x == y;
    case kString: return PyUnicode_Compare(x, y) == 0;
    case kNumber:
      // Two exact floats are compared without calling into Python. An int against a float, or a
      // float subclass, falls through to Python's own comparison.
      if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) return PyFloat_AS_DOUBLE(x) == PyFloat_AS_DOUBLE(y);
      [[fallthrough]];
    default: {
      const int r = PyObject_RichCompareBool(x, y, Py_EQ);
      if (r < 0) throw py::error_already_set();
      return r != 0;
    }
  }
}

bool less_values(const Key& a, const Key& b) {
  PyObject* x = a.value.ptr();
  PyObject* y = b.value.ptr();
  switch (a.type) {
    case kBoolean: return x == Py_False && y == Py_True;
    case kString: {
      const int r = PyUnicode_Compare(x, y);
      // PyUnicode_Compare returns -1 both for "less" and for an error, so the error state must be
      // checked before the sign is used.
      if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
      return r < 0;
    }
    case kNumber:
      if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) return PyFloat_AS_DOUBLE(x) < PyFloat_AS_DOUBLE(y);
      [[fallthrough]];
    default: {
      const int r = PyObject_RichCompareBool(x, y, Py_LT);
      if (r < 0) throw py::error_already_set();
      return r != 0;
    }
  }
}

// The key triples compared as tuples are: the first position that differs
// decides, by "<".
bool equal_keys(const Key& a, const Key& b) {
  if (a.null_bucket != b.null_bucket || a.type != b.type) return false;
  if (a.null_bucket != 0) return true;  // two nulls
  return equal_values(a, b);
}

bool less_keys(const Key& a, const Key& b) {
  if (a.null_bucket != b.null_bucket) return a.null_bucket < b.null_bucket;
  if (a.type != b.type) return a.type < b.type;
  // Two nulls in the same bucket: neither is less. Without this line their None values would reach
  // less_values, where "<" on None raises TypeError.
  if (a.null_bucket != 0) return false;
  return less_values(a, b);
}

// A field that is missing and a field that holds None both arrive here as None, so both become
// nulls placed by the entry's setting.
Key key_of(py::handle chunk, const Spec& spec) {
  Key key;
  key.value = sort_field_value(chunk, spec.field);
  if (key.value.is_none()) {
    key.null_bucket = spec.nulls;
  } else {
    key.type = type_bucket(key.value);
  }
  return key;
}

Spec spec_of(py::handle spec) {
  Spec out;
  out.field = spec.attr("field");
  out.descending = pyrt::equals_ascii(spec.attr("direction"), "desc");
  out.nulls = null_bucket(spec);
  return out;
}

}  // namespace

// Walks one segment at a time: "a.b" reads "a", then "b" inside it. A key that itself contains a
// dot cannot be reached, and a missing key or a non-mapping on the way ends the walk with None.
py::object nested_value(py::handle obj, py::handle key_path) {
  py::object current = py::reinterpret_borrow<py::object>(obj);
  py::list segments = py::reinterpret_borrow<py::object>(key_path).attr("split")(".");
  for (py::handle segment : segments) {
    if (!is_mapping(current)) return py::none();
    py::object next = lookup(current, segment);
    if (!next) return py::none();
    current = next;
  }
  return current;
}

py::object sort_field_value(py::handle chunk, py::handle field) {
  if (pyrt::equals_ascii(field, "id")) return chunk.attr(pyrt::name<"id">());
  if (pyrt::equals_ascii(field, "content")) return chunk.attr(pyrt::name<"content">());
  if (pyrt::equals_ascii(field, "score")) {
    py::object score = chunk.attr(pyrt::name<"score">());
    // An unscored chunk gets the number 0 and so a kNumber key, not a null one; the entry's nulls
    // setting has no effect on scores.
    if (score.is_none() || !pyrt::truth(score)) return py::int_(0);
    return score;
  }
  if (!PyUnicode_Check(field.ptr())) return py::none();
  // The length check lets "metadata." itself through, which leaves an empty path; the test on the
  // path below turns that into None. "metadata.a.b" gives the path "a.b".
  constexpr Py_ssize_t kPrefix = 9;  // "metadata."
  if (PyUnicode_GET_LENGTH(field.ptr()) < kPrefix) return py::none();
  py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(field.ptr(), 0, kPrefix));
  if (!head) throw py::error_already_set();
  if (PyUnicode_CompareWithASCIIString(head.ptr(), "metadata.") != 0) return py::none();
  py::object path =
      py::reinterpret_steal<py::object>(PyUnicode_Substring(field.ptr(), kPrefix, PyUnicode_GET_LENGTH(field.ptr())));
  if (!path) throw py::error_already_set();
  py::object metadata = chunk.attr(pyrt::name<"metadata">());
  if (PyUnicode_GET_LENGTH(path.ptr()) == 0 || metadata.is_none() || !is_mapping(metadata) || !pyrt::truth(metadata))
    return py::none();
  return nested_value(metadata, path);
}

// The bucket is chosen with the direction in mind, because a descending entry swaps its operands
// and puts higher keys first. Nulls "first" is thus kLower (-1) when ascending but kHigher (1)
// when descending. Any other setting gives kHigher: nulls last when ascending, first when
// descending.
int null_bucket(py::handle spec) {
  py::object nulls = spec.attr("nulls");
  const bool desc = pyrt::equals_ascii(spec.attr("direction"), "desc");
  if (pyrt::equals_ascii(nulls, "first")) return desc ? kHigher : kLower;
  if (pyrt::equals_ascii(nulls, "last")) return desc ? kLower : kHigher;
  return kHigher;
}

int type_bucket(py::handle value) {
  PyObject* v = value.ptr();
  // bool is a subclass of int in Python, so this test must come before the number test or True
  // would be ranked as a number.
  if (PyBool_Check(v)) return kBoolean;
  if (PyLong_Check(v) || PyFloat_Check(v)) return kNumber;
  if (PyUnicode_Check(v)) return kString;
  return kOther;
}

py::list apply_options(py::handle chunks_in, py::handle options) {
  py::list chunks(py::reinterpret_borrow<py::object>(chunks_in));
  py::object order = options.attr("order");
  if (!order.is_none() && pyrt::truth(order)) {
    std::vector<Spec> specs;
    for (py::handle spec : py::list(order)) specs.push_back(spec_of(spec));
    const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(chunks.ptr()));
    // keys[s][i] is the key of chunk i under entry s. Each is computed once here, so the sort
    // reads no chunk attributes.
    std::vector<std::vector<Key>> keys(specs.size());
    for (std::size_t s = 0; s < specs.size(); ++s) {
      keys[s].reserve(n);
      for (std::size_t i = 0; i < n; ++i) keys[s].push_back(key_of(chunks[i], specs[s]));
    }
    std::vector<std::size_t> index(n);
    for (std::size_t i = 0; i < n; ++i) index[i] = i;
    // The first entry whose keys differ decides. Descending swaps the operands instead of negating
    // the result, so ties still compare as "not less" and keep their order: scores 2, 5, 5
    // descending give positions 1, 2, 0.
    std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
      for (std::size_t s = 0; s < specs.size(); ++s) {
        const Key& ka = keys[s][a];
        const Key& kb = keys[s][b];
        if (equal_keys(ka, kb)) continue;
        return specs[s].descending ? less_keys(kb, ka) : less_keys(ka, kb);
      }
      return false;
    });
    py::list sorted(static_cast<Py_ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      py::object chunk = chunks[index[i]];
      // PyList_SET_ITEM takes over the reference, hence the release. It fills the empty slots of a
      // separate list, so the incoming list is not reordered.
      PyList_SET_ITEM(sorted.ptr(), static_cast<Py_ssize_t>(i), chunk.release().ptr());
    }
    chunks = sorted;
  }
  py::object limit = options.attr("limit");
  // Without a limit the whole list is returned and the offset is not read.
  if (limit.is_none()) return chunks;
  py::object offset_obj = options.attr("offset");
  const long long offset = offset_obj.is_none() ? 0 : pyrt::to_integer(offset_obj, "offset");
  const long long count = pyrt::to_integer(limit, "limit");
  const long long size = PyList_GET_SIZE(chunks.ptr());
  // Both ends are clamped to the list. With 5 chunks, offset 3 and limit 10, begin is 3 and end is
  // min(13, 5) = 5, giving two chunks; a negative offset counts as 0 and a negative limit gives an
  // empty list.
  const long long begin = std::min(std::max(offset, 0LL), size);
  const long long end = std::min(begin + std::max(count, 0LL), size);
  PyObject* slice = PyList_GetSlice(chunks.ptr(), begin, end);
  if (!slice) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(slice);
}

}  // namespace vorn::datastore::chroma
