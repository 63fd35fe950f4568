// vorn_datastore.data_store.milvus.vector: MilvusVectorCapability, chunks with
// one dense vector each in one collection under an IVF_FLAT or HNSW index,
// searched with metric-specific similarity scores.
#include <string>

#include <pybind11/pybind11.h>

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
#include "vorn_datastore/data_store/milvus/_support/vectors.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/milvus/classes.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace mv = vorn::datastore::milvus;

namespace {
namespace milvus_vector {

using vorn::datastore::handles::base_BaseVectorCapability;
using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::core_Chunk;
// A reference, not a copy, so a class stored in the shared handle after this line runs is still
// seen here. Using it takes two calls: the first yields the class, the second makes an instance.
pyrt::Exported& translator_MilvusQueryTranslator = vorn::datastore::milvus::query_translator_class;
using pyrt::stdlib::asyncio_Lock;
// The module itself, kept when it runs. Its default tables are module
// constants read from it at each use, so a table a caller binds there in
// place of the original is the one used.
py::handle this_module;
py::object vector_INDEX_PARAMS_MAP() { return this_module.attr(pyrt::name<"INDEX_PARAMS_MAP">()); }
py::object vector_DISTANCE_METRIC_CONFIG() { return this_module.attr(pyrt::name<"DISTANCE_METRIC_CONFIG">()); }

// Applies when a search has no options, or when their limit is None or 0.
constexpr long kDefaultTopK = 10;

// Filled by cls.finish at the end of the module body. init needs it to find the base class, so no
// instance can be set up before that point.
pyrt::Exported& vector_class = vorn::datastore::milvus::vector_capability_class;

// Read from the object at each use, so a field name changed after construction takes effect on the
// next operation.
py::object vector_field_of(py::handle self) { return self.attr(pyrt::name<"vector_field">()); }

// A search's further named parameters replace its fixed entries of the same name.
void replace_with_kwargs(py::dict& call, const py::kwargs& kwargs) {
  // The last write wins: a search passing limit=50 by name overrides the computed limit. The
  // caller therefore has to run this after its fixed entries and before whatever must not be
  // overridden.
  for (auto item : kwargs) call[item.first] = item.second;
}

// Raises ValueError, for example "Vector dimension mismatch: expected 768, got 384". It never
// returns, so callers need no return after it and may rely on the length from there on.
[[noreturn]] void dimension_mismatch(py::handle self, std::size_t length) {
  throw py::value_error("Vector dimension mismatch: expected " + pyrt::shown(self.attr("dimension")) + ", got " +
                        std::to_string(length));
}

void init(py::object self, py::object collection_name, py::object client, py::object uri, py::object em_invoker,
          py::object dimension, py::object distance_metric, py::object vector_field, py::object id_max_length,
          py::object content_max_length, py::object encryption, py::object default_batch_size, py::object index_type,
          py::object index_params, py::object query_field) {
  // The base class receives the embedding invoker, the encryption and the batch size, and keeps
  // whatever the methods inherited from it need. The remaining settings are stored on the object
  // below.
  pyrt::super_(vector_class, self)
      .attr("__init__")(py::arg("em_invoker") = em_invoker, py::arg("encryption") = encryption,
                        py::arg("default_batch_size") = default_batch_size);
  self.attr("collection_name") = collection_name;
  self.attr("client") = client;
  // May be None at this point. Each operation that needs the number awaits resolve_dimension
  // before reading it.
  self.attr("dimension") = dimension;
  self.attr("distance_metric") = distance_metric;
  self.attr("vector_field") = vector_field;
  self.attr("id_max_length") = id_max_length;
  self.attr("content_max_length") = content_max_length;
  // The logger takes the name of the object's actual class, so a subclass logs under its own name.
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  self.attr("_query_translator") = translator_MilvusQueryTranslator()();
  // One lock for each capability object. It makes ensure_index calls on this object run one after
  // another, so two of them cannot both find the collection missing and both create it.
  self.attr("_index_creation_lock") = asyncio_Lock()();
  self.attr("_uri") = uri;
  // Used by ensure_index when its own index arguments are None.
  self.attr("_index_type") = index_type;
  self.attr("_index_params") = index_params;
  self.attr("_query_field") = query_field;
}

// The dimension, read from the collection at the first awaited operation when
// the store registered the capability inside a running event loop.
pyrt::Task resolve_dimension(py::object self) {
  // Makes the call cheap to repeat: once a dimension is known, given or inferred, nothing is asked
  // of the server. That is why each operation can simply begin with it.
  if (!self.attr("dimension").is_none()) co_return py::none();
  py::object dimension = co_await mv::infer_dimension(mv::client_of(self), mv::collection_of(self),
                                                      vector_field_of(self));
  // Stored on the object, so the length checks, the schema and later calls share the same number.
  self.attr("dimension") = dimension;
  co_return py::none();
}

// Reads the dimension as it stands, so it has to be resolved first; ensure_index does that before
// calling this.
py::object create_vector_schema(py::object self, py::object query_field) {
  try {
    py::object data_type = py::reinterpret_borrow<py::object>(mv::pymilvus_DataType());
    py::object schema = pyrt::python_errors<&mv::create_base_schema>(
        mv::client_of(self), query_field, self.attr("id_max_length"), self.attr("content_max_length"));
    // The dimension is fixed in the schema from here on, which is why vectors are checked against
    // the same attribute before they are written or searched.
    schema.attr("add_field")(py::arg("field_name") = vector_field_of(self),
                             py::arg("datatype") = data_type.attr("FLOAT_VECTOR"),
                             py::arg("dim") = self.attr("dimension"));
    return schema;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // The cause is logged here because the error raised next carries fixed text only. Failures
    // nest: a "Failed to create base schema: ..." error becomes the cause of this one, which in
    // turn becomes the cause of "Failed to create index".
    mv::log_collection(mv::logger_of(self), "error", "Failed to create vector schema", mv::collection_of(self),
                       e.value());
    pyrt::raise_from(PyExc_RuntimeError, "Failed to create vector schema", e);
  }
}

// The unnamed first parameter is the capability itself, which plays no part in the choice. An
// empty dict counts as not given, so {} selects the table's entry just as None does.
py::object get_index_params(py::object, py::object index_type, py::object index_params) {
  if (!index_params.is_none() && pyrt::truth(index_params)) return index_params;
  py::object found = mv::get_or(vector_INDEX_PARAMS_MAP(), index_type, py::none());
  // An index type that the table does not list is no error here: it goes to the server with empty
  // parameters.
  if (found.is_none()) return py::dict();
  return found;
}

pyrt::Task has_vector_index(py::object self) {
  py::object request = mv::client_of(self).attr("list_indexes")(mv::collection_of(self));
  py::object listing = co_await pyrt::await_(std::move(request));
  // Both None and an empty listing mean that there is no index.
  if (listing.is_none() || !pyrt::truth(listing)) co_return py::bool_(false);
  py::object field = vector_field_of(self);
  for (py::handle entry : listing) {
    // The client answers index names (an index is named after its field unless
    // named otherwise) or descriptions with "field_name".
    py::object name = PyUnicode_Check(entry.ptr()) ? py::reinterpret_borrow<py::object>(entry)
                                                  : mv::get_or(entry, "field_name", py::none());
    // A description without "field_name" yields None, which does not equal a field name, so the
    // loop moves on to the next entry.
    if (name.equal(field)) co_return py::bool_(true);
  }
  co_return py::bool_(false);
}

// Settles the settings, then the dimension, then takes the lock; under it, makes whatever is
// missing in the order collection, index, load. Calling it again is harmless, since existing parts
// are detected and kept. Further named arguments are accepted and ignored.
pyrt::Task ensure_index(py::object self, py::object index_type, py::object index_params, py::object query_field,
                        py::kwargs) {
  if (index_type.is_none()) index_type = self.attr("_index_type");
  if (index_params.is_none()) index_params = self.attr("_index_params");
  // A given name is also stored on the object and replaces the one from construction, so the text
  // field that this call uses stays the object's setting afterwards.
  if (query_field.is_none()) query_field = mv::field_of(self);
  else self.attr("_query_field") = query_field;
  // Only the class is needed, for its prepare_index_params below.
  pyrt::Held<> client_class = py::reinterpret_borrow<py::object>(mv::pymilvus_AsyncMilvusClient());
  // Must come before the collection is created, because the schema reads the dimension. It also
  // runs before the lock is taken and outside the try, so a failure here leaves nothing to release
  // and reaches the caller without the "Failed to create index" wrapping.
  co_await resolve_dimension(self);
  pyrt::Held<> lock = self.attr("_index_creation_lock");
  py::object acquire = lock.attr("acquire")();
  // Awaited before the try, so that the handler's release runs only when the lock was really
  // acquired.
  co_await pyrt::await_(std::move(acquire));
  pyrt::Held<> failure;
  try {
    pyrt::Held<> collection = mv::collection_of(self);
    py::object exists_request = pyrt::call_method(mv::client_of(self), pyrt::name<"has_collection">(), collection);
    // Remembered because it decides further down whether a collection that already has an index
    // still needs loading.
    const bool existed = pyrt::truth(co_await pyrt::await_(std::move(exists_request)));
    if (!existed) {
      // Looked up by name on the object, so a subclass can supply a different schema.
      pyrt::Held<> schema = pyrt::call_method(self, pyrt::name<"_create_vector_schema">(), query_field);
      py::object create = mv::client_of(self).attr("create_collection")(py::arg("collection_name") = collection,
                                                                    py::arg("schema") = schema);
      co_await pyrt::await_(std::move(create));
    }
    // Asked for a collection just created as well: if creation already left it with an index, that
    // index is kept and no second one is requested.
    pyrt::Held<> indexed = co_await has_vector_index(self);
    if (pyrt::truth(indexed)) {
      // A collection that was there before, with its index, is left in whatever load state it has.
      // Only one made by this call is loaded here.
      if (!existed) {
        py::object load = pyrt::call_method(mv::client_of(self), pyrt::name<"load_collection">(), collection);
        co_await pyrt::await_(std::move(load));
      }
      mv::log_collection(mv::logger_of(self), "info", "Index already exists. Skipping index creation.", collection);
    } else {
      // Index parameters are made without a connection (no second client, no credentials needed).
      pyrt::Held<> params = client_class.attr("prepare_index_params")();
      // The metric comes from the same attribute as the default search parameters. The two have to
      // agree, because Milvus rejects a search whose metric differs from that of the index.
      params.attr("add_index")(py::arg("field_name") = vector_field_of(self), py::arg("index_type") = index_type,
                               py::arg("metric_type") = self.attr("distance_metric"),
                               py::arg("params") = pyrt::call_method(self, pyrt::name<"_get_index_params">(),
                                                                     index_type, index_params));
      py::object create_index = mv::client_of(self).attr("create_index")(py::arg("collection_name") = collection,
                                                                     py::arg("index_params") = params);
      co_await pyrt::await_(std::move(create_index));
      // Comes after the index because Milvus refuses to load a collection whose vector field has
      // no index. This branch also loads a collection that existed but lacked one.
      py::object load = pyrt::call_method(mv::client_of(self), pyrt::name<"load_collection">(), collection);
      co_await pyrt::await_(std::move(load));
      mv::log_collection(mv::logger_of(self), "info", ("Created " + pyrt::shown(index_type) + " index.").c_str(),
                         collection);
    }
  } catch (py::error_already_set& e) {
    // Releases first, for cancellation as well as ordinary errors, since otherwise the next
    // ensure_index on this object would wait forever. Both ways on from here throw, so the release
    // after the handler is not reached a second time.
    lock.attr("release")();
    // A cancelled task must see its own CancelledError, so whatever is not an Exception goes on
    // unchanged and unlogged.
    if (!e.matches(PyExc_Exception)) throw;
    mv::log_collection(mv::logger_of(self), "error", "Failed to create index", mv::collection_of(self), e.value());
    pyrt::raise_from(PyExc_RuntimeError, "Failed to create index", e);
  }
  lock.attr("release")();
  co_return py::none();
}

// Works in two passes over the pairs: the first checks them and gathers the vectors, the second
// builds the rows. The argument therefore needs a length and must allow repeated iteration; a
// generator would not do.
pyrt::Task create_from_vector(py::object self, py::object chunk_vectors, py::kwargs kwargs) {
  // An empty batch ends before any server call, so it does not bring a collection into being.
  if (py::len(chunk_vectors) == 0) co_return py::none();
  co_await resolve_dimension(self);
  co_await mv::ensure_collection(self);
  const long long dimension = pyrt::to_integer(self.attr("dimension"), "dimension");
  pyrt::Held<> query_field = mv::field_of(self);
  pyrt::Held<> vector_field = vector_field_of(self);
  // All vectors are read into one contiguous block (length checked) and
  // handed to the client as rows of it.
  pyrt::Held<py::list> rows;
  pyrt::Held<py::list> vectors;
  for (py::handle pair : chunk_vectors) {
    py::object chunk = pair[py::int_(0)];
    // Tested for each pair before the first row is built, so one wrong item rejects the whole
    // batch.
    if (!pyrt::isinstance(chunk, core_Chunk())) throw py::value_error("Expected Chunk, got " + pyrt::type_name(chunk));
    vectors.append(pair[py::int_(1)]);
  }
  // The callback receives the length of a vector that does not fit and throws, which ends the call
  // before the upsert.
  pyrt::Held<py::list> block =
      mv::vector_rows(vectors, dimension, [&](std::size_t length) { dimension_mismatch(self, length); });
  // Runs in step with the pairs. The vectors were gathered in the same order, so block[i] belongs
  // to the i-th chunk; skipping a pair in one loop but not in the other would attach vectors to
  // the wrong chunks.
  std::size_t i = 0;
  for (py::handle pair : chunk_vectors) {
    py::object chunk = pair[py::int_(0)];
    py::dict row;
    // The chunk's own id is the primary key, so writing a chunk whose id is already stored
    // replaces that record instead of adding another.
    row["id"] = chunk.attr("id");
    row[query_field] = chunk.attr("content");
    row["metadata"] = mv::stored_metadata(chunk.attr("metadata"));
    row[vector_field] = block[i++];
    rows.append(row);
  }
  co_return co_await mv::upsert_entities(self, rows, kwargs);
}

// The table's entry comes first, so a caller's table can add parameters beyond the metric.
py::object default_search_params(py::object self) {
  py::object metric = self.attr("distance_metric");
  py::object entry = mv::get_or(vector_DISTANCE_METRIC_CONFIG(), metric, py::none());
  if (!entry.is_none()) return entry["search_params"];
  // A metric that the table lacks still gets its name sent: "HAMMING" gives {"metric_type":
  // "HAMMING"}.
  py::dict params;
  params["metric_type"] = metric;
  return params;
}

py::object distance_to_similarity(py::object self, py::object distance) {
  py::object entry = mv::get_or(vector_DISTANCE_METRIC_CONFIG(), self.attr("distance_metric"), py::none());
  // Without an entry there is no known scale, so the engine's number is used as the score
  // unchanged.
  if (entry.is_none()) return distance;
  return entry["similarity_fn"](distance);
}

py::list convert_search_results(py::object self, py::object results) {
  py::list out;
  if (results.is_none() || !pyrt::truth(results)) return out;
  // The engine answers one hit list for each query vector. The search here sends a single vector,
  // so the first list holds all its hits.
  py::object hits = results[py::int_(0)];
  if (hits.is_none() || !pyrt::truth(hits)) return out;
  py::object query_field = mv::field_of(self);
  // Built once, on the first call, and released on purpose: the reference is never dropped, so no
  // destructor touches Python while the interpreter shuts down. The order of the names must match
  // the order of the values passed to the Chunk call below.
  static py::handle names = py::make_tuple("id", "content", "metadata", "score").release();
  for (py::handle hit : hits) {
    py::object id = mv::get_or(hit, "id", py::none());
    // A hit without an entity is read as an empty one, giving a chunk with "" as content and {} as
    // metadata.
    py::object entity = mv::get_or(hit, "entity", py::dict());
    // Goes through the object by name, so a subclass can change the scoring without replacing the
    // conversion.
    py::object score = pyrt::call_method(self, pyrt::name<"_distance_to_similarity">(), mv::get_or(hit, "distance", py::none()));
    py::object content = mv::get_or(entity, query_field, py::str(""));
    py::object metadata = mv::get_or(entity, "metadata", py::none());
    // None alone cannot tell a missing key from a stored null, hence the second test: a missing
    // key becomes {}, while a stored null stays None.
    if (metadata.is_none() && !pyrt::contains(entity, py::str("metadata"))) metadata = py::dict();
    out.append(pyrt::call_kw(core_Chunk(), names, id, content, metadata, score));
  }
  return out;
}

pyrt::Task retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                              py::object search_params, py::kwargs kwargs) {
  co_await resolve_dimension(self);
  const std::size_t length = py::len(vector);
  // Checked before the filters are translated and before the search request, so a vector of the
  // wrong length costs no search.
  if (static_cast<long long>(length) != pyrt::to_integer(self.attr("dimension"), "dimension"))
    dimension_mismatch(self, length);
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  const std::string expression = mv::translate_with(mv::translator_of(self), normalized);
  long long limit = kDefaultTopK, offset = 0;
  if (!options.is_none()) {
    py::object l = options.attr("limit");
    // A limit of 0 is treated as unset and leaves the default of 10; it does not ask for an empty
    // page.
    if (!l.is_none() && pyrt::to_integer(l, "limit") != 0) limit = pyrt::to_integer(l, "limit");
    py::object o = options.attr("offset");
    if (!o.is_none()) offset = pyrt::to_integer(o, "offset");
  }
  pyrt::Held<py::dict> call;
  call["collection_name"] = mv::collection_of(self);
  pyrt::Held<py::list> data;
  // A batch of one, which is what lets the conversion read just the first hit list.
  data.append(vector);
  call["data"] = data;
  call["anns_field"] = vector_field_of(self);
  // Given parameters replace the defaults whole and are not merged with them, so a metric_type
  // needed by the search has to be among them.
  call["search_params"] = search_params.is_none() ? pyrt::call_method(self, pyrt::name<"_get_default_search_params">())
                                                  : search_params;
  // The page starts after the offset: the server is asked for offset + limit hits.
  call["limit"] = py::int_(limit + offset);
  pyrt::Held<py::list> fields;
  // The conversion reads the text and the metadata from the hit's entity, so both have to be
  // requested. The vector is not, and the returned chunks do not carry it.
  fields.append("id");
  fields.append(mv::field_of(self));
  fields.append("metadata");
  call["output_fields"] = fields;
  replace_with_kwargs(call, kwargs);
  // Set after the named arguments, so the translated filters win over a "filter" passed by name.
  // With no filters the expression is empty and a passed "filter" stays in force.
  if (!expression.empty()) call["filter"] = py::str(expression);
  py::object request = mv::client_of(self).attr("search")(**call);
  py::object results = co_await pyrt::await_(std::move(request));
  py::object chunks = pyrt::call_method(self, pyrt::name<"_convert_search_results_to_chunks">(), results);
  // Without options the offset was 0, so there is nothing to cut and the converted list is
  // returned as it is.
  if (!options.is_none()) chunks = mv::apply_query_options(chunks, options);
  co_return chunks;
}

// Reads the matching records, merges the new values into them in memory, and writes them back. All
// checks on vectors happen between the read and the write, so a failing one leaves the collection
// as it was.
pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size,
                  py::kwargs kwargs) {
  co_await resolve_dimension(self);
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  // Stops an update without usable filters before the query, where it could otherwise reach every
  // record. This is a warning, not an error, so the caller sees a normal return.
  if (pyrt::truth(pyrt::call_method(self, pyrt::name<"_should_skip_update">(), normalized))) {
    mv::logger_of(self).attr("warning")("No filters provided for update operation. Skipping update.");
    co_return py::none();
  }
  pyrt::Held<> query_field = mv::field_of(self);
  pyrt::Held<> vector_field = vector_field_of(self);
  pyrt::Held<py::list> fields;
  fields.append("id");
  fields.append(query_field);
  fields.append("metadata");
  // Read along with the text so that a record can be written back with its stored vector when the
  // update brings none.
  fields.append(vector_field);
  pyrt::Held<> rows = co_await mv::query_update_records(mv::client_of(self), mv::collection_of(self), normalized,
                                                        mv::translator_of(self), fields, mv::logger_of(self));
  // None means there is nothing to rewrite, and the call ends without a write.
  if (rows.is_none()) co_return py::none();
  // Yields the entities in the order of the rows; the loop below pairs them by position.
  pyrt::Held<py::list> entities = mv::update_entities(rows, update_values, query_field);
  // The presence of the key decides, not its value: an update that names "vector" must give a real
  // vector, as its length is taken next.
  const bool has_vector = pyrt::contains(update_values, py::str("vector"));
  pyrt::Held<> new_vector = has_vector ? py::object(update_values["vector"]) : py::none();
  if (has_vector) {
    // Checked once, because the same new vector goes to each matching record.
    const std::size_t length = py::len(new_vector);
    if (static_cast<long long>(length) != pyrt::to_integer(self.attr("dimension"), "dimension"))
      dimension_mismatch(self, length);
  }
  std::size_t i = 0;
  for (py::handle row : rows) {
    py::object entity = entities[i++];
    py::object stored = mv::get_or(row, vector_field, py::none());
    if (has_vector) {
      entity[vector_field] = new_vector;
    } else if (!stored.is_none()) {
      // Puts the stored vector back unchanged, which suits an update that touches only metadata.
      entity[vector_field] = stored;
    } else {
      // Reached when the update has no vector and the record came back without one. It throws
      // before the first batch is sent.
      throw py::value_error(
          "Missing vector for update. Base update orchestration should provide 'vector' when content is changed.");
    }
  }
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  co_await mv::upsert_batches(mv::client_of(self), mv::collection_of(self), entities, resolved,
                              mv::kwargs_or_none(kwargs));
  co_return py::none();
}

