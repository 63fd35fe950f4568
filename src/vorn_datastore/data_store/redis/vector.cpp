// vorn_datastore.data_store.redis.vector: RedisVectorCapability, chunks as
// hashes with a packed float32 vector under "<index>::<id>", searched through
// one search index with a FLAT cosine vector field (RedisVL's asynchronous
// index for loads, filter queries and clearing; the nearest-neighbour search
// is one FT.SEARCH sent through the client, its text built and its reply read
// here).
//
// The index may be shared with the full-text capability of the same store.
// Whoever operates first creates it; the other adopts it and adds the fields
// it needs and lacks (FT.ALTER): the vector capability adds id, content and
// the vector field, and the metadata fields of the batches it writes. Its
// cache of the index's fields is read again whenever this process changed the
// index's field list (see index_setup.hpp).
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/redis/hash_layout.hpp"
#include "core/redis/query_syntax.hpp"
#include "core/similarity/scores.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/milvus/_support/records.hpp"
#include "vorn_datastore/data_store/redis/_support/id_cursor.hpp"
#include "vorn_datastore/data_store/redis/_support/index_setup.hpp"
#include "vorn_datastore/data_store/redis/_support/native.hpp"
#include "vorn_datastore/data_store/redis/fulltext.hpp"
#include "vorn_datastore/data_store/redis/query.hpp"
#include "vorn_datastore/data_store/redis/query_translator.hpp"
#include "vorn_datastore/data_store/redis/vector.hpp"
#include "vorn_datastore/constants.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace rq = vorn::core::redis;
namespace rs = vorn::datastore::redis;
namespace query = vorn::datastore::redis::query;

