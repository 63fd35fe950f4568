// vorn_datastore.data_store.milvus.fulltext: MilvusFulltextCapability, chunks
// in one collection with an analysed text field, a JSON metadata field and a
// sparse-vector field that no search reads. Retrieval is a filter query;
// fuzzy matching measures the candidates in process with the native word
// window distance.
#include <algorithm>
#include <cfloat>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/fuzzy/fuzzy.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/milvus/_support/queries.hpp"
#include "vorn_datastore/data_store/milvus/_support/records.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/milvus/classes.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace mv = vorn::datastore::milvus;
namespace fuzzy = vorn::core::fuzzy;

namespace {
namespace milvus_fulltext {

using vorn::datastore::handles::base_BaseFulltextCapability;
using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::schema_QueryOptions;
// Bound by reference to an object defined elsewhere, so nothing is copied here. In init the first
// pair of parentheses yields the class and the second builds an instance of it.
pyrt::Exported& translator_MilvusQueryTranslator = vorn::datastore::milvus::query_translator_class;

// The one entry written to the sparse field in place of an empty sparse
// vector, which the engine refuses: index 0 with the smallest normal float32
// weight. No search reads the field.
constexpr double kSparsePlaceholderWeight = FLT_MIN;

// Handed to cls.finish at the end of the module body and read by init to find the base class. A
// capability can therefore be built only once the module body has run.
pyrt::Exported& fulltext_class = vorn::datastore::milvus::fulltext_capability_class;

// Stores the settings under the attribute names that the other functions read back; no request is
// sent. The parameter order has to match the arg list given for "__init__" in the module body.
void init(py::object self, py::object collection_name, py::object client, py::object uri, py::object query_field,
          py::object id_max_length, py::object content_max_length, py::object encryption,
          py::object default_batch_size) {
  // encryption and default_batch_size go to the base class and are not stored again here, so a
  // change to how they are kept belongs in the base.
  pyrt::super_(fulltext_class, self)
      .attr("__init__")(py::arg("encryption") = encryption, py::arg("default_batch_size") = default_batch_size);
  self.attr("collection_name") = collection_name;
  self.attr("client") = client;
  self.attr("_query_field") = query_field;
  // create_fulltext_schema reads these two limits back by exactly these names when it sizes the
  // VARCHAR fields. Setting them later has no effect on a collection that already exists.
  self.attr("id_max_length") = id_max_length;
  self.attr("content_max_length") = content_max_length;
  // The logger takes the name of the runtime class, so a subclass logs under its own name.
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  self.attr("_query_translator") = translator_MilvusQueryTranslator()();
  self.attr("_uri") = uri;
}

// Builds the schema as an object on the client without awaiting anything; the collection comes
// into being when ensure_index passes the schema to create_collection. The field names must agree
// with the keys that create and update put in their entities.
py::object create_fulltext_schema(py::object self) {
  try {
    py::object data_type = py::reinterpret_borrow<py::object>(mv::pymilvus_DataType());
    py::object schema = mv::client_of(self).attr("create_schema")();
    // With auto_id off, the key is the chunk's own id. That lets an upsert of a known id replace
    // its record, which update relies on when it writes rows back under the ids it read.
    schema.attr("add_field")(py::arg("field_name") = "id", py::arg("datatype") = data_type.attr("VARCHAR"),
                             py::arg("is_primary") = true, py::arg("auto_id") = false,
                             py::arg("max_length") = self.attr("id_max_length"));
    // The one field whose name is configurable. create, the readers and update get it through
    // mv::field_of as well, so it should not be written as a literal anywhere.
    schema.attr("add_field")(py::arg("field_name") = mv::field_of(self),
                             py::arg("datatype") = data_type.attr("VARCHAR"),
                             py::arg("max_length") = self.attr("content_max_length"),
                             py::arg("enable_analyzer") = true);
    // A record needs a value here even though searches ignore the field, which is why create adds
    // the placeholder to each entity.
    schema.attr("add_field")(py::arg("field_name") = "sparse_vector",
                             py::arg("datatype") = data_type.attr("SPARSE_FLOAT_VECTOR"));
    schema.attr("add_field")(py::arg("field_name") = "metadata", py::arg("datatype") = data_type.attr("JSON"));
    return schema;
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt, SystemExit and asyncio's CancelledError do not derive from Exception, so
    // they pass through unchanged instead of being turned into a RuntimeError.
    if (!e.matches(PyExc_Exception)) throw;
    py::dict extra;
    extra["error"] = pyrt::str_of(e.value());
    mv::logger_of(self).attr("error")("Failed to create fulltext schema", py::arg("extra") = extra);
    // The original exception is chained as the cause, so its traceback survives the change of
    // type.
    pyrt::raise_from(PyExc_RuntimeError, "Failed to create fulltext schema: " + pyrt::shown(e.value()), e);
  }
}

// Asks whether the collection exists, then either loads it or creates and loads it. Both paths end
// with a loaded collection, because Milvus answers queries only on loaded ones.
pyrt::Task ensure_index(py::object self) {
  pyrt::Held<> collection = mv::collection_of(self);
  py::object exists_request = pyrt::call_method(mv::client_of(self), pyrt::name<"has_collection">(), collection);
  pyrt::Held<> exists = co_await pyrt::await_(std::move(exists_request));
  // An existing collection is loaded as it stands: its schema is not compared with the one this
  // capability would create.
  if (pyrt::truth(exists)) {
    mv::log_collection(mv::logger_of(self), "info", "Collection already exists", collection);
    try {
      py::object load = pyrt::call_method(mv::client_of(self), pyrt::name<"load_collection">(), collection);
      co_await pyrt::await_(std::move(load));
    } catch (py::error_already_set& e) {
      // A collection that cannot be loaded cannot serve a query: the failure is the caller's to see.
      if (e.matches(PyExc_Exception))
        mv::log_collection(mv::logger_of(self), "error", "Failed to load existing collection", collection, e.value());
      // Outside the type test on purpose: the original exception goes on to the caller whether or
      // not it was logged. A creation failure, by contrast, is wrapped in RuntimeError.
      throw;
    }
    co_return py::none();
  }
  pyrt::Held<> client_class = py::reinterpret_borrow<py::object>(mv::pymilvus_AsyncMilvusClient());
  try {
    // Called through the Python attribute and not as the C++ function, so that a subclass
    // overriding the method supplies its own schema.
    pyrt::Held<> schema = pyrt::call_method(self, pyrt::name<"_create_fulltext_schema">());
    // Index parameters are made without a connection (no second client, no credentials needed).
    pyrt::Held<> index_params = client_class.attr("prepare_index_params")();
    // Milvus wants an index on a vector field before it will load the collection, so this field
    // gets one although nothing searches it.
    index_params.attr("add_index")(py::arg("field_name") = "sparse_vector",
                                   py::arg("index_type") = "SPARSE_INVERTED_INDEX", py::arg("metric_type") = "IP");
    py::object create = mv::client_of(self).attr("create_collection")(
        py::arg("collection_name") = collection, py::arg("schema") = schema, py::arg("index_params") = index_params);
    // Creation has to finish before the load is requested, since the load names the collection
    // being created.
    co_await pyrt::await_(std::move(create));
    py::object load = pyrt::call_method(mv::client_of(self), pyrt::name<"load_collection">(), collection);
    co_await pyrt::await_(std::move(load));
    mv::log_collection(mv::logger_of(self), "info", "Created and loaded collection with fulltext schema", collection);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    mv::log_collection(mv::logger_of(self), "error", "Failed to create collection", collection, e.value());
    pyrt::raise_from(PyExc_RuntimeError,
                     "Failed to create collection '" + pyrt::shown(collection) + "': " + pyrt::shown(e.value()), e);
  }
  co_return py::none();
}

// Turns one batch of chunks into entities and upserts them. All entities are built before the
// upsert starts, so a wrong item late in the list stops the batch before any record is sent.
pyrt::Task create(py::object self, py::object chunks, py::kwargs kwargs) {
  // Leaving before ensure_collection means that an empty write does not create the collection.
  if (py::len(chunks) == 0) co_return py::none();
  co_await mv::ensure_collection(self);
  pyrt::Held<> query_field = mv::field_of(self);
  pyrt::Held<py::dict> sparse;
  // One dictionary, {0: 1.17549e-38}, is shared by all entities of the batch, so it must not be
  // changed for a single record.
  sparse[py::int_(0)] = py::float_(kSparsePlaceholderWeight);
  pyrt::Held<py::list> entities;
  for (py::handle chunk : chunks) {
    if (!pyrt::isinstance(chunk, core_Chunk()))
      throw py::value_error("Expected Chunk or list[Chunk], got " + pyrt::type_name(chunk));
    py::dict entity;
    entity["id"] = chunk.attr("id");
    entity[query_field] = chunk.attr("content");
    entity["metadata"] = mv::stored_metadata(chunk.attr("metadata"));
    entity["sparse_vector"] = sparse;
    entities.append(entity);
  }
  co_return co_await mv::upsert_entities(self, entities, kwargs);
}

// Tells whether the server's own limit would give the wrong page. A limit of 5 alone gives false;
// an ordering gives true; so does offset 0, because the offset is compared with None and not with
// zero.
bool needs_in_process(py::handle options) {
  if (options.is_none()) return false;
  py::object order = options.attr("order");
  return (!order.is_none() && pyrt::truth(order)) || !options.attr("offset").is_none();
}

// Runs one filter query and converts its rows. The options are applied either by the server, for a
// plain limit, or here after the fetch, but not in both places.
pyrt::Task retrieve(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  const bool in_process = needs_in_process(options);
  const std::string expression = mv::translate_with(mv::translator_of(self), normalized);
  // The limit must be held back when options are applied in process. With limit 2 and offset 3, a
  // server limit of 2 would return two rows and skipping three would leave nothing.
  pyrt::Held<> limit = (in_process || options.is_none()) ? py::none() : py::object(options.attr("limit"));
  pyrt::Held<> query_field = mv::field_of(self);
  pyrt::Held<> rows = co_await mv::fetch_rows(mv::client_of(self), mv::collection_of(self), expression,
                                              mv::output_fields(query_field), limit, mv::kwargs_or_none(kwargs));
  // Conversion goes through the Python method so that an override is respected; the options below
  // then work on chunks, not on raw rows.
  py::object chunks = pyrt::call_method(self, pyrt::name<"_convert_to_chunks">(), rows);
  if (in_process) chunks = mv::apply_query_options(chunks, options);
  co_return chunks;
}

py::list convert_to_chunks(py::object self, py::object results) {
  py::list out;
  py::object field = mv::field_of(self);
  for (py::handle row : results) out.append(mv::row_to_chunk(row, field));
  return out;
}

// The single-row form lets retrieve_fuzzy convert just the rows that pass its distance test.
py::object convert_single_result_to_chunk(py::object self, py::object result) {
  return mv::row_to_chunk(result, mv::field_of(self));
}

// Copies a Python string into UTF-32, one element per code point, so that an edit counts as one
// character: "é" is one element here but two bytes in UTF-8. The caller must have checked that
// text is a str, because the length macro does not.
std::u32string code_points(py::handle text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  std::u32string out(static_cast<std::size_t>(length), U'\0');
  // The final 0 asks for no terminating null, so a buffer of exactly length elements is enough. An
  // empty string skips the call and returns an empty result.
  if (length > 0 && !PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4*>(out.data()), length, 0))
    throw py::error_already_set();
  return out;
}

// Shows Python the same word splitting that retrieve_fuzzy uses to count the words of a query,
// through the same fuzzy::Words type.
py::list extract_words(py::object, py::object text) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("text must be a str, got " + pyrt::type_name(text));
  const fuzzy::Words words(code_points(text));
  py::list out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::u32string_view w = words.word(i);
    // The view points into words, so it is valid just for this loop. The call makes a new Python
    // string from it, and reinterpret_steal takes over that new reference.
    out.append(py::reinterpret_steal<py::str>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, w.data(), static_cast<Py_ssize_t>(w.size()))));
  }
  return out;
}

