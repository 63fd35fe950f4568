// The methods both file capabilities declare alike, declared here once: their
// names, typed parameters, defaults, result types, and the docstrings where
// the back ends say the same thing. A back end passes its bodies and the
// docstrings that speak of its own storage. Registration order is the order
// of the class body (and of the generated stub), so each helper registers a
// run of methods that stands together in both classes.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace pyrt {
class ClassBuilder;
}

namespace vorn::datastore::file_methods {

namespace py = pybind11;

// The declared types of the `metadata` and `ttl` parameters.
inline constexpr const char* kMetadataType = "dict[str, Any] | None";
inline constexpr const char* kTtlType = "int | str | None";

// A back end's body of a method and its docstring.
template <typename F>
struct Method {
  F body;
  const char* doc;
};

using WriteBody = pyrt::Task (*)(py::object self, py::object key, py::object value, py::object metadata,
                                 py::object ttl, py::object content_type, py::kwargs kwargs);
using KeyBody = pyrt::Task (*)(py::object self, py::object key, py::kwargs kwargs);
using PrefixBody = pyrt::Task (*)(py::object self, py::object prefix, py::kwargs kwargs);
using ListBody = pyrt::Task (*)(py::object self, py::object prefix, py::object include_expired, py::kwargs kwargs);
using KeyCheckBody = void (*)(py::handle self, py::handle key);
using RawRecordBody = pyrt::Task (*)(py::object self, py::object key);

// The public operations and the key check, registered in this order.
struct Operations {
  Method<WriteBody> create;
  Method<KeyBody> retrieve;
  Method<WriteBody> update;
  Method<KeyBody> delete_;
  Method<PrefixBody> clear;
  Method<ListBody> list;
  Method<KeyBody> exists;
  Method<KeyBody> retrieve_metadata;
  Method<KeyCheckBody> validate_key;
};
void declare_operations(pyrt::ClassBuilder& cls, const Operations& ops);

// _read_metadata_raw(key): the key's record as stored, without the expiry test.
void declare_read_metadata_raw(pyrt::ClassBuilder& cls, RawRecordBody body);

// _serialize_value and _deserialize_value, bodies included: the shared payload
// encoding under the instance's `serialization_format`.
void declare_payload_codec(pyrt::ClassBuilder& cls);

// supported_capabilities (a new list holding CapabilityType.FILE) and
// get_size of both file data stores, `get_size` the store's body.
using StoreSizeBody = pyrt::Task (*)(py::object self, py::object filters);
void declare_store_methods(pyrt::ClassBuilder& cls, StoreSizeBody get_size);

}  // namespace vorn::datastore::file_methods