namespace {

using pyrt::stdlib::asyncio_Lock;
using pyrt::stdlib::functools_partial;
using pyrt::stdlib::json_JSONDecodeError;
using pyrt::stdlib::json_loads;
using vorn::datastore::handles::base_BaseVectorCapability;
using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::core_LoggerManager;

// Calling one of these handles with no arguments gives the Python object it names, which is why
// the code reads redisvl_IndexSchema().attr(...) and why a constructor call has two pairs of
// parentheses.
pyrt::Lazy redisvl_AsyncSearchIndex{pyrt::optional::redisvl_index, "AsyncSearchIndex"};
pyrt::Lazy redisvl_IndexSchema{pyrt::optional::redisvl_schema, "IndexSchema"};
pyrt::Lazy redisvl_RedisSearchError{"redisvl.exceptions", "RedisSearchError"};
pyrt::Lazy redis_RedisError{"redis.exceptions", "RedisError"};
pyrt::Lazy redisvl_FilterQuery{pyrt::optional::redisvl_query, "FilterQuery"};
pyrt::Exported& constants_DefaultBatchSize = vorn::datastore::constants::default_batch_size_enum;

constexpr long kDefaultTopK = 10;
// Serves as the result cap of retrieve_by_filters, the page size of get_chunk_ids and the window
// of each search in delete_. The delete loop stops on a page with fewer results than this, so the
// size it asks for and the size it compares with must stay the same value.
constexpr long kFilterQueryNumResults = 10000;  // DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS

// Filled by cls.finish at the end of the module set-up. init hands it to super_ to reach the base
// constructor, so no capability can be built before the set-up has run.
pyrt::Exported& vector_class = rs::vector_capability_class;
// Set once during module set-up from a released object. The reference is kept for the life of the
// process, so no static destructor touches a Python object after the interpreter has shut down.
py::handle id_pages_class;  // _ChunkIdPages

// --- small accessors -----------------------------------------------------------------------------

py::object logger_of(py::handle self) { return self.attr(pyrt::name<"_logger">()); }
py::object client_of(py::handle self) { return self.attr(pyrt::name<"client">()); }
py::object index_name_of(py::handle self) { return self.attr(pyrt::name<"index_name">()); }
py::object translator_of(py::handle self) { return self.attr(pyrt::name<"_query_translator">()); }
// Returns an owned copy, so coroutines can keep the name across a co_await without depending on
// the Python string staying alive.
std::string name_text(py::handle self) { return std::string(pyrt::utf8(index_name_of(self), "index_name")); }

void info(py::handle self, const std::string& message) { logger_of(self).attr("info")(py::str(message)); }

bool is_true(py::handle obj) { return pyrt::truth(obj); }

// The chunk-hash key of a chunk id: "<index>::<id>".
py::str key_of(const std::string& index, py::handle id) {
  // Writing and deleting both build their keys here, so a delete reaches the hash that the create
  // wrote. The form must also agree with the prefix in build_index_schema, because the index
  // covers only hashes whose keys start with that prefix.
  return py::str(rq::chunk_key(index, std::string(pyrt::utf8(id, "A chunk id"))));
}

// --- construction ----------------------------------------------------------------------------------

// The field configurations the capability's filters are written for: the
// chunk id's TAG field, then the index's metadata fields (a metadata key
// "id" never decides how a filter on the chunk id is written).
py::list filter_fields(py::object self) {
  py::list out;
  py::dict id;
  id["name"] = "id";
  id["type"] = "tag";
  out.append(id);
  // Goes through the Python attribute, so an override in a subclass is used. The call may block on
  // a server read when the cache is stale; search, delete and update run ensure_index_exists
  // first, which normally leaves the cache current.
  py::object fields = pyrt::call_method(self, pyrt::name<"_get_filterable_fields">());
  // With no field list the result still holds the id entry, so filters on the chunk id can be
  // written for an index without metadata fields.
  if (!fields.is_none())
    for (py::handle field : py::reinterpret_borrow<py::iterable>(fields)) out.append(field);
  return out;
}

// Stores its arguments and an empty starting state. The index handle, vector dimension and field
// cache begin as None and are filled by the first operation that needs them.
void init(py::object self, py::object index_name, py::object client, py::object em_invoker, py::object encryption,
          py::object default_batch_size) {
  py::list modules;
  modules.append("redisvl");
  vorn::core_lib::check_optional_packages(modules, py::str("redis"));
  pyrt::super_(vector_class, self)
      .attr("__init__")(py::arg("em_invoker") = em_invoker, py::arg("encryption") = encryption,
                        py::arg("default_batch_size") = default_batch_size);
  redisvl_AsyncSearchIndex();  // a broken installation fails here
  self.attr("index_name") = index_name;
  self.attr("client") = client;
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  // Turns true only after self.index has been set, in adopt_index and in ensure_index_exists
  // alike, so a true flag means there is a handle to use. The reverse does not hold: a handle can
  // exist for a moment while the index is still being created.
  self.attr("_index_ensured") = false;
  self.attr("_filterable_fields") = py::none();
  self.attr("_vector_dim") = py::none();
  self.attr("index") = py::none();
  // Created once and kept for the life of the process. The partial below binds the capability, so
  // all translators share this one function while each asks its own capability for the fields.
  static py::handle filter_fields_function =
      pyrt::native_function("filter_fields", &filter_fields, py::arg("capability")).release();
  py::object translator = rs::query_translator_class()(
      py::arg("get_filterable_fields") = functools_partial()(filter_fields_function, self));
  // filters on metadata keys the index lacks are refused
  translator.attr("_index_name") = index_name;
  self.attr("_query_translator") = translator;
  // Guards only the probe embedding in get_vector_dimensions.
  self.attr("_vector_dim_lock") = asyncio_Lock()();
  // The starting number has no effect while _filterable_fields is None, since fields_current tests
  // for that first.
  self.attr("_fields_generation") = py::int_(0);
}

// --- the index's fields ------------------------------------------------------------------------------

py::set excluded_fields() {
  // These names are the capability's own hash fields. build_index_schema adds id, content and
  // vector itself, so letting them through as metadata fields would list them twice in the schema.
  py::set excluded;
  for (const char* name : {"content", "metadata", "id", "vector"}) excluded.add(py::str(name));
  return excluded;
}

// Only None means the fields were not read; an empty list is a valid cached answer. A cache
// stamped with generation 3 is current while the process-wide counter for this index name is 3 and
// becomes stale as soon as it reads 4.
bool fields_current(py::handle self) {
  py::object cached = self.attr("_filterable_fields");
  if (cached.is_none()) return false;
  const auto generation = rs::schema_generation(name_text(self));
  return pyrt::to_integer(self.attr("_fields_generation"), "generation") == static_cast<long long>(generation);
}

// The fields read from the index (blocking), cached until this process
// changes the index's field list.
py::object get_filterable_fields(py::object self) {
  // The cached object itself is handed out, not a copy, so a caller that changed the list would
  // change the cache for everyone.
  if (fields_current(self)) return self.attr("_filterable_fields");
  // The generation is taken before the read on purpose. If the field list changes while the read
  // runs, say from 3 to 4, the result is stored under 3 and the next fields_current call sees the
  // mismatch and reads again. Taken afterwards, it could mark an old list as current.
  const auto generation = rs::schema_generation(name_text(self));
  py::object fields =
      query::get_filterable_fields_from_index(index_name_of(self), client_of(self), py::none(), excluded_fields());
  self.attr("_filterable_fields") = fields;
  self.attr("_fields_generation") = py::int_(generation);
  return fields;
}

// The fields read off the event loop (a worker thread does the blocking read).
pyrt::Task read_fields(py::object self) {
  // Clearing the cache forces the method called below past its own cache test, so a fresh read
  // happens even when the generation has not moved.
  self.attr("_filterable_fields") = py::none();
  pyrt::Held<> read = self.attr("_get_filterable_fields");
  co_return co_await pyrt::to_thread(read);
}

pyrt::Task refresh_fields(py::object self) {
  // When the cache is current this returns without a thread or a server call, which keeps repeated
  // operations on an ensured index cheap.
  if (fields_current(self)) co_return py::object(self.attr("_filterable_fields"));
  co_return co_await read_fields(self);
}

// Meant to be called after a refresh. It turns a None cache into an empty list, so callers can
// take its length and iterate without testing for None.
py::list fields_or_empty(py::handle self) {
  py::object cached = self.attr("_filterable_fields");
  if (cached.is_none() || !is_true(cached)) return py::list();
  return cached;
}

// --- schema -----------------------------------------------------------------------------------------

pyrt::Task get_vector_dimensions(py::object self) {
  {
    // Fast path that takes no lock once the dimension is known. The inner block drops the
    // reference before the coroutine goes on to wait.
    py::object known = self.attr("_vector_dim");
    if (!known.is_none()) co_return known;
  }
  pyrt::Held<> lock = self.attr("_vector_dim_lock");
  py::object acquire = lock.attr("acquire")();
  co_await pyrt::await_(std::move(acquire));
  pyrt::Held<> dimension;
  try {
    // Read again under the lock: two tasks may both have seen None above. The first one probes and
    // stores the result, the second waits, finds the value here and skips the embedding call.
    dimension = self.attr("_vector_dim");
    if (dimension.is_none()) {
      pyrt::Held<> invoker = self.attr("em_invoker");
      py::object probe_call = pyrt::call_method(invoker, pyrt::name<"invoke">(), py::str("test"));
      py::object probe = co_await pyrt::await_(std::move(probe_call));
      // The dimension is the number of components in the probe vector, so a model that returns 768
      // numbers gives 768. It becomes the DIM of the vector field.
      dimension = py::int_(py::len(probe));
      self.attr("_vector_dim") = dimension;
    }
  } catch (...) {
    // Release on every failure, including a cancellation during the embedding call; otherwise
    // later callers would wait on the lock forever. _vector_dim stays None, so the next caller
    // probes again.
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  co_return dimension;
}

// One field entry of the RedisVL schema mapping.
py::dict schema_entry(const std::string& name, const char* type) {
  py::dict entry;
  entry["name"] = py::str(name);
  entry["type"] = py::str(type);
  return entry;
}

// The metadata fields of field records: the normalised name, "numeric",
// "tag" or "text"; records without a name are skipped.
py::list metadata_entries(py::handle records) {
  py::list out;
  // None is accepted as no records, which lets callers pass on a field list that was never filled.
  if (records.is_none()) return out;
  for (py::handle record : py::reinterpret_borrow<py::iterable>(records)) {
    py::object name = pyrt::call_method(record, pyrt::name<"get">(), py::str("name"));
    py::object type = pyrt::call_method(record, pyrt::name<"get">(), py::str("type"), py::str("text"));
    // Skips records whose name is None or empty, since they could not form a schema field.
    if (name.is_none() || !is_true(name)) continue;
    if (!PyUnicode_Check(type.ptr()))
      throw py::type_error("A field type must be a string, got " + pyrt::type_name(type));
    std::string kind(pyrt::utf8(type, "A field type"));
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
    // Any type other than the two recognised ones falls back to text: "NUMERIC" was lowered and
    // maps to "numeric", while "geo" or a missing type maps to "text".
    const char* mapped = kind == "numeric" ? "numeric" : kind == "tag" ? "tag" : "text";
    // The name is stored in its normalised form. build_filter_query normalises the order field the
    // same way, so a sort finds the field under the name it was indexed with.
    out.append(schema_entry(rq::normalize_field_name(std::string(pyrt::utf8(name, "A field name"))), mapped));
  }
  return out;
}

// Describes the vector field to RedisVL. native_schema writes the same algorithm, metric and data
// type as literals for the server command, so a change here has to be made there too, or the
// handle and the real index would disagree.
py::dict vector_entry(py::handle dimension) {
  py::dict entry = schema_entry("vector", "vector");
  py::dict attrs;
  attrs["dims"] = dimension;
  attrs["distance_metric"] = "cosine";
  attrs["algorithm"] = "flat";
  attrs["datatype"] = "float32";
  entry["attrs"] = attrs;
  return entry;
}

pyrt::Task build_index_schema(py::object self, py::object filterable_fields) {
  // May run the probe embedding the first time; later calls take the stored number. It is awaited
  // before any mapping is built, so a failing embedding model stops the set-up before an index is
  // created.
  py::object dimension = co_await get_vector_dimensions(self);
  py::object name = index_name_of(self);
  py::dict index;
  index["name"] = name;
  // Limits the index to this capability's keys: for an index named docs the prefix is "docs::", so
  // a hash "docs::42" is indexed and "other::42" is not.
  index["prefix"] = py::str(rs::key_prefix(name_text(self)));
  index["storage_type"] = "hash";
  py::list fields;
  // The three fixed fields come first and are present whatever records are passed. An empty record
  // list therefore yields the minimal schema, which adopt_index uses to find out what an existing
  // index lacks.
  fields.append(schema_entry("id", "tag"));
  fields.append(schema_entry("content", "text"));
  fields.append(vector_entry(dimension));
  for (py::handle entry : metadata_entries(filterable_fields)) fields.append(entry);
  py::dict schema;
  schema["index"] = index;
  schema["fields"] = fields;
  co_return schema;
}

// The FT.CREATE / FT.ALTER form of a schema mapping's fields.
rs::Schema native_schema(py::handle mapping) {
  // Reads only the "fields" part of the mapping, so add_batch_fields can pass a mapping that has
  // no "index" part.
  rs::Schema schema;
  for (py::handle entry : mapping["fields"]) {
    std::string name(pyrt::utf8(entry["name"], "A field name"));
    std::string type(pyrt::utf8(entry["type"], "A field type"));
    // The "6" is the number of tokens that follow it: TYPE FLOAT32, DIM n and DISTANCE_METRIC
    // COSINE are three pairs. Adding another attribute pair means raising it to 8, otherwise the
    // server misreads the rest of the command.
    if (type == "vector") {
      py::object attrs = entry["attrs"];
      schema.push_back({name, "VECTOR",
                        {"FLAT", "6", "TYPE", "FLOAT32", "DIM", pyrt::shown(attrs["dims"]), "DISTANCE_METRIC",
                         "COSINE"}});
    } else {
      schema.push_back(rs::metadata_schema_field(name, type));
    }
  }
  return schema;
}

// Replaces any earlier handle with one built from this mapping on the capability's own client.
// Loads, filter queries, key drops and clearing then go through it.
void set_handle(py::handle self, py::handle mapping) {
  py::object schema = redisvl_IndexSchema().attr("from_dict")(mapping);
  self.attr("index") =
      redisvl_AsyncSearchIndex()(py::arg("schema") = schema, py::arg("redis_client") = client_of(self));
}

// --- index set-up ---------------------------------------------------------------------------------

// Adopts the existing index: reads its fields, adds the fields every search
// of this capability needs that it lacks (id, content and the vector, when
// another writer such as the full-text capability made it), and makes the
// handle.
pyrt::Task adopt_index(py::object self) {
  pyrt::Held<> fields = co_await read_fields(self);
  // The empty list keeps the wanted schema to id, content and vector. Metadata fields are left
  // alone here; add_batch_fields adds them when a batch brings new keys.
  pyrt::Held<> wanted = co_await build_index_schema(self, py::list());
  const std::string name = name_text(self);
  pyrt::Held<> added = co_await rs::add_missing_fields(client_of(self), name, native_schema(wanted));
  if (is_true(added)) {
    info(self, "Added fields " + pyrt::shown(py::str(", ").attr("join")(added)) + " to existing index '" + name +
                   "'.");
    // Altering the index made the cached list out of date, so it is read again before the mapping
    // for the handle is built from it.
    fields = co_await read_fields(self);
  }
  py::object mapping = co_await build_index_schema(self, fields);
  set_handle(self, mapping);
  // Set last, so a failure in any earlier step leaves the flag false and the next operation starts
  // the adoption over.
  self.attr("_index_ensured") = true;
  const std::size_t n = py::len(fields);
  if (n > 0)
    info(self, "Auto-detected " + std::to_string(n) + " filterable fields from existing index '" + name + "'.");
  co_return fields;
}

pyrt::Task ensure_index_exists(py::object self, py::object inferred_fields, py::object index_exists) {
  // Once the index is ensured, both arguments are ignored and only the field cache is refreshed.
  // New metadata keys of later batches therefore have to go through add_batch_fields.
  if (is_true(self.attr("_index_ensured"))) {
    co_await refresh_fields(self);
    co_return fields_or_empty(self);
  }
  // A caller that has already asked the server passes its answer in, which saves a second
  // existence check.
  if (index_exists.is_none()) {
    index_exists = co_await query::check_index_exists(client_of(self), index_name_of(self));
  }
  if (is_true(index_exists)) co_return co_await adopt_index(self);
  const std::string name = name_text(self);
  pyrt::Held<py::list> fields;
  // Search, delete, update and clear pass None here, which leaves the list empty, so a missing
  // index is created with the default schema.
  if (PyList_Check(inferred_fields.ptr()) && is_true(inferred_fields)) fields = inferred_fields;
  if (py::len(fields) > 0)
    info(self, "Creating Redis vector index '" + name + "' with inferred schema from chunks (" +
                   std::to_string(py::len(inferred_fields)) + " filterable fields).");
  else
    info(self, "Creating Redis vector index '" + name + "' with default schema (content, metadata, and vector only).");
  pyrt::Held<> mapping = co_await build_index_schema(self, fields);
  // The handle is made before the server command. If the creation is lost to another writer,
  // adopt_index replaces it with one built from the fields that index really has.
  set_handle(self, mapping);
  const bool created = is_true(co_await rs::create_index(client_of(self), name, native_schema(mapping)));
  if (!created) {
    // a concurrent first writer made it: adopt it
    info(self, "Index '" + name + "' was created meanwhile; adopting it.");
    co_return co_await adopt_index(self);
  }
  self.attr("_index_ensured") = true;
  // The list just used for the creation becomes the cache, which saves a read. The generation is
  // taken after create_index, so a change counted for the creation itself does not make the fresh
  // cache stale.
  self.attr("_filterable_fields") = fields;
  self.attr("_fields_generation") = py::int_(rs::schema_generation(name));
  co_return fields;
}

// Kept as a coroutine of its own so that ensure_index can await the set-up and its log line as one
// unit and handle a failure from any step in one place.
pyrt::Task ensure_and_report(py::object self, py::object filterable_fields) {
  co_await ensure_index_exists(self, filterable_fields, py::none());
  info(self, "Index '" + name_text(self) + "' is available.");
  co_return py::none();
}

pyrt::Task ensure_index(py::object self, py::object filterable_fields, py::kwargs) {
  // Copied before the await, so the name is at hand for both messages if the set-up fails.
  const std::string name = name_text(self);
  pyrt::Outcome got = co_await pyrt::try_await(ensure_and_report(self, filterable_fields));
  if (!got) {
    // Cancellation derives from BaseException, not Exception, and is raised again unchanged.
    // Wrapping it in a RuntimeError would hide from asyncio that the task was cancelled.
    if (!got.matches(PyExc_Exception)) got.raise();
    const std::string message = pyrt::shown(got.error);
    logger_of(self).attr("error")(py::str("Failed to ensure index '" + name + "': " + message));
    // The original error is attached as the cause, so callers catch one type and can still see the
    // underlying failure.
    pyrt::raise_from(PyExc_RuntimeError, "Failed to ensure Redis vector index '" + name + "': " + message, got.error);
  }
  co_return py::none();
}

// The normalised names of the cached fields.
std::vector<std::string> field_names(py::handle fields) {
  // Runs the records through metadata_entries, so the names have the same normalised form as the
  // ones written to the schema.
  std::vector<std::string> names;
  for (py::handle entry : metadata_entries(fields)) names.push_back(std::string(pyrt::utf8(entry["name"], "name")));
  return names;
}

// An ensured index gains fields for the metadata keys a batch brings that it
// lacks, so filters on them work whichever capability created the index and
// whatever operation came first.
pyrt::Task add_batch_fields(py::object self, py::object chunks) {
  pyrt::Held<> fields = co_await refresh_fields(self);
  // The usual case: a batch without new keys ends here, with no inference and no change to the
  // index.
  if (!query::batch_has_new_keys(chunks, field_names(fields))) co_return fields_or_empty(self);
  // Inference covers the whole batch, including keys the index already has; add_missing_fields
  // adds just the lacking ones. With "lang" indexed and a batch carrying "lang" and "year", only
  // "year" is added.
  pyrt::Held<> inferred = query::infer_filterable_fields_from_chunks(chunks);
  pyrt::Held<py::dict> mapping;
  mapping["fields"] = metadata_entries(inferred);
  const std::string name = name_text(self);
  pyrt::Held<> added = co_await rs::add_missing_fields(client_of(self), name, native_schema(mapping));
  if (is_true(added)) {
    info(self, "Added fields " + pyrt::shown(py::str(", ").attr("join")(added)) + " to index '" + name + "'.");
    // Read again so that the list returned below, which create_from_vector uses to check and
    // prepare the documents, includes the new fields.
    co_await read_fields(self);
  }
  co_return fields_or_empty(self);
}

// --- create and search ------------------------------------------------------------------------------

pyrt::Task create_from_vector(py::object self, py::object chunk_vectors, py::kwargs) {
  // All pairs are split and checked before the first server call, so one bad element fails the
  // whole batch with nothing written.
  pyrt::Held<py::list> chunks;
  pyrt::Held<py::list> vectors;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(chunk_vectors)) {
    // Accepts any iterable as a pair, so a list [chunk, vector] works as well as a tuple. A value
    // that cannot be iterated raises Python's own error.
    py::tuple pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
    if (!pair) throw py::error_already_set();
    if (pair.size() != 2)
      throw py::value_error("Each element of chunk_vectors must be a (chunk, vector) pair, got " +
                            std::to_string(pair.size()) + " items.");
    if (!pyrt::isinstance(pair[0], core_Chunk())) throw py::value_error("Expected Chunk, got " + pyrt::type_name(pair[0]));
    chunks.append(pair[0]);
    vectors.append(pair[1]);
  }
  query::validate_chunk_content(chunks);
  if (!is_true(self.attr("_index_ensured"))) {
    // Asked here rather than inside ensure_index_exists so that inference is skipped for an
    // existing index, whose own fields count. The answer is passed along to avoid asking twice.
    pyrt::Held<> exists = co_await query::check_index_exists(client_of(self), index_name_of(self));
    pyrt::Held<> inferred =
        is_true(exists) ? py::object(py::none()) : py::object(query::infer_filterable_fields_from_chunks(chunks));
    co_await ensure_index_exists(self, inferred, exists);
  }
  // the index gains fields for metadata keys it has none for (an adopted
  // index, a default schema, a later batch's new keys)
  pyrt::Held<> fields = co_await add_batch_fields(self, chunks);
  // Has to follow add_batch_fields: the metadata is checked against the field list as it stands
  // after the batch's new keys were added.
  query::validate_metadata_fields(chunks, fields);
  const std::string index = name_text(self);
  pyrt::Held<> index_name = index_name_of(self);
  pyrt::Held<py::list> docs;
  pyrt::Held<py::list> keys;
  for (std::size_t i = 0; i < py::len(chunks); ++i) {
    py::dict doc = query::prepare_chunk_document(chunks[i], fields, true, vectors[i], index_name);
    // Built from the id inside the prepared document, so the key and the stored id field cannot
    // differ. keys and docs grow together, and the load pairs them by position.
    keys.append(key_of(index, doc["id"]));
    docs.append(doc);
  }
  pyrt::Held<> handle = self.attr("index");
  // one pipeline for the batch (the caller's batch size bounds it)
  const std::size_t pipeline_size = std::max<std::size_t>(py::len(docs), 1);
  // Passing the keys explicitly stops RedisVL from making its own, which the delete and the id
  // parsing here would not match.
  py::object load = handle.attr("load")(docs, py::arg("id_field") = "id", py::arg("keys") = keys,
                                        py::arg("batch_size") = pipeline_size);
  co_await pyrt::await_(std::move(load));
  info(self, "Added " + std::to_string(py::len(chunks)) + " chunks with pre-computed vectors to vector store.");
  co_return py::none();
}

long long option_int(py::handle options, const char* name, long long fallback) {
  // Missing options and an option set to None both give the fallback, while an explicit 0 comes
  // back as 0. Callers that treat 0 as unset have to test for it themselves.
  if (options.is_none()) return fallback;
  py::object value = options.attr(name);
  return value.is_none() ? fallback : pyrt::to_integer(value, name);
}

// --- nearest-neighbour search -----------------------------------------------------------------------
//
// One FT.SEARCH through the client, the query text and the reply read here:
//   FT.SEARCH <index> "(<filter>)=>[KNN <n> @vector $vector AS vector_distance]"
//     RETURN 3 content metadata vector_distance SORTBY vector_distance ASC
//     DIALECT 2 LIMIT 0 <n> PARAMS 2 vector <float32 bytes>
// The chunk id comes from the hit's key "<index>::<id>", so ids holding ':'
// read back whole.

constexpr const char* kDistanceField = "vector_distance";

// The query vector's components as packed float32 bytes.
py::bytes query_vector_bytes(py::handle vector) {
  std::vector<double> values;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(vector))
    values.push_back(pyrt::to_double(item, "A vector component"));
  // Components are narrowed to float32 to match the type of the vector field. Each one takes 4
  // bytes, so a 768-component vector gives 3072 bytes; the server refuses a blob whose length does
  // not fit the field's dimension.
  return py::bytes(rq::pack_float32(values));
}