// Fetches a bounded set of candidates by filter, measures each text against the query in process,
// sorts the survivors by distance, and only then converts them and applies the options.
pyrt::Task retrieve_fuzzy(py::object self, py::object query, py::object max_distance, py::object filters,
                          py::object options, py::object max_candidates, py::kwargs kwargs) {
  if (!PyUnicode_Check(query.ptr())) throw py::type_error("query must be a str, got " + pyrt::type_name(query));
  // The numeric arguments are converted before the first request, so a bad value is reported
  // without a round trip.
  const double bound = pyrt::to_double(max_distance, "max_distance");
  long long candidates = pyrt::to_integer(max_candidates, "max_candidates");
  // The offset is added so that skipping does not eat into the candidates: 1000 candidates with
  // offset 20 fetch up to 1020 rows.
  if (!options.is_none() && !options.attr("offset").is_none())
    candidates += pyrt::to_integer(options.attr("offset"), "offset");
  pyrt::Held<> candidate_options = schema_QueryOptions()(py::arg("limit") = candidates);
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  const std::string expression = mv::translate_with(mv::translator_of(self), normalized);
  pyrt::Held<> query_field = mv::field_of(self);
  py::object limit = candidate_options.attr("limit");
  pyrt::Held<> rows = co_await mv::fetch_rows(mv::client_of(self), mv::collection_of(self), expression,
                                              mv::output_fields(query_field), std::move(limit),
                                              mv::kwargs_or_none(kwargs));
  if (rows.is_none() || py::len(rows) == 0) co_return py::list();
  const std::u32string q = code_points(query);
  const std::size_t word_count = fuzzy::Words(q).size();
  // A query without words, such as "!?", has no window to slide and so matches nothing.
  if (word_count == 0) co_return py::list();
  // Keeps the distance and the row's index, not the chunk, so rows that fail the test are never
  // converted.
  std::vector<std::pair<double, std::size_t>> kept;
  std::size_t position = 0;
  py::str empty("");
  for (py::handle row : rows) {
    py::object text = mv::get_or(row, query_field, empty);
    if (PyUnicode_Check(text.ptr())) {
      const std::u32string content = code_points(text);
      const double distance = fuzzy::sliding_window_distance(q, content, word_count);
      // The bound is inclusive: with max_distance 2, a text at distance 2 is kept.
      if (distance <= bound) kept.emplace_back(distance, position);
    }
    // Advances for skipped rows too. The stored index is used on rows later, so it has to count
    // every row and not just the kept ones.
    ++position;
  }
  if (kept.empty()) co_return py::list();
  // Compares distances alone and relies on stability for ties: (2,0), (1,1), (2,2), (1,3) becomes
  // (1,1), (1,3), (2,0), (2,2), which keeps the engine's order within each distance.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  py::list chunks;
  for (const auto& [distance, index] : kept)
    chunks.append(pyrt::call_method(self, pyrt::name<"_convert_single_result_to_chunk">(), rows[py::int_(index)]));
  if (options.is_none()) co_return py::object(chunks);
  // Applied after the sort, so an offset and a limit count from the nearest match.
  co_return mv::apply_query_options(chunks, options);
}