// Negative products become 0, and there is no upper bound: -0.4 gives 0 and 2.5 gives 2.5. NaN
// also gives 0, because its comparison with 0 is false.
double ip_similarity(double distance) { return distance > 0 ? distance : 0.0; }
double cosine_similarity(double similarity) {
  // The engine reports the cosine similarity itself (larger is nearer).
  const double score = (1.0 + similarity) / 2.0;
  // Maps -1, 0 and 1 to 0, 0.5 and 1. The clamp catches rounding in the engine: a similarity of
  // 1.0000002 would give 1.0000001 and is cut to 1.
  return score < 0 ? 0.0 : (score > 1 ? 1.0 : score);
}

PYRT_MODULE("vorn_datastore.data_store.milvus.vector", "The Milvus vector capability.") {
  using pyrt::arg;
  const py::object none = py::none();
  // this_module is a plain handle that owns nothing, so the extra reference keeps the module alive
  // for the table lookups made at each call.
  this_module = m.inc_ref();
  m.attr("INDEX_PARAMS_MAP") = mv::default_index_params_map();
  py::object converter = py::module_::import("vorn_datastore.utils.converter");
  pyrt::def(m, "ip_distance_to_similarity", &ip_similarity, arg("distance", "float"), pyrt::result_type{"float"},
            "The inner product as a score: the larger of the distance and 0.");
  pyrt::def(m, "cosine_similarity_to_score", &cosine_similarity, arg("similarity", "float"),
            pyrt::result_type{"float"},
            "The engine's cosine similarity (-1 to 1, larger is nearer) as a score: (1 + s) / 2.");
  py::dict metrics;
  // Adds one row of the metric table. The name serves both as the key matched against
  // distance_metric and as the metric_type sent to the engine, so the two cannot drift apart.
  auto metric = [&](const char* name, py::object fn) {
    py::dict entry;
    py::dict params;
    params["metric_type"] = name;
    entry["search_params"] = params;
    entry["similarity_fn"] = fn;
    metrics[name] = entry;
  };
  metric("L2", converter.attr("l2_distance_to_similarity_score"));
  // Fetched from the module, so both score functions have to be defined above this point. The
  // table holds the function objects themselves: rebinding the module's function later does not
  // change the scoring, while replacing the table's entry does.
  metric("COSINE", m.attr("cosine_similarity_to_score"));
  metric("IP", m.attr("ip_distance_to_similarity"));
  // Must carry exactly the name that vector_DISTANCE_METRIC_CONFIG looks up.
  m.attr("DISTANCE_METRIC_CONFIG") = metrics;
  py::dict annotations;
  annotations["INDEX_PARAMS_MAP"] = "dict[str, dict[str, Any]]";
  annotations["DISTANCE_METRIC_CONFIG"] = "dict[str, dict[str, Any]]";
  m.attr("__annotations__") = annotations;

  pyrt::ClassBuilder cls(m, "MilvusVectorCapability",
                         "Dense-vector capability on one Milvus collection: \"id\", the text field,\n"
                         "\"metadata\" (JSON) and the vector field, under one IVF_FLAT or HNSW index with\n"
                         "metric L2, IP or COSINE. Scores: L2 1 / (1 + d), COSINE (1 + s) / 2, IP the\n"
                         "inner product (at least 0). The collection and its index are made by the\n"
                         "first write that finds the collection missing, or by ``ensure_index``.");
  mv::begin_capability(cls, base_BaseVectorCapability(), "VECTOR")
      .annotate("dimension", "int | None")
      .annotate("distance_metric", "str")
      .annotate("vector_field", "str")
      .annotate("id_max_length", "int")
      .annotate("content_max_length", "int")
      .method("__init__", &init, arg("collection_name", "str"), arg("client", "AsyncMilvusClient"),
              arg("uri", "str | None"), arg("em_invoker", "BaseEMInvoker"), arg("dimension", "int | None"),
              arg("distance_metric", "str") = "L2", arg("vector_field", "str") = "dense_vector",
              arg("id_max_length", "int") = 100, arg("content_max_length", "int") = 65535,
              arg("encryption", "EncryptionCapability | None") = none, arg("default_batch_size", "int | None") = none,
              arg("index_type", "str") = "IVF_FLAT", arg("index_params", "dict[str, Any] | None") = none,
              arg("query_field", "str") = "content", pyrt::result_type{"None"},
              "Keep the settings; no server call. ``index_type``, ``index_params`` and\n"
              "``query_field`` are what a collection made on the first write gets. A\n"
              "``dimension`` of None is read from the existing collection at the first operation.")
      .override(hooks::vector::ensure_index, &ensure_index,
                "Under the capability's lock: create the collection when missing (text field\n"
                "``query_field``), then the vector index when the vector field has none, and load\n"
                "it. None takes the capability's settings. Failures raise RuntimeError\n"
                "\"Failed to create index\".",
                {pyrt::differ::insert(pyrt::param("index_type", "str | None", nullptr)),
                 pyrt::differ::insert(pyrt::param("index_params", "dict[str, Any] | None", nullptr)),
                 pyrt::differ::insert(pyrt::param("query_field", "str | None", nullptr))})
      .override(hooks::vector::create_from_vector, &create_from_vector,
                "Upsert one batch of chunks with their vectors; every pair is checked (Chunk, length)\n"
                "before anything is written.")
      .method("_create_vector_schema", &create_vector_schema, arg("query_field", "str") = "content",
              pyrt::result_type{"Any"}, "The base schema and the FLOAT_VECTOR field of ``dimension``.")
      .method("_has_vector_index", &has_vector_index, pyrt::result_type{"bool"},
              "Whether the vector field has an index.")
      .method("_get_index_params", &get_index_params, arg("index_type", "str"),
              arg("index_params", "dict[str, Any] | None"), pyrt::result_type{"dict[str, Any]"},
              "Non-empty custom parameters, else INDEX_PARAMS_MAP's entry (an empty dict for others).")
      .override(hooks::vector::retrieve_by_vector, &retrieve_by_vector,
                "The nearest chunks with their scores, in the engine's order: offset + limit hits\n"
                "(limit 10 when unset or 0) are asked for and the page after the offset kept.",
                {pyrt::differ::insert(pyrt::param("search_params", "dict[str, Any] | None", nullptr))})
      .method("_get_default_search_params", &default_search_params, pyrt::result_type{"dict[str, Any]"},
              "The search parameters of the metric.")
      .method("_convert_search_results_to_chunks", &convert_search_results, arg("results", "Any"),
              pyrt::result_type{"list[Chunk]"}, "The hits of the first query vector as scored chunks.")
      .method("_distance_to_similarity", &distance_to_similarity, arg("distance", "float"),
              pyrt::result_type{"float"}, "The score of a reported distance under the metric.")
      .override(hooks::data_store::update, &update,
                "Rewrite text, merged metadata and vector (the new one, else the stored one) of every\n"
                "matching record by partial upserts in batches.")
;
  mv::add_delete_and_clear(cls, &mv::delete_method);
  // Has to stay last, after all methods are added: it fills vector_class, through which init
  // reaches the base constructor.
  cls.finish(vector_class);
}

}  // namespace milvus_vector
}  // namespace