// Whether a reply name (bytes or text) is `want`.
bool name_is(py::handle name, std::string_view want) {
  // Replies carry bytes or text depending on whether the client decodes responses. Bytes are
  // compared as they are, without a decoding step; a name of any other type simply does not match.
  if (PyBytes_Check(name.ptr()))
    return std::string_view(PyBytes_AS_STRING(name.ptr()), PyBytes_GET_SIZE(name.ptr())) == want;
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string_view(data, static_cast<std::size_t>(size)) == want;
}

// The text of a reply value: bytes decoded as UTF-8 with undecodable bytes
// dropped (as the client's own search replies are read), text as it is.
py::object reply_str(py::handle value) {
  if (!PyBytes_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), "ignore");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// One hit of a search reply: its key and the fields it returned.
struct Hit {
  // The key still carries the index prefix; hit_chunks strips it to get the chunk id.
  py::object key;
  // Null when the reply did not include the field, in which case the chunk gets an empty text.
  py::object content;
  // Raw JSON as stored, or null when the field is absent; hit_metadata turns it into a dict.
  py::object metadata;
  py::object distance;  // null when the hit came back without its fields
};

// Used for both reply protocols. Names other than the three asked for are ignored, so extra
// attributes in a reply do no harm.
void take_field(Hit& hit, py::handle name, py::handle value) {
  py::object held = py::reinterpret_borrow<py::object>(value);
  if (name_is(name, "content")) hit.content = std::move(held);
  else if (name_is(name, "metadata")) hit.metadata = std::move(held);
  else if (name_is(name, kDistanceField)) hit.distance = std::move(held);
}