// Flattens an update into one map of metadata changes. For {"metadata": {"a": 1, "b": 2}, "b": 3,
// "content": "x"} it gives {"a": 1, "b": 3}: top-level keys are written second and so win over the
// nested map.
py::dict prepare_metadata_updates(py::object, py::object update_values) {
  py::dict out;
  py::object explicit_map = mv::get_or(update_values, "metadata", py::dict());
  py::object items = explicit_map.attr("items")();
  for (py::handle pair : items) out[pair[py::int_(0)]] = pair[py::int_(1)];
  items = update_values.attr("items")();
  for (py::handle pair : items) {
    py::object key = pair[py::int_(0)];
    if (PyUnicode_Check(key.ptr()) && (pyrt::equals_ascii(key, "content") || pyrt::equals_ascii(key, "metadata")))
      continue;
    out[key] = pair[py::int_(1)];
  }
  return out;
}

// Reads the matching records, merges the changes in process and writes the records back by id.
pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size,
                  py::kwargs kwargs) {
  if (filters.is_none()) {
    mv::logger_of(self).attr("warning")("No filters provided for update operation. Skipping update.");
    co_return py::none();
  }
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  const std::string expression = mv::translate_with(mv::translator_of(self), normalized);
  // A filter may be given and still translate to an empty expression. It is treated like no filter
  // at all, so an update cannot spread over the whole collection.
  if (expression.empty()) {
    mv::logger_of(self).attr("warning")("Empty filter expression for update operation. Skipping update.");
    co_return py::none();
  }
  pyrt::Held<> query_field = mv::field_of(self);
  // No limit is passed, so that all matches are rewritten. The caller's kwargs are left out of
  // this read and go to the upsert.
  pyrt::Held<> rows = co_await mv::fetch_rows(mv::client_of(self), mv::collection_of(self), expression,
                                              mv::output_fields(query_field), py::none(), py::none());
  if (rows.is_none() || py::len(rows) == 0) {
    mv::logger_of(self).attr("info")("No records found matching the filters.");
    co_return py::none();
  }
  // reinterpret_borrow does not check the type, so an override of _prepare_metadata_updates must
  // really return a dict.
  pyrt::Held<py::dict> changes = py::reinterpret_borrow<py::dict>(
      pyrt::call_method(self, pyrt::name<"_prepare_metadata_updates">(), update_values));
  pyrt::Held<> new_content = mv::get_or(update_values, "content", py::none());
  // Tests for the key and not for a value, so "content" given as None is still a new value, while
  // an absent key keeps each row's own text.
  const bool has_content = pyrt::contains(update_values, py::str("content"));
  pyrt::Held<py::list> entities;
  for (py::handle row : rows) {
    py::dict entity;
    entity["id"] = mv::get_or(row, "id", py::none());
    entity[query_field] = has_content ? new_content : mv::get_or(row, query_field, py::str(""));
    // Merged row by row, because each record has metadata of its own; the changes are the same for
    // all and were computed once.
    entity["metadata"] = mv::merge_metadata(mv::row_metadata(row), changes);
    entities.append(entity);
  }
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  co_await mv::upsert_batches(mv::client_of(self), mv::collection_of(self), entities, resolved,
                              mv::kwargs_or_none(kwargs));
  co_return py::none();
}

