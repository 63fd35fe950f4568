/*
 * Reads fields out of Milvus rows and orders chunks in process. get_or is the base of the row
 * readers and of the metadata merge for updates. Ordering is a chain: apply_query_options calls
 * order_chunks, which builds one sort_key per chunk and OrderSpec, and sort_key takes its value
 * from sort_field_value. No row data is kept between calls.
 */
#include "vorn_datastore/data_store/milvus/_support/records.hpp"

#include "pyrt/call.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/text.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace vorn::datastore::milvus {

namespace {
using vorn::datastore::handles::core_Chunk;
pyrt::Lazy builtins_sorted{"builtins", "sorted"};
using pyrt::stdlib::abc_Mapping;
}  // namespace

// A key present with None yields None, not the fallback. Dict subclasses take the direct path too,
// so a get they override is not called.
py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return pyrt::call_method(mapping, pyrt::name<"get">(), key, fallback);
}

py::object get_or(py::handle mapping, const char* key, py::handle fallback) {
  return get_or(mapping, py::str(key), fallback);
}

py::object extract_entity_field(py::handle entity, py::handle field_name, py::handle fallback) {
  PyObject* attr = nullptr;
  if (PyUnicode_Check(field_name.ptr())) {
    if (pyrt::compat::get_optional_attr(entity.ptr(), field_name.ptr(), &attr) < 0) {
      // An ordinary error from a property counts as a missing attribute; KeyboardInterrupt and
      // other errors outside Exception still propagate.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  if (attr) {
    py::object value = py::reinterpret_steal<py::object>(attr);
    if (!value.is_none()) return value;
  }
  if (PyDict_Check(entity.ptr()) || pyrt::isinstance(entity, abc_Mapping())) return get_or(entity, field_name, fallback);
  return py::reinterpret_borrow<py::object>(fallback);
}

py::object stored_metadata(py::handle metadata) {
  if (metadata.is_none() || !pyrt::truth(metadata)) return py::dict();
  return py::reinterpret_borrow<py::object>(metadata);
}

py::object row_metadata(py::handle row) { return stored_metadata(get_or(row, "metadata", py::none())); }

// Nested maps are replaced, not merged: {"a": 1, "b": {"x": 1}} updated with {"b": {"y": 2}} gives
// {"a": 1, "b": {"y": 2}}.
py::dict merge_metadata(py::handle current, py::handle updates) {
  py::dict out;
  if (!pyrt::isinstance(current, abc_Mapping()))
    throw py::type_error("Metadata must be a mapping, got " + pyrt::type_name(current));
  if (!pyrt::isinstance(updates, abc_Mapping()))
    throw py::type_error("Metadata updates must be a mapping, got " + pyrt::type_name(updates));
  py::object items = pyrt::call_method(current, pyrt::name<"items">());
  for (py::handle pair : items) out[pair[py::int_(0)]] = pair[py::int_(1)];
  items = pyrt::call_method(updates, pyrt::name<"items">());
  for (py::handle pair : items) out[pair[py::int_(0)]] = pair[py::int_(1)];
  return out;
}

// A top-level key beats the same key in the explicit map: {"metadata": {"a": 1, "b": 2}, "b": 3}
// gives {"a": 1, "b": 3}.
py::dict prepare_metadata_updates(py::handle update_values) {
  py::str metadata_key("metadata");
  py::object explicit_map = get_or(update_values, metadata_key, py::dict());
  py::dict direct;
  py::object items = pyrt::call_method(update_values, pyrt::name<"items">());
  for (py::handle pair : items) {
    py::object key = pair[py::int_(0)];
    if (PyUnicode_Check(key.ptr()) &&
        (pyrt::equals_ascii(key, "content") || pyrt::equals_ascii(key, "metadata") || pyrt::equals_ascii(key, "vector")))
      continue;
    direct[key] = pair[py::int_(1)];
  }
  return merge_metadata(explicit_map, direct);
}

py::object row_to_chunk(py::handle row, py::handle query_field) {
  // The tuple is released so that no destructor drops its reference at process exit, when the
  // interpreter may already be gone.
  static py::handle names = py::make_tuple("id", "content", "metadata").release();
  py::object id = pyrt::str_of(get_or(row, "id", py::none()));
  py::object content = pyrt::str_of(get_or(row, query_field, py::str("")));
  return pyrt::call_kw(core_Chunk(), names, id, content, row_metadata(row));
}

py::object nested_value(py::handle obj, py::handle path) {
  py::object current = py::reinterpret_borrow<py::object>(obj);
  py::list segments = py::reinterpret_borrow<py::object>(path).attr("split")(".");
  for (py::handle segment : segments) {
    if (!PyDict_Check(current.ptr())) return py::none();
    PyObject* found = PyDict_GetItemWithError(current.ptr(), segment.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    // The new reference is taken before the old one is dropped, since `found` is borrowed from the
    // dict that `current` still holds.
    current = py::reinterpret_borrow<py::object>(found);
  }
  return current;
}

py::object sort_field_value(py::handle chunk, py::handle field);

py::object sort_field_value(py::handle chunk, py::handle field) {
  if (!PyUnicode_Check(field.ptr())) return py::none();
  if (pyrt::equals_ascii(field, "id")) return chunk.attr("id");
  if (pyrt::equals_ascii(field, "content")) return chunk.attr("content");
  if (pyrt::equals_ascii(field, "score")) {
    py::object score = chunk.attr("score");
    // A chunk without a score sorts as 0 among the numbers, not in the null bucket.
    if (score.is_none() || !pyrt::truth(score)) return py::int_(0);
    return score;
  }
  py::str s = py::reinterpret_borrow<py::str>(field);
  if (!pyrt::truth(s.attr("startswith")("metadata."))) return py::none();
  py::object path = s[py::slice(9, PY_SSIZE_T_MAX, 1)];
  py::object metadata = chunk.attr("metadata");
  if (!pyrt::truth(path) || metadata.is_none() || !pyrt::truth(metadata)) return py::none();
  return nested_value(metadata, path);
}

// Real values carry 0 in this position, so -1 sorts before them and 1 after. A descending sort is
// reversed, which flips the sign: nulls first needs 1 there, because the reversal brings the
// largest key to the front.
int null_bucket(py::handle spec) {
  py::object nulls = spec.attr("nulls");
  py::object direction = spec.attr("direction");
  const bool desc = PyUnicode_Check(direction.ptr()) && pyrt::equals_ascii(direction, "desc");
  const bool first = PyUnicode_Check(nulls.ptr()) && pyrt::equals_ascii(nulls, "first");
  if (first) return desc ? 1 : -1;
  return desc ? -1 : 1;
}

int type_bucket(py::handle value) {
  // Python's bool is a subclass of int, so it must be tested before the number check.
  if (PyBool_Check(value.ptr())) return 1;
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return 2;
  if (PyUnicode_Check(value.ptr())) return 3;
  return 4;
}

// The bucket comes before the value, so values of different types are never compared with each
// other. Ascending with nulls last, 3, "a" and None give (0, 2, "", 3), (0, 3, "", "a") and (1, 0,
// "", 0), in that order. Other types compare by type name, then by their text.
py::tuple sort_key(py::handle chunk, py::handle spec) {
  py::object value = sort_field_value(chunk, spec.attr("field"));
  if (value.is_none()) return py::make_tuple(null_bucket(spec), 0, "", 0);
  const int bucket = type_bucket(value);
  if (bucket == 4) return py::make_tuple(0, bucket, py::type::of(value).attr("__name__"), pyrt::str_of(value));
  return py::make_tuple(0, bucket, "", value);
}

py::list order_chunks(py::handle chunks, py::handle order) {
  py::list current(py::reinterpret_borrow<py::object>(chunks));
  py::list specs(py::reinterpret_borrow<py::object>(order));
  // Sorting runs from the last spec to the first. Python's sort is stable, also with reverse, so
  // each pass keeps the earlier order among its ties and the first spec ends up deciding.
  for (Py_ssize_t s = static_cast<Py_ssize_t>(specs.size()) - 1; s >= 0; --s) {
    py::object spec = specs[static_cast<std::size_t>(s)];
    py::list keys;
    for (py::handle chunk : current) keys.append(sort_key(chunk, spec));
    py::object direction = spec.attr("direction");
    const bool desc = PyUnicode_Check(direction.ptr()) && pyrt::equals_ascii(direction, "desc");
    // Positions are sorted instead of chunks, so chunks need no comparison of their own: keys for
    // 7, 5 and 6 ascending give positions 1, 2, 0.
    py::object positions = builtins_sorted()(py::module_::import("builtins").attr("range")(keys.size()),
                                             py::arg("key") = keys.attr("__getitem__"), py::arg("reverse") = desc);
    py::list reordered;
    for (py::handle p : positions) reordered.append(current[p]);
    current = reordered;
  }
  return current;
}

py::object apply_query_options(py::object chunks, py::object options) {
  py::object order = options.attr("order");
  py::object result = chunks;
  if (!order.is_none() && pyrt::truth(order)) result = order_chunks(chunks, order);
  py::object offset_obj = options.attr("offset");
  const Py_ssize_t offset = offset_obj.is_none() ? 0 : static_cast<Py_ssize_t>(pyrt::to_integer(offset_obj, "offset"));
  py::object limit_obj = options.attr("limit");
  if (!limit_obj.is_none()) {
    const Py_ssize_t limit = static_cast<Py_ssize_t>(pyrt::to_integer(limit_obj, "limit"));
    // Offset 10 with limit 5 gives [10:15]; an end beyond the list is cut to its length, and limit
    // 0 gives an empty list.
    return result[py::slice(offset, offset + limit, 1)];
  }
  if (offset > 0) return result[py::slice(offset, PY_SSIZE_T_MAX, 1)];
  return result;
}

}  // namespace vorn::datastore::milvus
