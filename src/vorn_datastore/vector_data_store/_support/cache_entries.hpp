// What the vector stores share about cache entries: the key check of every
// lookup, the id an entry is stored under, and its expiry.
//
// An entry's id is derived from its key and its metadata conditions (the
// caller's metadata without the reserved and eviction fields), so storing a
// key again under the same conditions replaces the entry instead of adding a
// second one that a lookup could prefer. An entry whose "expire_at" lies
// before now is a miss in every lookup, whether or not an eviction pass has
// removed it yet.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/crypto/sha256.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/timestamp.hpp"

namespace vorn::datastore::vector_store {

namespace py = pybind11;

inline constexpr const char* kExpireAt = "expire_at";

// A cache key is text: anything else (a mapping would become an engine
// operator) is a TypeError naming the key.
inline void require_text_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr()))
    throw py::type_error("The cache key must be a str, got " + pyrt::type_name(key) + ".");
}

// Fields an entry carries besides its conditions: the reserved ones and
// those an eviction strategy or a use of the entry writes.
inline bool is_bookkeeping_field(py::handle name) {
  static constexpr std::string_view kFields[] = {"original_key", "cache_value", "cache_created", "ttl",
                                                 "expire_at",    "last_used_at", "access_count"};
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (!text) throw py::error_already_set();
  const std::string_view view(text, static_cast<std::size_t>(size));
  for (std::string_view field : kFields)
    if (view == field) return true;
  return false;
}

// The stable id of the entry of `key` under the conditions in `metadata`:
// SHA-256 of the JSON text of [key, conditions] with sorted keys.
inline std::string cache_entry_id(py::handle key, py::handle metadata) {
  py::dict conditions;
  if (!metadata.is_none() && PyDict_Check(metadata.ptr()))
    for (auto item : py::reinterpret_borrow<py::dict>(metadata))
      if (!is_bookkeeping_field(item.first)) conditions[item.first] = item.second;
  py::object text = pyrt::stdlib::json_dumps()(py::make_tuple(key, conditions), py::arg("sort_keys") = true,
                                               py::arg("default") = py::module_::import("builtins").attr("repr"));
  return vorn::core::crypto::sha256_hex(pyrt::utf8(text, "The entry's conditions"));
}

// Now, in the form every entry's "expire_at" is written in.
inline py::str expiry_now() { return py::str(vorn::datastore::cache::utc_timestamp()); }

// Whether the entry metadata's "expire_at" (text of the same form) lies
// before `now`.
inline bool is_expired(py::handle metadata, py::handle now) {
  if (metadata.is_none() || !PyDict_Check(metadata.ptr())) return false;
  PyObject* expire_at = PyDict_GetItemString(metadata.ptr(), kExpireAt);
  if (!expire_at || !PyUnicode_Check(expire_at)) return false;
  const int before = PyObject_RichCompareBool(expire_at, now.ptr(), Py_LT);
  if (before < 0) throw py::error_already_set();
  return before != 0;
}

}  // namespace vorn::datastore::vector_store
