// vorn_datastore.data_store.milvus.utils: the base collection schema, the
// metadata merge of updates, search-hit field reads and the in-process sort
// key (null and type buckets, so that any mixture of values orders).
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/data_store/milvus/_support/records.hpp"
#include "vorn_datastore/data_store/milvus/classes.hpp"

namespace py = pybind11;
namespace mv = vorn::datastore::milvus;

namespace vorn::datastore::milvus {
// These three return plain values, and the wrappers below give the buckets their Python enum form.
// The signatures must match the definitions exactly, since a changed parameter type would declare
// a different overload and fail at link time.
py::object sort_field_value(py::handle chunk, py::handle field);
// The result has to be the value of a NullBucket member, -1 or 1, because get_null_bucket calls
// the enum with it and an IntEnum call raises ValueError for any other number.
int null_bucket(py::handle spec);
// Must stay within 1 to 4, the values of TypePriority registered below, for the same reason.
int type_bucket(py::handle value);
}  // namespace vorn::datastore::milvus

namespace {



// Python callers know the third parameter as "default". That word is reserved in C++, so it is
// called fallback here and gets its Python name at registration.
py::object extract_entity_field(py::object entity, py::object field_name, py::object fallback) {
  return mv::extract_entity_field(entity, field_name, fallback);
}

py::object get_nested_value(py::object obj, py::object key_path) { return mv::nested_value(obj, key_path); }

// Calling an IntEnum class with a number looks the member up, so -1 gives NullBucket.LOWER and 1
// gives NullBucket.HIGHER. The enum handle is filled when the module body runs, so this needs the
// module to be loaded first.
py::object get_null_bucket(py::object spec) { return mv::null_bucket_enum()(mv::null_bucket(spec)); }
py::object get_type_bucket(py::object value) { return mv::type_priority_enum()(mv::type_bucket(value)); }
// Registered twice below, as extract_sort_field_value and as get_sort_value, so a change here
// reaches callers of both names.
py::object extract_sort_field_value(py::object chunk, py::object field) { return mv::sort_field_value(chunk, field); }
py::tuple get_sort_key(py::object chunk, py::object spec) { return mv::sort_key(chunk, spec); }
py::dict merge_metadata(py::object current, py::object updates) { return mv::merge_metadata(current, updates); }
py::dict prepare_metadata_updates(py::object update_values) { return mv::prepare_metadata_updates(update_values); }

}  // namespace

// Builds the fields that every schema made here shares and returns the schema still open: the
// vector capability calls this first and then adds its own vector field. The client's
// create_schema() result is used directly, not awaited, so this stays an ordinary function even
// with an async client.
py::object vorn::datastore::milvus::create_base_schema(py::object client, py::object query_field,
                                                     py::object id_max_length, py::object content_max_length) {
  try {
    py::object data_type = py::reinterpret_borrow<py::object>(mv::pymilvus_DataType());
    py::object schema = client.attr("create_schema")();
    // With auto_id off, the writer must supply each id. Upserts depend on that, because they find
    // the record to replace by this key.
    schema.attr("add_field")(py::arg("field_name") = "id", py::arg("datatype") = data_type.attr("VARCHAR"),
                             py::arg("is_primary") = true, py::arg("auto_id") = false,
                             py::arg("max_length") = id_max_length);
    // The name comes from the caller, so it must differ from "id" and "metadata", which are fixed
    // names in the same schema.
    schema.attr("add_field")(py::arg("field_name") = query_field, py::arg("datatype") = data_type.attr("VARCHAR"),
                             py::arg("max_length") = content_max_length);
    schema.attr("add_field")(py::arg("field_name") = "metadata", py::arg("datatype") = data_type.attr("JSON"));
    return schema;
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and asyncio.CancelledError do not derive from Exception, so they pass
    // through unchanged instead of turning into a RuntimeError.
    if (!e.matches(PyExc_Exception)) throw;
    // The original error's text goes into the message, so the reason is visible even where only
    // the outer error is logged.
    pyrt::raise_from(PyExc_RuntimeError, "Failed to create base schema: " + pyrt::shown(e.value()), e);
  }
}