// The value under `name` in a reply map, or null.
py::object map_entry(py::handle mapping, std::string_view name) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // Scans the entries instead of looking the name up, because a key may be bytes or text and a
  // lookup with one type would miss the other. PyDict_Next lends its references, so the value is
  // borrowed before it is returned. A null result means the name is absent, which differs from a
  // stored None.
  while (PyDict_Next(mapping.ptr(), &pos, &key, &value))
    if (name_is(key, name)) return py::reinterpret_borrow<py::object>(value);
  return py::object();
}

[[noreturn]] void unexpected_reply(py::handle reply) {
  throw py::value_error("Unexpected reply to a vector search: " + pyrt::type_name(reply) + ".");
}

// The hits of an FT.SEARCH reply, in the server's order. Protocol 2: [total,
// key, [name, value, ...], key, ...] (None in place of the fields of a hit
// that expired during the search); protocol 3: a map whose "results" are maps
// of "id" and "extra_attributes".
std::vector<Hit> search_hits(py::handle reply) {
  std::vector<Hit> hits;
  // The shape of the reply decides the protocol, so the client's configuration does not need to be
  // known here.
  if (PyDict_Check(reply.ptr())) {
    py::object results = map_entry(reply, "results");
    if (!results || !PyList_Check(results.ptr())) unexpected_reply(reply);
    for (py::handle row : results) {
      if (!PyDict_Check(row.ptr())) unexpected_reply(reply);
      Hit hit;
      hit.key = map_entry(row, "id");
      if (!hit.key) unexpected_reply(reply);
      py::object fields = map_entry(row, "extra_attributes");
      // Without attributes the hit keeps a null distance, and hit_chunks passes over it later.
      if (fields && PyDict_Check(fields.ptr())) {
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(fields.ptr(), &pos, &name, &value)) take_field(hit, name, value);
      }
      hits.push_back(std::move(hit));
    }
    return hits;
  }
  if (!PyList_Check(reply.ptr()) || PyList_GET_SIZE(reply.ptr()) < 1) unexpected_reply(reply);
  py::list rows = py::reinterpret_borrow<py::list>(reply);
  const std::size_t n = py::len(rows);
  // Starts at 1 to step over the total and moves by two, key then fields. For [2, k1, [...], k2,
  // None] it visits 1 and 3 and gives two hits, the second without a distance.
  for (std::size_t i = 1; i < n; i += 2) {
    Hit hit;
    hit.key = rows[i];
    // A key at the very end with nothing after it is treated like a hit without fields instead of
    // being read past the list.
    py::object fields = i + 1 < n ? py::object(rows[i + 1]) : py::object(py::none());
    if (PyList_Check(fields.ptr())) {
      py::list pairs = py::reinterpret_borrow<py::list>(fields);
      for (std::size_t j = 0; j + 1 < py::len(pairs); j += 2) take_field(hit, pairs[j], pairs[j + 1]);
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

// The metadata of a hit: its JSON text parsed; {} when empty, or when it is
// not JSON (logged).
py::object hit_metadata(py::handle stored, py::handle id) {
  if (!stored) return py::dict();
  py::object text = reply_str(stored);
  if (text.is_none() || !is_true(text)) return py::dict();
  try {
    return json_loads()(text);
  } catch (py::error_already_set& e) {
    // Only malformed JSON is absorbed here, and the chunk survives with empty metadata. Other
    // Python errors travel to the handler in hit_chunks, which drops the hit.
    if (!e.matches(json_JSONDecodeError())) throw;
    rs::query_logger().attr("warning")(
        py::str("Failed to parse metadata for doc " + pyrt::shown(id) + ": " + pyrt::shown(e.value())));
    return py::dict();
  }
}

// The chunks of the hits after the first `offset`, scored (2 - d) / 2 from
// the cosine distance d. A hit without its fields is skipped; one that cannot
// be made a chunk is logged and skipped.
py::list hit_chunks(const std::vector<Hit>& hits, const std::string& index, long long offset) {
  // Keyword names for the chunk constructor, built once and kept. Their order must match the order
  // of the values passed to call_kw below.
  static py::handle names = py::make_tuple("id", "content", "metadata", "score").release();
  py::list chunks;
  long long position = 0;
  for (const Hit& hit : hits) {
    if (!hit.distance || hit.distance.is_none()) continue;
    // Only hits that have a distance count towards the offset. With an offset of 2 and five such
    // hits, positions 0 and 1 are dropped and 2, 3 and 4 become chunks.
    if (position++ < offset) continue;
    // the server sends the distance as text
    py::object distance = py::reinterpret_steal<py::object>(PyFloat_FromString(hit.distance.ptr()));
    if (!distance) throw py::error_already_set();
    // A distance of 0 (same direction) scores 1, a distance of 1 scores 0.5 and a distance of 2
    // (opposite direction) scores 0.
    const double score =
        vorn::core::similarity::cosine_distance_to_similarity_score(PyFloat_AS_DOUBLE(distance.ptr()));
    try {
      py::object key = reply_str(hit.key);
      // Removes the index prefix only, so for an index named docs the key "docs::a:b" gives back
      // the id "a:b".
      py::str id(rq::key_to_id(std::string(pyrt::utf8(key, "A result id")), index));
      py::object content = hit.content ? reply_str(hit.content) : py::object(py::str(""));
      py::object metadata = hit_metadata(hit.metadata, id);
      chunks.append(pyrt::call_kw(core_Chunk(), names, id, content, metadata, py::float_(score)));
    } catch (py::error_already_set& e) {
      rs::query_logger().attr("error")(py::str("Failed to parse RedisVL result item: " + pyrt::shown(e.value())));
    }
  }
  return chunks;
}

// The search failure as the index client reports it: RedisSearchError
// "Error while searching: ..." for a server or connection error,
// "Unexpected error while searching: ..." for any other.
[[noreturn]] void raise_search_error(const pyrt::Outcome& got) {
  const std::string message = pyrt::shown(got.error);
  // Tested first, so the look for a cross-slot message below applies only to errors raised by the
  // Redis client. All three branches keep the original error as the cause.
  if (!got.matches(redis_RedisError()))
    pyrt::raise_from(redisvl_RedisSearchError(), "Unexpected error while searching: " + message, got.error);
  if (message.find("CROSSSLOT") != std::string::npos)
    pyrt::raise_from(redisvl_RedisSearchError(),
                     "Cross-slot error during search. Ensure consistent hash tags in your keys.", got.error);
  pyrt::raise_from(redisvl_RedisSearchError(), "Error while searching: " + message, got.error);
}

pyrt::Task retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                              py::kwargs) {
  // Creates the index with the default schema when it is missing, so a search on a new store finds
  // an index to query instead of failing on an unknown name.
  co_await ensure_index_exists(self, py::none(), py::none());
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  long long top_k = option_int(options, "limit", 0);
  // An unset limit arrives as 0 from option_int, so unset and an explicit 0 share this default.
  if (top_k == 0) top_k = kDefaultTopK;
  // the page starts after the offset: offset + limit neighbours are asked for
  const long long offset = option_int(options, "offset", 0);
  // With limit 5 and offset 10 the query asks for 15 neighbours and LIMIT 0 15 returns them all;
  // hit_chunks then drops the first 10 and leaves at most 5.
  const long long wanted = top_k + offset;
  pyrt::Held<> expression = query::build_filter_expression(translator_of(self), normalized);
  const std::string filter = expression.is_none() ? std::string() : std::string(pyrt::utf8(expression, "A filter"));
  pyrt::Held<py::bytes> blob = query_vector_bytes(vector);
  pyrt::Held<> index_name = index_name_of(self);
  // RETURN 3 and PARAMS 2 count the arguments that follow them, so adding a returned field or a
  // parameter means changing the number. DIALECT 2 is needed for the KNN syntax, LIMIT because the
  // server otherwise returns ten hits, and the vector travels as a parameter because raw bytes
  // cannot stand in the query text.
  py::object call = pyrt::call_method(
      client_of(self), pyrt::name<"execute_command">(), py::str("FT.SEARCH"), index_name,
      py::str(rq::knn_query(filter, wanted, "vector", "vector", kDistanceField)), py::str("RETURN"), py::int_(3),
      py::str("content"), py::str("metadata"), py::str(kDistanceField), py::str("SORTBY"), py::str(kDistanceField),
      py::str("ASC"), py::str("DIALECT"), py::int_(2), py::str("LIMIT"), py::int_(0), py::int_(wanted),
      py::str("PARAMS"), py::int_(2), py::str("vector"), blob);
  pyrt::Outcome got = co_await pyrt::try_await(std::move(call));
  if (!got) {
    // Raised as it is, so a cancelled search is not reported as a search error.
    if (!got.matches(PyExc_Exception)) got.raise();  // cancellation passes through
    raise_search_error(got);
  }
  py::list chunks = hit_chunks(search_hits(got.value), name_text(self), offset);
  if (!options.is_none()) {
    py::object order = options.attr("order");
    // Sorting happens after the nearest page has been cut, so an order changes the sequence of the
    // returned chunks and not which chunks are returned.
    if (!order.is_none() && is_true(order)) co_return vorn::datastore::milvus::order_chunks(chunks, order);
  }
  co_return chunks;
}

// For the paths that do not set up the index themselves, retrieve_by_filters and run_id_query.
// They fail with a message that says what to call first, not with an attribute error on None.
py::object require_handle(py::handle self) {
  py::object handle = self.attr("index");
  if (handle.is_none())
    throw py::value_error("The vector index '" + name_text(self) +
                          "' is not set up on this capability yet: create, search or call ensure_index first.");
  return handle;
}

py::object expression_or_all(py::handle self, py::handle filters) {
  py::object expression = query::build_filter_expression(translator_of(self), py::reinterpret_borrow<py::object>(filters));
  // "*" is the query that matches every document. Filter queries need some expression, unlike the
  // nearest-neighbour search, which passes an empty text to knn_query when there is no filter.
  return expression.is_none() ? py::object(py::str("*")) : expression;
}

pyrt::Task retrieve_by_filters(py::object self, py::object filters) {
  pyrt::Held<> handle = require_handle(self);
  pyrt::Held<py::list> return_fields;
  for (const char* field : {"id", "content", "metadata"}) return_fields.append(field);
  // Matches beyond the result cap are not returned. Callers that need every match use the id
  // iteration instead.
  pyrt::Held<> query = redisvl_FilterQuery()(py::arg("filter_expression") = expression_or_all(self, filters),
                                           py::arg("return_fields") = return_fields,
                                           py::arg("num_results") = kFilterQueryNumResults);
  py::object request = pyrt::call_method(handle, pyrt::name<"query">(), query);
  py::object results = co_await pyrt::await_(std::move(request));
  py::object index_name = index_name_of(self);
  py::object chunks = query::parse_redisvl_result_to_chunks(results, index_name);
  py::object encryption = self.attr("_encryption");
  // Decryption touches only the chunks. The ids below are read from the raw results, so they do
  // not depend on it.
  if (!encryption.is_none() && is_true(encryption.attr("is_enabled")))
    chunks = pyrt::call_method(encryption, pyrt::name<"decrypt_chunks">(), chunks);
  const std::string index = name_text(self);
  py::list ids;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(results)) {
    py::object id = pyrt::call_method(item, pyrt::name<"get">(), py::str("id"), py::str(""));
    if (id.is_none() || !is_true(id)) continue;
    ids.append(py::str(rq::strip_index_prefix(std::string(pyrt::utf8(id, "A result id")), index)));
  }
  co_return py::make_tuple(chunks, ids);
}

