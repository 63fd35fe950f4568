/*
 * Registers on a class builder the Python methods that the file back ends have in common. The
 * storage operations, the raw record reader and get_size arrive as function pointers from the back
 * end, while the payload codec and the capability list have their bodies here and forward to
 * file_payload. The codec bodies keep no state: the instance's format is looked up again on every
 * call.
 */
#include "vorn_datastore/data_store/_support/file_methods.hpp"

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "vorn_datastore/data_store/_support/file_payload.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace vorn::datastore::file_methods {

namespace {

using pyrt::arg;

py::object serialize_value(py::object self, py::object value) {
  return file_payload::serialize_to_payload(value, file_payload::json_format(self));
}

// Not the direct inverse of serialize_value: that one returns gzip-compressed bytes, while `data`
// here must already be decompressed.
py::object deserialize_value(py::object self, py::object data, py::object encoding) {
  return file_payload::deserialize_payload(data, encoding, file_payload::json_format(self));
}

py::object supported_capabilities(py::object) { return file_payload::file_capabilities(); }

}  // namespace

void declare_operations(pyrt::ClassBuilder& cls, const Operations& ops) {
  namespace file = vorn::datastore::hooks::file;
  // create and update share one body type, and retrieve, delete_, exists and retrieve_metadata
  // share another, so a mix-up between them still compiles; pair each hook with its field by name.
  cls.override(file::create, ops.create.body, ops.create.doc)
      .override(file::retrieve, ops.retrieve.body, ops.retrieve.doc)
      .override(file::update, ops.update.body, ops.update.doc)
      .override(file::delete_, ops.delete_.body, ops.delete_.doc)
      .override(file::clear, ops.clear.body, ops.clear.doc)
      .override(file::list, ops.list.body, ops.list.doc)
      .override(file::exists, ops.exists.body, ops.exists.doc)
      .override(file::retrieve_metadata, ops.retrieve_metadata.body, ops.retrieve_metadata.doc)
      .method("_validate_key", ops.validate_key.body, arg("key", "str"), pyrt::result_type{"None"},
              ops.validate_key.doc);
}

void declare_read_metadata_raw(pyrt::ClassBuilder& cls, RawRecordBody body) {
  // The docstring is fixed for every back end, so a body passed in has to answer None for an
  // unreadable record rather than raise.
  cls.method("_read_metadata_raw", body, arg("key", "str"), pyrt::result_type{"FileMetadata | None"},
             "The key's record as stored, without the expiry test; None when missing or unreadable.");
}

void declare_payload_codec(pyrt::ClassBuilder& cls) {
  cls.method("_serialize_value", &serialize_value, arg("value", "Any"), pyrt::result_type{"tuple[bytes, str]"},
             "The gzip payload of a value and its encoding marker.")
      .method("_deserialize_value", &deserialize_value, arg("data", "bytes"), arg("encoding", "str | None"),
              pyrt::result_type{"Any"},
              "The value of decompressed payload bytes under an encoding marker; a pickle is\n"
              "loaded only by a capability configured \"pickle\".");
}

void declare_store_methods(pyrt::ClassBuilder& cls, StoreSizeBody get_size) {
  // The getter ignores the instance and builds its list per access, so a caller may change the
  // result without affecting later reads.
  cls.property("supported_capabilities", &supported_capabilities, "A new list holding ``CapabilityType.FILE``.",
               pyrt::result_type{"list[CapabilityType]"})
      .override(vorn::datastore::hooks::store::get_size, get_size,
                "The number of unexpired files (expired ones met are removed). Filters are refused\n"
                "with ValueError; a failed count raises RuntimeError \"Failed to get size: ...\".");
}

}  // namespace vorn::datastore::file_methods
