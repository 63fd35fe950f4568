#include "vorn_datastore/data_store/_support/file_methods.hpp"

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "vorn_datastore/data_store/_support/file_payload.hpp"

namespace vorn::datastore::file_methods {

namespace {

using pyrt::arg;

py::object serialize_value(py::object self, py::object value) {
  return file_payload::serialize_to_payload(value, file_payload::json_format(self));
}

py::object deserialize_value(py::object self, py::object data, py::object encoding) {
  return file_payload::deserialize_payload(data, encoding, file_payload::json_format(self));
}

py::object supported_capabilities(py::object) { return file_payload::file_capabilities(); }

}  // namespace

void declare_operations(pyrt::ClassBuilder& cls, const Operations& ops) {
  const py::object none = py::none();
  cls.method("create", ops.create.body, arg("key", "str"), arg("value", "Any"), arg("metadata", kMetadataType) = none,
             arg("ttl", kTtlType) = none, arg("content_type", "str | None") = none, arg("kwargs", "Any"),
             pyrt::result_type{"None"}, ops.create.doc)
      .method("retrieve", ops.retrieve.body, arg("key", "str"), arg("kwargs", "Any"), pyrt::result_type{"Any | None"},
              ops.retrieve.doc)
      .method("update", ops.update.body, arg("key", "str"), arg("value", "Any | None") = none,
              arg("metadata", kMetadataType) = none, arg("ttl", kTtlType) = none,
              arg("content_type", "str | None") = none, arg("kwargs", "Any"), pyrt::result_type{"None"},
              ops.update.doc)
      .method("delete", ops.delete_.body, arg("key", "str | list[str]"), arg("kwargs", "Any"),
              pyrt::result_type{"None"}, ops.delete_.doc)
      .method("clear", ops.clear.body, arg("prefix", "str | None") = none, arg("kwargs", "Any"),
              pyrt::result_type{"None"}, ops.clear.doc)
      .method("list", ops.list.body, arg("prefix", "str | None") = none, arg("include_expired", "bool") = false,
              arg("kwargs", "Any"), pyrt::result_type{"dict[str, FileMetadata]"}, ops.list.doc)
      .method("exists", ops.exists.body, arg("key", "str"), arg("kwargs", "Any"), pyrt::result_type{"bool"},
              ops.exists.doc)
      .method("retrieve_metadata", ops.retrieve_metadata.body, arg("key", "str"), arg("kwargs", "Any"),
              pyrt::result_type{"FileMetadata | None"}, ops.retrieve_metadata.doc)
      .method("_validate_key", ops.validate_key.body, arg("key", "str"), pyrt::result_type{"None"},
              ops.validate_key.doc);
}

void declare_read_metadata_raw(pyrt::ClassBuilder& cls, RawRecordBody body) {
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
  cls.property("supported_capabilities", &supported_capabilities, "A new list holding ``CapabilityType.FILE``.",
               pyrt::result_type{"list[CapabilityType]"})
      .method("get_size", get_size, arg("filters", "FilterClause | QueryFilter | None") = py::none(),
              pyrt::result_type{"int"},
              "The number of unexpired files (expired ones met are removed). Filters are refused\n"
              "with ValueError; a failed count raises RuntimeError \"Failed to get size: ...\".");
}

}  // namespace vorn::datastore::file_methods