// Leaves the deletion to the shared hook and adds just the warning text for a call without
// filters.
pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  co_return co_await mv::delete_hook(self, filters, options, mv::kwargs_or_none(kwargs),
                                     "No filters provided for delete operation. Skipping deletion.");
}

// Registers the class in the order the builder needs: the capability's start, the methods, then
// finish. The arg list of "__init__" must stay in the order of init's parameters, since the two
// are matched by position.
PYRT_MODULE("vorn_datastore.data_store.milvus.fulltext", "The Milvus full-text capability.") {
  using pyrt::arg;
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "MilvusFulltextCapability",
                         "Full-text capability on one Milvus collection: \"id\", the analysed text field,\n"
                         "\"sparse_vector\" (one placeholder entry per record; no search reads it) and\n"
                         "\"metadata\" (JSON). Retrieval is a filter query ordered and paged in process\n"
                         "when asked; fuzzy retrieval measures a bounded set of candidates in process.\n"
                         "The collection is made on the first write that finds it missing, or by\n"
                         "``ensure_index``.");
  mv::begin_capability(cls, base_BaseFulltextCapability(), "FULLTEXT")
      .annotate("id_max_length", "int")
      .annotate("content_max_length", "int")
      .method("__init__", &init, arg("collection_name", "str"), arg("client", "AsyncMilvusClient"), arg("uri", "str"),
              arg("query_field", "str") = "content", arg("id_max_length", "int") = 100,
              arg("content_max_length", "int") = 65535, arg("encryption", "EncryptionCapability | None") = none,
              arg("default_batch_size", "int | None") = none, pyrt::result_type{"None"},
              "Keep the settings; no server call.")
      .method("ensure_index", &ensure_index, pyrt::result_type{"None"},
              "Load the collection when it exists (a failed load is raised); else create it with\n"
              "its schema and sparse index and load it. Creation failures raise RuntimeError\n"
              "\"Failed to create collection '<name>': ...\".")
      .override(hooks::fulltext::create, &create,
                "Upsert one batch of chunks (creating the collection first when it is missing).")
      .override(hooks::fulltext::retrieve, &retrieve,
                "The chunks matching the filter. A limit alone is the server's; an ordering or an\n"
                "offset reads every match and applies the options in process.")
      .override(hooks::fulltext::retrieve_fuzzy, &retrieve_fuzzy,
                "Of at most ``max_candidates`` (plus the offset) matching records, those whose text\n"
                "has a run of words within ``max_distance`` edits of the query, nearest first\n"
                "(ties in the engine's order), then the options applied.",
                {pyrt::differ::insert(pyrt::param("max_candidates", "int", 1000))})
      .override(hooks::data_store::update, &update,
                "Rewrite the text and merged metadata of every matching record by partial upserts\n"
                "in batches; other fields keep their values.")