// --- id iteration, delete and clear ----------------------------------------------------------------

// A filter query returning the id field: sorted by the options' order (one
// key; the server sorts by one field), in the window given.
py::object build_filter_query(py::object, py::object filter_expr, py::object options, long long offset,
                              long long limit) {
  py::list return_fields;
  return_fields.append("id");
  py::object query =
      redisvl_FilterQuery()(py::arg("filter_expression") = filter_expr, py::arg("return_fields") = return_fields);
  if (!options.is_none()) {
    py::object order = options.attr("order");
    if (!order.is_none() && is_true(order)) {
      // More than one order key is refused rather than cut to the first, so a caller does not get
      // a different order from the one asked for.
      const std::size_t n = py::len(order);
      if (n > 1)
        throw py::value_error("Redis search sorts by one field only; got " + std::to_string(n) +
                              " order keys. Give a single OrderSpec.");
      py::object spec = order[py::int_(0)];
      py::object field = spec.attr("field");
      py::object direction = spec.attr("direction");
      // Only the exact text "asc" sorts upwards; every other direction value sorts downwards.
      const bool asc = PyUnicode_Check(direction.ptr()) && pyrt::equals_ascii(direction, "asc");
      query.attr("sort_by")(py::str(rq::normalize_field_name(std::string(pyrt::utf8(field, "An order field")))),
                            py::arg("asc") = asc);
    }
  }
  query.attr("paging")(py::int_(offset), py::int_(limit));
  return query;
}

