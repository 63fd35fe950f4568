// What the Celery eviction manager and the eviction job share: the digest of
// configuration records that names a job and its lock, and the credentials
// reference that a worker resolves from its own environment.
//
// Digest: JSON text with the keys of every object sorted, ", " and ": " as
// separators and every character outside ASCII escaped; SHA-256 of its UTF-8
// bytes; the first 16 lower-case hexadecimal digits. A data-store record's
// "credentials" entry never enters a digest: task ids and lock keys are
// visible on the broker, and an unsalted hash of a password gives it away.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/text.hpp"

namespace vorn::datastore::eviction {

namespace py = pybind11;

inline constexpr int kTaskIdHashLength = 16;
inline constexpr const char* kCredentialsReferenceKey = "from_env";

inline pyrt::Lazy hashlib_sha256{"hashlib", "sha256"};

// The record as it enters a digest: a mapping without its "credentials" entry.
inline py::object digest_view(py::handle record) {
  if (!PyDict_Check(record.ptr()) || !PyDict_Contains(record.ptr(), py::str("credentials").ptr()))
    return py::reinterpret_borrow<py::object>(record);
  py::dict copy = py::reinterpret_borrow<py::dict>(record).attr("copy")();
  PyDict_DelItemString(copy.ptr(), "credentials");
  return copy;
}

inline std::string record_json(py::handle record) {
  return std::string(pyrt::utf8(pyrt::stdlib::json_dumps()(record, py::arg("sort_keys") = true), "JSON text"));
}

// The first kTaskIdHashLength hexadecimal digits of SHA-256 of `text`.
inline std::string short_digest(const std::string& text) {
  py::object digest = hashlib_sha256()(py::bytes(text)).attr("hexdigest")();
  return std::string(pyrt::utf8(digest, "digest")).substr(0, kTaskIdHashLength);
}

inline std::string full_digest(const std::string& text) {
  return std::string(pyrt::utf8(hashlib_sha256()(py::bytes(text)).attr("hexdigest")(), "digest"));
}

// A credentials entry that names an environment variable of the worker:
// {"from_env": "<NAME>"} and nothing else.
inline bool is_credentials_reference(py::handle credentials) {
  if (!PyDict_Check(credentials.ptr()) || PyDict_Size(credentials.ptr()) != 1) return false;
  PyObject* name = PyDict_GetItemString(credentials.ptr(), kCredentialsReferenceKey);
  return name && PyUnicode_Check(name);
}

}  // namespace vorn::datastore::eviction