;
  // Four of these underscored methods are also called by name from the C++ above: the schema, the
  // two converters and the metadata updates. Renaming one here means changing its pyrt::name there
  // as well.
  mv::add_delete_and_clear(cls, &delete_)
      .method("_create_fulltext_schema", &create_fulltext_schema, pyrt::result_type{"Any"},
              "The collection schema: id, the analysed text field, sparse_vector, metadata.")
      .method("_convert_to_chunks", &convert_to_chunks, arg("results", "list[dict[str, Any]]"),
              pyrt::result_type{"list[Chunk]"}, "One chunk per row, in order.")
      .method("_convert_single_result_to_chunk", &convert_single_result_to_chunk, arg("result", "dict[str, Any]"),
              pyrt::result_type{"Chunk"}, "The chunk of one row (no score).")
      .method("_prepare_metadata_updates", &prepare_metadata_updates, arg("update_values", "dict[str, Any]"),
              pyrt::result_type{"dict[str, Any]"},
              "The \"metadata\" map of the update, then its other top-level keys but \"content\".")
      .method("_extract_words", &extract_words, arg("text", "str"), pyrt::result_type{"list[str]"},
              "The lower-cased words (runs of word characters) of the text.");
  cls.finish(fulltext_class);
  pyrt::set_exports(m, {"MilvusFulltextCapability"});
}

}  // namespace milvus_fulltext
}  // namespace