// Items without an id are left out, so the list can be shorter than the results. Code that decides
// whether a page was full therefore counts the raw results, not these ids.
py::list extract_chunk_ids(py::object self, py::object results) {
  const std::string index = name_text(self);
  py::list ids;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(results)) {
    py::object id = pyrt::call_method(item, pyrt::name<"get">(), py::str("id"));
    if (id.is_none() || !is_true(id)) continue;
    ids.append(py::str(rq::strip_index_prefix(std::string(pyrt::utf8(id, "A result id")), index)));
  }
  return ids;
}

// Returns the raw result items. Callers need their number for paging and pass them to
// extract_chunk_ids for the ids.
pyrt::Task run_id_query(py::object self, py::object expression, py::object options, long long offset,
                        long long limit) {
  pyrt::Held<> handle = require_handle(self);
  pyrt::Held<> query = build_filter_query(self, expression, options, offset, limit);
  py::object request = pyrt::call_method(handle, pyrt::name<"query">(), query);
  co_return co_await pyrt::await_(std::move(request));
}

py::object iter_chunk_ids(py::object self, py::object filters, py::object options, py::object batch_size) {
  py::object pages = py::handle(id_pages_class)();
  const long long size = pyrt::to_integer(batch_size, "batch_size");
  // A size of zero would hand out empty pages without moving forward, and next_id_page would then
  // loop without end.
  if (size <= 0) throw py::value_error("batch_size must be a positive integer, got " + std::to_string(size));
  // Only state is set here and no server is called. The filter is translated and the first query
  // sent when the first page is asked for.
  pages.attr("_capability") = self;
  pages.attr("_filters") = filters;
  pages.attr("_options") = options;
  pages.attr("_batch_size") = py::int_(size);
  pages.attr("_offset") = py::int_(option_int(options, "offset", 0));
  pages.attr("_expression") = py::none();  // translated when the first page is asked for
  pages.attr("_matches") = py::none();     // every match of an unlimited read, read once
  pages.attr("_handed") = py::int_(0);     // how many of them were handed out
  pages.attr("_done") = false;
  return pages;
}

// The next page of an unlimited, unordered read: every match is read once
// through an aggregation cursor (offsets stop at the server's result cap,
// 10,000 here; a cursor does not), then handed out in pages of the batch size.
pyrt::Task next_cursor_page(py::object pages) {
  pyrt::Held<> matches = pages.attr("_matches");
  if (matches.is_none()) {
    pyrt::Held<> self = pages.attr("_capability");
    const std::string query(pyrt::utf8(pages.attr("_expression"), "A filter"));
    // The whole id list is fetched and kept on the pages object, so later pages are slices of one
    // fixed result and do not shift when matching chunks are deleted between two pages.
    matches = co_await rs::matching_ids(client_of(self), name_text(self), query);
    pages.attr("_matches") = matches;
  }
  const long long size = pyrt::to_integer(pages.attr("_batch_size"), "batch_size");
  const long long start = pyrt::to_integer(pages.attr("_handed"), "handed");
  const auto total = static_cast<long long>(py::len(matches));
  // With 25 matches and a size of 10 the slices start at 0, 10 and 20. Python slicing shortens the
  // last one to 5 ids, and 20 + 10 >= 25 marks the end. With no matches the first call already
  // sets _done and gives an empty list.
  py::list ids = matches[py::slice(static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(start + size), 1)];
  pages.attr("_handed") = py::int_(start + size);
  if (start + size >= total) pages.attr("_done") = true;
  co_return ids;
}

// The next page of ids, or None at the end. With a limit: the one window the
// options give. Without: the pages of an aggregation cursor, or, with an
// order, pages at growing offsets until a short one.
pyrt::Task next_id_page(py::object pages) {
  // Loops over pages that yield no ids instead of returning them, so for the callers None means
  // the end and nothing else.
  while (!is_true(pages.attr("_done"))) {
    pyrt::Held<> self = pages.attr("_capability");
    pyrt::Held<> options = pages.attr("_options");
    pyrt::Held<> expression = pages.attr("_expression");
    if (expression.is_none()) {
      expression = expression_or_all(self, pages.attr("_filters"));
      // Kept for the following pages, so the filter is translated once and all pages use the same
      // expression.
      pages.attr("_expression") = expression;
    }
    // Any limit that is not None selects the single-window path, even when an order is given as
    // well.
    const bool window = !options.is_none() && !options.attr("limit").is_none();
    const bool ordered = !options.is_none() && !options.attr("order").is_none() && is_true(options.attr("order"));
    if (!window && !ordered) {
      py::list ids = co_await next_cursor_page(pages);
      if (py::len(ids) > 0) co_return ids;
      continue;
    }
    const long long offset = pyrt::to_integer(pages.attr("_offset"), "offset");
    const long long size = window ? option_int(options, "limit", 0) : pyrt::to_integer(pages.attr("_batch_size"), "batch_size");
    py::object results = co_await run_id_query(self, expression, options, offset, size);
    const auto n = static_cast<long long>(py::len(results));
    // Compares the raw result count with the size. With pages of 100, a full page moves the offset
    // from 0 to 100, and a following page of 40 ends the read but is still handed out. A window
    // ends after its one query.
    if (window || n == 0 || n < size) pages.attr("_done") = true;
    else pages.attr("_offset") = py::int_(offset + size);
    py::list ids = extract_chunk_ids(self, results);
    if (py::len(ids) > 0) co_return ids;
  }
  co_return py::none();
}

pyrt::Task id_pages_anext(py::object pages) {
  py::object page = co_await next_id_page(pages);
  // Turns the end marker into the exception that stops an async for loop. next_id_page itself
  // returns None so that get_chunk_ids can drain the pages without handling an exception.
  if (page.is_none()) pyrt::raise_(py::handle(PyExc_StopAsyncIteration));
  co_return page;
}

pyrt::Task get_chunk_ids(py::object self, py::object filters, py::object options) {
  // Drives the same pages object as the public iterator, so a limit, an order or neither is
  // handled by the same rules, and the pages are joined into one list.
  pyrt::Held<> pages = iter_chunk_ids(self, filters, options, py::int_(kFilterQueryNumResults));
  pyrt::Held<py::list> all;
  while (true) {
    py::object page = co_await next_id_page(pages);
    if (page.is_none()) break;
    for (py::handle id : page) all.append(id);
  }
  co_return all;
}