PYRT_MODULE("vorn_datastore.data_store.milvus.utils", "Utility functions for Milvus data store implementations.") {
  using pyrt::arg;
  mv::null_bucket_enum.set(pyrt::make_enum(m, "NullBucket", "IntEnum", {{"LOWER", py::int_(-1)}, {"HIGHER", py::int_(1)}},
                  "Bucket mapping for null value positioning during sort."));
  // The numbers set the order between kinds. Under an ascending sort True (1) comes before 7 (2),
  // and 7 before "a" (3), without Python ever comparing 7 with "a", which would raise TypeError.
  mv::type_priority_enum.set(pyrt::make_enum(m, "TypePriority", "IntEnum",
                  {{"BOOLEAN", py::int_(1)}, {"NUMBER", py::int_(2)}, {"STRING", py::int_(3)}, {"OTHER", py::int_(4)}},
                  "Priority mapping for sorting different types to prevent mixed-type comparison errors."));
  pyrt::def(m, "create_base_schema", &mv::create_base_schema, arg("client", "Any"), arg("query_field", "str"),
            arg("id_max_length", "int"), arg("content_max_length", "int"), pyrt::result_type{"Any"},
            "The base collection schema from the client's ``create_schema()``: \"id\" (VARCHAR\n"
            "primary key, no auto id), the query field (VARCHAR) and \"metadata\" (JSON).\n"
            "Failures raise RuntimeError \"Failed to create base schema: ...\".");
  pyrt::def(m, "merge_metadata", &merge_metadata, arg("current", "dict[str, Any]"), arg("updates", "dict[str, Any]"),
            pyrt::result_type{"dict[str, Any]"},
            "A new dict: ``current``'s entries, then ``updates``' (one level deep; a nested map\n"
            "is replaced whole, None is kept as a value).");
  pyrt::def(m, "prepare_metadata_updates", &prepare_metadata_updates, arg("update_values", "dict[str, Any]"),
            pyrt::result_type{"dict[str, Any]"},
            "The metadata an update sets: its \"metadata\" map, then every top-level key other\n"
            "than \"content\", \"metadata\" and \"vector\" (these win).");
  pyrt::def(m, "extract_entity_field", &extract_entity_field, arg("entity", "Any"), arg("field_name", "str"),
            arg("default", "Any"), pyrt::result_type{"Any"},
            "A hit entity's field: a non-None attribute of that name, else the mapping's value\n"
            "(None when present as None), else ``default``.");
  pyrt::def(m, "get_nested_value", &get_nested_value, arg("obj", "dict[str, Any]"), arg("key_path", "str"),
            pyrt::result_type{"Any"}, "The value at a dot-separated path of nested dicts, or None.");
  pyrt::def(m, "_get_sort_key", &get_sort_key, arg("chunk", "Chunk"), arg("spec", "OrderSpec"),
            pyrt::result_type{"tuple[int, int, str, Any]"},
            "(null bucket, type bucket, type name, value): nulls and value kinds never meet.");
  pyrt::def(m, "get_null_bucket", &get_null_bucket, arg("spec", "OrderSpec"), pyrt::result_type{"int"},
            "LOWER or HIGHER, so that nulls come first only with ``nulls=\"first\"``.");
  pyrt::def(m, "get_type_bucket", &get_type_bucket, arg("value", "Any"), pyrt::result_type{"int"},
            "BOOLEAN, NUMBER, STRING or OTHER (booleans tested first).");
  pyrt::def(m, "extract_sort_field_value", &extract_sort_field_value, arg("chunk", "Chunk"), arg("field", "str"),
            pyrt::result_type{"Any"},
            "The sort value of \"id\", \"content\", \"score\" (None and 0 give 0) or a\n"
            "\"metadata.\" path; None for anything else.");
  pyrt::def(m, "get_sort_value", &extract_sort_field_value, arg("chunk", "Chunk"), arg("order_by", "str"),
            pyrt::result_type{"Any"}, "The same as ``extract_sort_field_value``.");
  // Lists each name registered above except _get_sort_key. A new public function has to be added
  // both as a definition and here.
  pyrt::set_exports(m, {"NullBucket", "TypePriority", "create_base_schema", "merge_metadata",
                        "prepare_metadata_updates", "extract_entity_field", "get_nested_value", "get_null_bucket",
                        "get_type_bucket", "extract_sort_field_value", "get_sort_value"});
}
