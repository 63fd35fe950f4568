// What the other Redis modules call of vorn_datastore.data_store.redis.query,
// in C++ (the module's functions of the same names; arguments in their order,
// None for the ones a Python caller leaves out).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::redis::query {

namespace py = pybind11;

// --- translation, escaping, keys
py::object build_query_expression(py::object translator, py::object filters);
py::object build_filter_expression(py::object translator, py::object filters);
std::string sanitize_key(py::object key);
std::string strip_index_prefix(py::object doc_id, py::object index_name);

// --- fields and chunk checks
py::object get_filterable_fields_from_index(py::object index_name, py::object client, py::object cached_fields,
                                            py::object excluded_fields);
py::list infer_filterable_fields_from_chunks(py::object items);
// Whether some chunk carries a top-level metadata key whose normalised field
// name ("metadata.<key>") is not among `known`.
bool batch_has_new_keys(py::handle chunks, const std::vector<std::string>& known);
void validate_chunk_content(py::object chunks);
void validate_metadata_fields(py::object items, py::object filterable_fields);
py::dict prepare_chunk_document(py::object chunk, py::object filterable_fields, bool include_vector, py::object vector,
                                py::object index_name);

// --- results
py::list parse_redis_documents(py::object docs, py::object logger, py::object index_name);
py::list parse_redisvl_result_to_chunks(py::object results, py::object index_name);

// --- searches and batches
py::object apply_query_options(py::object query, py::object options);
pyrt::Task execute_query(py::object client, py::object index_name, py::object translator, py::object filters,
                         py::object options);
pyrt::Task check_index_exists(py::object client, py::object index_name);
// The records get_filterable_fields_from_index gives (none cached), read
// with one FT.INFO through `client` itself (its pool, nothing blocking):
// the same records, the same errors.
pyrt::Task read_filterable_fields(py::object client, py::object index_name, py::object excluded_fields);
// A schema name as a filter key: the first "_" of a "metadata_" name turned
// into ".", every "_" of any other.
std::string dotted_field_name(std::string name);
// The short form of the same read: a script the server runs around FT.INFO
// (EVAL or EVALSHA, one key: the index name) that answers only the index's
// key type and its attributes' identifiers, names and types; with
// arguments, it runs FT.SEARCH of the index with them as well and answers
// both replies.
const char* attributes_script();
struct PlainField {
  std::string name;  // dotted, as the records name it
  std::string type;  // lower case
};
// The records of a script reply, as read_filterable_fields gives them for
// the same index (nothing excluded); none when the index is not a hash index
// of text, tag, numeric and geo fields only (those need the full read).
std::optional<std::vector<PlainField>> plain_fields_of(std::string_view reply);
py::list field_records(const std::vector<PlainField>& fields);
// Whether RedisVL's schema conversion (which the full read uses) imports.
bool fields_converter_loads();
py::object iter_doc_ids_for_deletion(py::object client, py::object index_name, py::object translator,
                                     py::object filters, py::object options);
pyrt::Task delete_keys_batched(py::object client, py::object index_name, py::object doc_ids);
pyrt::Task fetch_hash_data_batch(py::object client, py::object index_name, py::object doc_ids);
pyrt::Task process_update_batch(py::object client, py::object index_name, py::object doc_ids,
                                py::object update_values, py::object filterable_fields, py::object logger,
                                py::object get_vectors_func);

}  // namespace vorn::datastore::redis::query