pyrt::Task delete_by_ids(py::object self, py::object chunk_ids) {
  // Returns before any command is sent, because the server rejects a DEL without keys.
  if (chunk_ids.is_none() || py::len(chunk_ids) == 0) co_return py::none();
  pyrt::Held<> handle = self.attr("index");
  // Before the index is set up there is no handle, but the hashes can still be deleted by key
  // through the client, so a delete by id does not force the creation of an index.
  if (handle.is_none()) {
    co_await query::delete_keys_batched(client_of(self), index_name_of(self), chunk_ids);
    co_return py::none();
  }
  // the keys the create wrote, whatever RedisVL's own key rule
  const std::string index = name_text(self);
  pyrt::Held<py::list> keys;
  for (py::handle id : py::reinterpret_borrow<py::iterable>(chunk_ids)) keys.append(key_of(index, id));
  py::object call = pyrt::call_method(handle, pyrt::name<"drop_keys">(), keys);
  co_await pyrt::await_(std::move(call));
  co_return py::none();
}

// Deletes `ids` in sub-batches of `size`; returns how many were sent.
pyrt::Task delete_in_batches(py::object self, py::object ids, long long size) {
  const std::size_t n = py::len(ids);
  // With 250 ids and a size of 100 the slices are 0-100, 100-200 and 200-250. size must be
  // positive, since start advances by it. The returned count is the number of ids sent, whether or
  // not each hash still existed.
  for (std::size_t start = 0; start < n; start += static_cast<std::size_t>(size)) {
    py::object batch = ids[py::slice(static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(start + size), 1)];
    co_await delete_by_ids(self, std::move(batch));
  }
  co_return py::int_(n);
}

pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  // Checked before the index is ensured, so a call without a filter neither creates an index nor
  // deletes anything.
  if (filters.is_none()) {
    info(self, "No filters provided, delete is a no-op.");
    co_return py::none();
  }
  co_await ensure_index_exists(self, py::none(), py::none());
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  // The batch size arrives as a loose keyword. When it is absent, None is passed on together with
  // the DELETE default for _resolve_batch_size to settle. It bounds the ids per delete command,
  // not the size of the searches.
  pyrt::Held<> requested = kwargs.contains("batch_size") ? py::object(kwargs["batch_size"]) : py::object(py::none());
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), requested,
                                          constants_DefaultBatchSize().attr("DELETE"));
  const long long size = pyrt::to_integer(resolved, "batch_size");
  pyrt::Held<> expression = expression_or_all(self, normalized);
  long long total = 0;
  if (!options.is_none() && !options.attr("limit").is_none()) {
    // one window: the first N of the options' order
    pyrt::Held<> results = co_await run_id_query(self, expression, options, option_int(options, "offset", 0),
                                               option_int(options, "limit", 0));
    py::object sent = co_await delete_in_batches(self, extract_chunk_ids(self, results), size);
    total += pyrt::to_integer(sent, "count");
  } else {
    // every match: each page is searched from the start of what still
    // matches, after the previous page was deleted (an offset would skip
    // matches, and the server caps how far a search pages)
    pyrt::Held<py::set> seen;
    while (true) {
      // With 25,000 matches the searches return 10,000, 10,000 and 5,000 items, and the short
      // third page ends the loop. With exactly 20,000, a third search comes back empty and the
      // check on fresh ends it.
      pyrt::Held<> results = co_await run_id_query(self, expression, options, 0, kFilterQueryNumResults);
      const auto n = static_cast<long long>(py::len(results));
      py::list fresh;
      for (py::handle id : extract_chunk_ids(self, results)) {
        // A search may still list ids whose deletion was already sent. They are filtered out, and
        // a page with nothing new ends the loop, so it cannot keep deleting the same ids.
        if (pyrt::contains(seen, id)) continue;
        seen.add(id);
        fresh.append(id);
      }
      if (py::len(fresh) == 0) break;
      py::object sent = co_await delete_in_batches(self, std::move(fresh), size);
      total += pyrt::to_integer(sent, "count");
      // Uses the raw result count, because fresh may be shorter than a full page when ids repeat.
      if (n < kFilterQueryNumResults) break;
    }
  }
  info(self, total == 0 ? "No chunks matched for deletion." : "Deleted chunks from vector store.");
  co_return py::none();
}

pyrt::Task clear(py::object self, py::kwargs) {
  co_await ensure_index_exists(self, py::none(), py::none());
  pyrt::Held<> handle = self.attr("index");
  // Removes the documents and keeps the index definition, so the ensured flag, the handle and the
  // cached fields stay valid and need no reset.
  py::object call = pyrt::call_method(handle, pyrt::name<"clear">());
  py::object count = co_await pyrt::await_(std::move(call));
  info(self, "Cleared " + pyrt::shown(count) + " records from vector store.");
  co_return py::none();
}

// --- update ---------------------------------------------------------------------------------------------

// The float32 components of a stored vector, or None for an empty field.
py::object unpacked(py::handle stored) {
  // Only non-empty bytes can be unpacked. An absent field, an empty one or a value that came back
  // as text gives None, which callers read as no stored vector.
  if (!stored || stored.is_none() || !PyBytes_Check(stored.ptr()) || PyBytes_GET_SIZE(stored.ptr()) == 0)
    return py::none();
  const std::vector<float> values =
      rq::unpack_float32(std::string_view(PyBytes_AS_STRING(stored.ptr()), PyBytes_GET_SIZE(stored.ptr())));
  // The list is created with its full length and unset slots, so the loop has to fill every one
  // before the list is handed to Python.
  py::list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::float_(values[i]);
  return out;
}

pyrt::Task fetch_existing_vectors(py::object self, py::object chunk_ids) {
  py::object replies = co_await query::fetch_hash_data_batch(client_of(self), index_name_of(self), chunk_ids);
  py::list out;
  for (py::handle reply : py::reinterpret_borrow<py::iterable>(replies)) {
    py::object stored = py::none();
    if (!reply.is_none() && is_true(reply)) {
      // Field names in the reply are bytes or text depending on the client's decoding, so both
      // forms are tried.
      stored = pyrt::call_method(reply, pyrt::name<"get">(), py::bytes("vector"));
      if (stored.is_none()) stored = pyrt::call_method(reply, pyrt::name<"get">(), py::str("vector"));
    }
    // Appends an entry even for a missing hash, so the output has one entry per reply in the same
    // order. get_vectors_for_batch pairs entries and ids by position.
    out.append(unpacked(stored));
  }
  co_return out;
}

pyrt::Task get_vectors_for_batch(py::object self, py::object chunks, py::object updated_vector,
                                 py::object batch_chunk_ids) {
  const std::size_t n = py::len(chunks);
  if (!updated_vector.is_none()) {
    py::list same(n);
    // Every slot refers to the same vector object, so code that uses the list must not modify an
    // entry in place.
    for (std::size_t i = 0; i < n; ++i) same[i] = updated_vector;
    co_return same;
  }
  pyrt::Held<> existing = co_await fetch_existing_vectors(self, batch_chunk_ids);
  // The vectors are looked up by id because the chunks may come in another order, or be fewer,
  // than the ids they were read for. A chunk whose id has no stored vector gets None.
  py::dict by_id;
  py::list ids(batch_chunk_ids);
  for (std::size_t i = 0; i < std::min(py::len(ids), py::len(existing)); ++i) by_id[ids[i]] = existing[py::int_(i)];
  py::list out;
  for (py::handle chunk : py::reinterpret_borrow<py::iterable>(chunks))
    out.append(pyrt::call_method(by_id, pyrt::name<"get">(), chunk.attr("id")));
  co_return out;
}

pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size, py::kwargs) {
  co_await ensure_index_exists(self, py::none(), py::none());
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  // Decided on the normalised filters, after the index was ensured, so even a skipped update may
  // have created or adopted the index.
  if (is_true(pyrt::call_method(self, pyrt::name<"_should_skip_update">(), normalized))) {
    logger_of(self).attr("warning")("No filters provided for update operation. Skipping update.");
    co_return py::none();
  }
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  pyrt::Held<> fields = pyrt::call_method(self, pyrt::name<"_get_filterable_fields">());
  pyrt::Held<> updated_vector =
      pyrt::call_method(update_values, pyrt::name<"get">(), py::str("vector"));
  // All matching ids are collected before the first write. The update may change the very metadata
  // the filter tests, and paging while writing could then miss chunks.
  pyrt::Held<> ids = co_await get_chunk_ids(self, normalized, py::none());
  const std::size_t n = py::len(ids);
  if (n == 0) {
    info(self, "No records found matching the filters.");
    co_return py::none();
  }
  // Without a batch size, all ids go in one batch. n is above zero here because of the return
  // above, so in that case the loop step cannot be zero.
  const std::size_t size = resolved.is_none() ? n : static_cast<std::size_t>(pyrt::to_integer(resolved, "batch_size"));
  for (std::size_t start = 0; start < n; start += size) {
    pyrt::Held<> batch = ids[py::slice(static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(start + size), 1)];
    // Binds the given vector and this batch's ids, leaving the chunks for process_update_batch to
    // supply. It goes through the Python attribute, so an override of the method is used.
    pyrt::Held<> get_vectors = functools_partial()(self.attr("_get_vectors_for_batch"),
                                                 py::arg("updated_vector") = updated_vector,
                                                 py::arg("batch_chunk_ids") = batch);
    co_await query::process_update_batch(client_of(self), index_name_of(self), batch, update_values, fields,
                                         logger_of(self), get_vectors);
  }
  info(self, "Updated chunks in vector store.");
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.redis.vector", "The Redis vector capability.") {
  using pyrt::arg;
  const py::object none = py::none();
  constexpr const char* kFields = "list[dict[str, Any]]";

  // The class declares no constructor of its own: iter_chunk_ids creates an instance and sets its
  // attributes. A new piece of paging state has to be added there, or __anext__ will not find it.
  pyrt::ClassBuilder pages(m, "_ChunkIdPages", "Pages of the chunk ids a filter matches (async iterator).");
  pages.method("__aiter__", [](py::object self) { return self; }, pyrt::result_type{"Self"})
      .method("__anext__", &id_pages_anext, pyrt::result_type{"list[str]"}, "The next page of chunk ids.");
  id_pages_class = pages.finish().release();

  pyrt::ClassBuilder cls(m, "RedisVectorCapability",
                         "Vector capability on a Redis search index: every chunk is a hash under\n"
                         "\"<index>::<id>\" (id, content, metadata JSON, the packed float32 vector and one\n"
                         "field per top-level metadata key), searched through a FLAT cosine vector field\n"
                         "whose dimension is learned by embedding one probe text. The index is created on\n"
                         "first use, or adopted (with the fields it lacks added) when it exists, for\n"
                         "instance when the full-text capability of the same store made it.");
  // The base class and the full-text capability class are both looked up while this module is
  // being set up, so their modules must be importable without this one.
  cls.base(base_BaseVectorCapability())
      // the filters and options of the full-text capability: both read one index
      .attr("_query_features", rs::fulltext_capability_class().attr("_query_features"), "ClassVar[QueryFeatureSupport]")
      .annotate("index_name", "str")
      .annotate("client", "Redis")
      .annotate("index", "AsyncSearchIndex | None")
      .method("__init__", &init, arg("index_name", "str"), arg("client", "Redis"), arg("em_invoker", "BaseEMInvoker"),
              arg("encryption", "EncryptionCapability | None") = none, arg("default_batch_size", "int | None") = none,
              pyrt::result_type{"None"},
              "Keep the index name and the store's client (never closed here); no server call and\n"
              "no embedding.")
      .override(hooks::vector::ensure_index, &ensure_index,
                "Make sure the index exists: create it (with ``filterable_fields``) when missing, else\n"
                "adopt it. Failures raise RuntimeError \"Failed to ensure Redis vector index ...\".",
                {pyrt::differ::insert(pyrt::param("filterable_fields", "list[dict[str, Any]] | None", nullptr))})
      .method("_ensure_index_exists", &ensure_index_exists, arg("inferred_fields", "list[dict[str, Any]] | None") = none,
              arg("index_exists", "bool | None") = none, pyrt::result_type{kFields},
              "Once per capability: create the missing index with ``inferred_fields`` (FT.CREATE;\n"
              "an index made meanwhile by another writer is adopted), or adopt the existing one,\n"
              "adding the id, content and vector fields it lacks. Returns the filterable fields.")
      .method("_build_index_schema", &build_index_schema, arg("filterable_fields", kFields),
              pyrt::result_type{"dict[str, Any]"},
              "The RedisVL schema mapping: prefix \"<index>::\", id TAG, content TEXT, the FLAT\n"
              "cosine float32 vector of the probed dimension, then one field per record.")
      .method("_get_vector_dimensions", &get_vector_dimensions, pyrt::result_type{"int"},
              "The embedding dimension: one probe embedding of \"test\", made once under a lock.")
      .method("_get_filterable_fields", &get_filterable_fields, pyrt::result_type{kFields},
              "The index's metadata fields (blocking read), cached until this process changes the\n"
              "index's field list.")
      .override(hooks::vector::create_from_vector, &create_from_vector,
                "Write one hash per (chunk, vector) pair under \"<index>::<id>\" after every pair and\n"
                "content is checked; fields for new metadata keys are added to the index first.")
      .override(hooks::vector::retrieve_by_vector, &retrieve_by_vector,
                "The nearest chunks (KNN on the vector field, pre-filtered), scored (2 - d) / 2: the\n"
                "page of ``limit`` (10 when unset or 0) after ``offset``, re-sorted by ``order``.")
      .method("_retrieve_by_filters", &retrieve_by_filters, arg("filters", "QueryFilter | None") = none,
              pyrt::result_type{"tuple[list[Chunk], list[str]]"},
              "The chunks a filter matches (at most 10000, decrypted) and their ids.")
      .override(hooks::data_store::update, &update,
                "Rewrite every matching hash in batches: new content and merged metadata, with the\n"
                "given vector, else the stored one.")
      .method("_get_vectors_for_batch", &get_vectors_for_batch, arg("chunks", "list[Chunk]"),
              arg("updated_vector", "Vector | None"), arg("batch_chunk_ids", "list[str]"),
              pyrt::result_type{"list[Vector | None]"},
              "One vector per chunk: ``updated_vector`` for all, else each chunk's stored one.")
      .method("_fetch_existing_vectors", &fetch_existing_vectors, arg("chunk_ids", "list[str]"),
              pyrt::result_type{"list[Vector | None]"}, "The stored vector of each id's hash, or None.")
      .method("_build_filter_query", &build_filter_query, arg("filter_expr", "str"),
              arg("options", "QueryOptions | None"), arg("offset", "int"), arg("limit", "int"),
              pyrt::result_type{"FilterQuery"},
              "A query returning the id field, sorted by the options' order (one key), in the window.")
      .method("_extract_chunk_ids_from_results", &extract_chunk_ids, arg("results", "list[dict[str, Any]]"),
              pyrt::result_type{"list[str]"}, "The chunk ids of result items (their keys without \"<index>::\").")
      .method("_iter_chunk_ids_by_filters", &iter_chunk_ids, arg("filters", "QueryFilter | None") = none,
              arg("options", "QueryOptions | None") = none, arg("batch_size", "int") = kFilterQueryNumResults,
              pyrt::result_type{"AsyncIterator[list[str]]"},
              "Pages of matching chunk ids: the options' window when they set a limit; else pages\n"
              "of ``batch_size`` from an aggregation cursor (every match, past the server's cap on\n"
              "search offsets), or at growing offsets when the options order them.")
      .method("_get_chunk_ids_by_filters", &get_chunk_ids, arg("filters", "QueryFilter | None") = none,
              arg("options", "QueryOptions | None") = none, pyrt::result_type{"list[str]"},
              "Every matching chunk id in one list.")
      .method("_delete_by_ids", &delete_by_ids, arg("chunk_ids", "list[str]"), pyrt::result_type{"None"},
              "Delete the hashes \"<index>::<id>\" of the ids (one DEL).")
      .override(hooks::data_store::delete_, &delete_,
                "Delete what the filter matches (nothing without a filter): with a limit the first N\n"
                "of the options' order, else every match; in sub-batches of ``batch_size`` (100).",
                {pyrt::differ::result("None")})
      .override(hooks::data_store::clear, &clear,
                "Delete every document of the index; the index stays.");
  // Publishes the finished class through the shared handle, which init also uses for its super
  // call.
  cls.finish(vector_class);
}
