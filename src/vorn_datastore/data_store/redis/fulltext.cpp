// vorn_datastore.data_store.redis.fulltext: the Redis full-text capability.
// Chunks are hashes under "<index>::<id>" (id, content, metadata as JSON text,
// one typed field per top-level metadata key) found through one search index
// over exactly that prefix. The index is set up lazily: adopted when it
// exists, else created from the first chunks written (or with content and
// metadata only when a read comes first).
//
// Set-up details:
// - a creation refused because the index already exists (a concurrent first
//   writer made it) is taken as an adoption;
// - an adopted index gets, with FT.ALTER, the inferred fields of the first
//   batch it lacks (the vector capability of the same store may have made it);
// - the cached field list is read again once this process changed the
//   index's fields (schema_generation);
// - an update collects its ids through an aggregation cursor, which reaches
//   every match (search windows stop at the server's result cap).
// Reading an index's schema is a blocking call: the hooks run it on a worker
// thread.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "core/redis/query_syntax.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/redis/_support/id_cursor.hpp"
#include "vorn_datastore/data_store/redis/_support/index_setup.hpp"
#include "vorn_datastore/data_store/redis/fulltext.hpp"
#include "vorn_datastore/data_store/redis/query.hpp"
#include "vorn_datastore/data_store/redis/query_translator.hpp"
#include "vorn_datastore/constants.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace rs = vorn::datastore::redis;
namespace query = vorn::datastore::redis::query;
using pyrt::arg;

namespace {

using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::schema_FilterOperator;
using vorn::datastore::handles::schema_QueryFeatureSupport;
using vorn::datastore::handles::schema_QueryOptions;
using vorn::datastore::handles::schema_QueryFilter;

using vorn::datastore::handles::base_BaseFulltextCapability;
using vorn::datastore::handles::schema_QueryOptionFeature;
using pyrt::stdlib::functools_partial;
// The DELETE member of this enum sets how many keys go into one delete: it is the default when a
// delete gets no batch size, and the fixed group size in clear_keys.
pyrt::Exported& constants_DefaultBatchSize = vorn::datastore::constants::default_batch_size_enum;

// Only retrieve_fuzzy uses this. The first call there yields the Query class, the second builds
// the query object from the query string.
pyrt::Lazy search_Query{"redis.commands.search.query", "Query"};

// The search syntax marks a fuzzy word with one percent sign per allowed edit on both sides and
// accepts at most three, so retrieve_fuzzy refuses a larger distance before it builds the query.
constexpr long kFuzzyMatchMaxDistance = 3;
// The COUNT given to SCAN is a hint, not a page size: a reply may hold more keys, fewer or none,
// so clear_keys goes by the cursor and never by the number of keys received.
constexpr long kScanCount = 100;

// An alias of the slot that cls.finish fills at the end of the module body. init reads it for its
// super call, so the class must be finished before an instance can be built.
pyrt::Exported& capability_class = rs::fulltext_capability_class;

// The level is the name of the logger method to call, such as "info" or "error", so a misspelt
// level shows up only as an attribute error when that message is logged.
void log(py::handle self, const char* level, const std::string& message) {
  self.attr("_logger").attr(level)(py::str(message));
}

// The attributes the query functions take (new references: no accessor
// outlives the call it is passed to).
py::object client_of(py::handle self) { return self.attr(pyrt::name<"client">()); }
py::object index_name_of(py::handle self) { return self.attr(pyrt::name<"index_name">()); }
py::object translator_of(py::handle self) { return self.attr(pyrt::name<"_query_translator">()); }
py::object logger_of(py::handle self) { return self.attr(pyrt::name<"_logger">()); }

// Returns an owned std::string, not a view into the Python string, so the result can be moved into
// a task that outlives the attribute lookup.
std::string index_of(py::handle self) { return std::string(pyrt::utf8(self.attr("index_name"), "index_name")); }

// Called through the Python method, so an override in a subclass takes part. Callers read a None
// result as "no filter": update then skips its work, while retrieve runs unfiltered.
py::object normalize(py::handle self, py::handle filters) {
  return pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
}

// Gives back an awaitable that calls fn without arguments, so fn has to be a bound method or carry
// its arguments already. Nothing runs until the result is awaited.
py::object to_thread(py::handle fn) { return pyrt::detail::asyncio_to_thread()(fn); }

// --- construction and index set-up ------------------------------------------------------------

// The field configurations the capability's filters are written for: the
// chunk id's TAG field, then the index's metadata fields (a metadata key "id"
// never decides how a filter on the chunk id is written). Without the id
// field a filter on "id" (the capacity eviction's delete by ids, a cache
// lookup) would match nothing.
py::list filter_fields(py::object self) {
  // A new list is built on each call, so putting the id entry in front never alters the cached
  // field list. A query on a brand-new index still sees that one entry.
  py::list out;
  py::dict id;
  id["name"] = "id";
  id["type"] = "tag";
  out.append(id);
  // This call may read the schema from the server and block when the cache is stale. The
  // coroutines below therefore await fields_ready before they translate a filter, so that the
  // translator finds a warm cache on the event loop.
  py::object fields = pyrt::call_method(self, pyrt::name<"_get_filterable_fields">());
  if (!fields.is_none())
    for (py::handle field : py::reinterpret_borrow<py::iterable>(fields)) out.append(field);
  return out;
}

void init(py::object self, py::object index_name, py::object client, py::object encryption,
          py::object default_batch_size) {
  pyrt::super_(capability_class, self)
      .attr("__init__")(py::arg("encryption") = encryption, py::arg("default_batch_size") = default_batch_size);
  self.attr("index_name") = index_name;
  self.attr("client") = client;
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  // The flag says that set-up was done through this object. It belongs to the instance, so a
  // second capability on the same index does its own existence check.
  self.attr("_index_ensured") = false;
  // None means the fields were never read, while an empty list means they are known and there are
  // none. fields_stale depends on that difference.
  self.attr("_filterable_fields") = py::none();
  // The function object is made once per process and its reference is released on purpose: a
  // static owning object would drop its reference at exit, when the interpreter may already be
  // gone. The partial below binds it to each instance.
  static py::handle filter_fields_function =
      pyrt::native_function("filter_fields", &filter_fields, py::arg("capability")).release();
  // The translator gets a callable instead of a list because the fields are unknown at this point
  // and may change later, when the index is adopted or extended.
  self.attr("_query_translator") = rs::query_translator_class()(
      py::arg("get_filterable_fields") = functools_partial()(filter_fields_function, self));
  // filters on metadata keys the index lacks are refused (its schema is fixed at the first create)
  self.attr("_query_translator").attr("_index_name") = self.attr("index_name");
}

// The schema generation the cached fields were read at (0 before any read).
std::uint64_t cached_generation(py::handle self) {
  // The constructor does not set this attribute; it first appears when fields are cached, hence
  // the lookup with a default.
  py::object held = py::getattr(self, "_fields_generation", py::int_(0));
  return held.cast<std::uint64_t>();
}

// A cache of None is stale whatever the generation. Otherwise the two numbers must be equal:
// fields cached at generation 3 are served while the index's generation is 3 and read again once
// it is 4.
bool fields_stale(py::handle self) {
  if (self.attr("_filterable_fields").is_none()) return true;
  return cached_generation(self) != rs::schema_generation(index_of(self));
}

py::object get_filterable_fields(py::object self) {
  if (fields_stale(self)) {
    // The generation is taken before the server read. If the fields change while the read runs,
    // the cache keeps the older number and the next check reads again; taken afterwards, an
    // outdated list could pass as current.
    const std::uint64_t generation = rs::schema_generation(index_of(self));
    // These three are in the schema that _build_index_schema gives for every index and are not
    // metadata fields, so they are kept out of the filterable list. filter_fields puts the chunk
    // id back with its own configuration.
    py::set excluded;
    excluded.add(py::str("content"));
    excluded.add(py::str("metadata"));
    excluded.add(py::str("id"));
    py::object fields =
        query::get_filterable_fields_from_index(self.attr("index_name"), self.attr("client"), py::none(), excluded);
    // The fields are stored before their generation. A caller that looks between the two steps on
    // another thread sees new fields with an old number, which costs one more read and never hides
    // a change.
    self.attr("_filterable_fields") = fields;
    self.attr("_fields_generation") = py::int_(generation);
  }
  return self.attr("_filterable_fields");
}

// The cached fields, read on a worker thread when not known or out of date.
pyrt::Task fields_ready(py::object self) {
  // Staleness is tested here first, so a warm cache costs no thread switch. The worker runs
  // _get_filterable_fields, which tests again and fills the cache itself; that is why the result
  // is taken from the attribute and not from the awaited value.
  if (fields_stale(self)) {
    pyrt::Held<> read = self.attr("_get_filterable_fields");
    co_await pyrt::await_(to_thread(read));
  }
  co_return py::object(self.attr("_filterable_fields"));
}

// Turns the Python (name, type) pairs into native fields and keeps their order, on which
// adopt_index relies. Going through the method lets a subclass change the schema for creation and
// adoption alike.
rs::Schema native_schema(py::handle self, py::handle fields) {
  rs::Schema schema;
  py::object built = pyrt::call_method(self, pyrt::name<"_build_index_schema">(), fields);
  for (py::handle entry : py::reinterpret_borrow<py::iterable>(built)) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
    schema.push_back(rs::SchemaField{std::string(pyrt::utf8(pair[0], "A field name")), std::string(pyrt::utf8(pair[1], "A field type")), {}});
  }
  return schema;
}

py::list build_index_schema(py::object, py::object filterable_fields) {
  py::list out;
  // The order of these three entries is a contract: adopt_index drops the first two by position
  // and keeps "id". An entry put before them, or a swap, would make it drop the wrong fields.
  out.append(py::make_tuple("content", "TEXT"));
  out.append(py::make_tuple("metadata", "TEXT"));
  out.append(py::make_tuple("id", "TAG"));
  for (py::handle record : py::reinterpret_borrow<py::iterable>(filterable_fields)) {
    py::object name = record.attr("get")("name");
    py::object type = record.attr("get")("type");
    // A record without a type counts as text, the same default that configured_type uses when a
    // delete looks up a field.
    if (type.is_none()) type = py::str("text");
    // The type is checked before the name, so a record with a bad type raises even when it has no
    // name and would have been skipped.
    if (!PyUnicode_Check(type.ptr()))
      throw py::type_error("A field type must be a string, got " + pyrt::type_name(type));
    if (name.is_none() || !pyrt::truth(name)) continue;
    const rs::SchemaField field =
        rs::metadata_schema_field(pyrt::utf8(py::str(name), "A field name"), pyrt::utf8(type, "A field type"));
    out.append(py::make_tuple(py::str(field.name), py::str(field.type)));
  }
  return out;
}

// None and an empty value both become a new empty list, so callers can always iterate over the
// result and take its length.
py::list fresh_copy(py::handle fields) {
  if (fields.is_none() || !pyrt::truth(fields)) return py::list();
  return py::reinterpret_borrow<py::list>(fields);
}

// Adopts the existing index: its fields, plus the inferred ones it lacks.
pyrt::Task adopt_index(py::object self, py::object inferred) {
  self.attr("_index_ensured") = true;
  py::object read_fields = to_thread(self.attr("_get_filterable_fields"));
  pyrt::Held<> fields = co_await pyrt::await_(std::move(read_fields));
  {
    // the id field (an index made before it was part of the schema lacks it)
    // and the inferred fields the index lacks; content and metadata are never added
    const bool has_inferred = !inferred.is_none() && pyrt::truth(inferred);
    // Without inferred fields the schema is built from an empty list, which still yields the three
    // base fields; that is how the id field reaches an older index even when a read comes first.
    rs::Schema missing = native_schema(self, has_inferred ? inferred : py::object(py::list()));
    // With one inferred field year, the built schema is content, metadata, id, year, and this
    // leaves id and year as candidates. It counts on _build_index_schema putting content and
    // metadata first.
    missing.erase(missing.begin(), missing.begin() + 2);
    py::object client = self.attr("client");
    pyrt::Held<> added = co_await rs::add_missing_fields(std::move(client), index_of(self), std::move(missing));
    // The id field is left out of this count because it is not inferred from chunks: if id and
    // year were added, the log speaks of one inferred field.
    std::size_t inferred_added = 0;
    for (py::handle name : py::reinterpret_borrow<py::iterable>(added))
      if (pyrt::shown(name) != "id") ++inferred_added;
    if (inferred_added > 0)
      log(self, "info", "Added " + std::to_string(inferred_added) + " inferred fields to existing index '" +
                            index_of(self) + "'.");
    // Any addition counts here, the id field included. The field list read above predates the
    // change, so it is fetched again through fields_ready.
    if (pyrt::truth(added)) fields = co_await fields_ready(self);
  }
  if (!fields.is_none() && pyrt::truth(fields))
    log(self, "info", "Auto-detected " + std::to_string(py::len(fields)) +
                          " filterable fields from existing index '" + index_of(self) + "'.");
  co_return fresh_copy(fields);
}

pyrt::Task ensure_index_exists(py::object self, py::object inferred_fields, py::object index_exists) {
  // After set-up no existence check is sent any more. The cached list is served, and read again
  // first when this process has changed the index's fields since it was cached.
  if (pyrt::truth(self.attr("_index_ensured"))) {
    if (fields_stale(self) && !self.attr("_filterable_fields").is_none()) co_return co_await fields_ready(self);
    co_return fresh_copy(self.attr("_filterable_fields"));
  }
  // create passes the answer it already has, which saves a second round trip; the other operations
  // pass None and leave the question to this method.
  if (index_exists.is_none()) {
    index_exists = co_await query::check_index_exists(client_of(self), index_name_of(self));
  }
  if (pyrt::truth(index_exists)) co_return co_await adopt_index(self, inferred_fields);
  // Anything but a non-empty list, None included, gives the default schema: content, metadata and
  // id without metadata fields.
  pyrt::Held<> fields = PyList_Check(inferred_fields.ptr()) && pyrt::truth(inferred_fields)
                          ? inferred_fields
                          : py::object(py::list());
  if (pyrt::truth(fields))
    log(self, "info", "Creating Redis index '" + index_of(self) + "' with inferred schema from chunks (" +
                          std::to_string(py::len(fields)) + " filterable fields).");
  else
    log(self, "info", "Creating Redis index '" + index_of(self) +
                          "' with default schema (content and metadata only).");
  rs::Schema schema = native_schema(self, fields);
  // Read before the creation is awaited, so a field change made by another task in the meantime
  // leaves the cache marked as old instead of current.
  const std::uint64_t generation = rs::schema_generation(index_of(self));
  py::object client = self.attr("client");
  pyrt::Held<> created = co_await rs::create_index(std::move(client), index_of(self), std::move(schema));
  // A false result means that another writer made the index after the existence check. Its schema
  // may differ from ours, so it is adopted and the inferred fields it lacks are added, rather than
  // assuming our own schema is in force.
  if (!pyrt::truth(created)) co_return co_await adopt_index(self, fields);
  // Set only once the creation has succeeded: if create_index raises, the flag stays false and the
  // next operation tries again.
  self.attr("_index_ensured") = true;
  // The field list just used for the creation becomes the cache, so the first write needs no
  // schema read from the server.
  self.attr("_filterable_fields") = fields;
  self.attr("_fields_generation") = py::int_(generation);
  co_return fields;
}

// --- create ------------------------------------------------------------------------------------

std::vector<std::string> normalized_names(py::handle fields) {
  // Entries whose name is missing or not a string are passed over. create uses the result only to
  // tell whether the index has a usable metadata field at all.
  std::vector<std::string> names;
  if (fields.is_none()) return names;
  for (py::handle config : py::reinterpret_borrow<py::iterable>(fields)) {
    py::object name = py::reinterpret_borrow<py::object>(config).attr("get")("name");
    if (PyUnicode_Check(name.ptr())) names.push_back(vorn::core::redis::normalize_field_name(pyrt::utf8(name, "A field name")));
  }
  return names;
}

pyrt::Task create(py::object self, py::object chunks, py::kwargs) {
  pyrt::Held<> chunk_class = py::reinterpret_borrow<py::object>(core_Chunk());
  // All checks on the batch come before the first request, so one wrong item rejects the batch
  // without touching the index. The chunks are walked several times and measured with len, so a
  // one-shot iterator would not do.
  for (py::handle item : py::reinterpret_borrow<py::iterable>(chunks))
    if (!pyrt::isinstance(item, chunk_class))
      throw py::value_error("Expected Chunk or list[Chunk], got " + pyrt::type_name(item));
  query::validate_chunk_content(chunks);
  pyrt::Held<> inferred = py::none();
  pyrt::Held<> exists = py::none();
  // Inference runs only while set-up is still open. On later batches inferred stays None, which is
  // also how the test further down recognises an index that was set up before this batch.
  if (!pyrt::truth(self.attr("_index_ensured"))) {
    exists = co_await query::check_index_exists(client_of(self), index_name_of(self));
    // also for an existing index: the fields it lacks are added to it
    inferred = query::infer_filterable_fields_from_chunks(chunks);
  }
  pyrt::Held<> fields = co_await ensure_index_exists(self, inferred, exists);
  // an index that a read made with the default schema (no metadata field)
  // gets its fields from the first batch that brings metadata, as when that
  // batch comes first (a cache's first lookup precedes its first store); the
  // first batch with metadata fixes the schema
  if (inferred.is_none() && normalized_names(fields).empty() && query::batch_has_new_keys(chunks, {}))
    fields = co_await adopt_index(self, query::infer_filterable_fields_from_chunks(chunks));
  // This comes after the index is settled, because the final field list decides which values are
  // checked, and before the pipeline is built, so a refused batch writes no hash.
  query::validate_metadata_fields(chunks, fields);
  pyrt::Held<pyrt::Outcome> got;
  {
    // Errors raised while the documents are built and errors from the server both end up in got,
    // so they are logged and raised in one place below. A handler could not await anything itself,
    // as C++ allows no co_await in a catch block.
    try {
      pyrt::Held<> index_name = self.attr("index_name");
      const std::string prefix = rs::key_prefix(index_of(self));
      // Commands on the pipeline are only queued; nothing reaches the server before execute, so an
      // error in any chunk of the loop leaves the whole batch unwritten.
      pyrt::Held<> pipe = self.attr("client").attr("pipeline")();
      pyrt::Held<> hset = pipe.attr("hset");
      for (py::handle chunk : py::reinterpret_borrow<py::iterable>(chunks)) {
        // An id that already carries the prefix does not get it twice: in index docs, both "a" and
        // "docs::a" are stored under the key "docs::a".
        const std::string id = pyrt::python_errors<&query::strip_index_prefix>(chunk.attr("id"), index_name);
        py::dict doc = pyrt::python_errors<&query::prepare_chunk_document>(
            py::reinterpret_borrow<py::object>(chunk), fields, false, py::none(), index_name);
        // HSET replaces the fields it names and leaves others in place. If two chunks of a batch
        // share an id, the later one wins for the fields both have.
        hset(py::str(prefix + id), py::arg("mapping") = doc);
      }
      py::object execute = pipe.attr("execute")();
      got = co_await pyrt::try_await(std::move(execute));
    } catch (py::error_already_set& e) {
      // Only ordinary errors are kept for the log. Others, such as a keyboard interrupt, leave at
      // once.
      if (!e.matches(PyExc_Exception)) throw;
      got.error = py::reinterpret_borrow<py::object>(e.value());
    }
  }
  if (!got) {
    // Cancellation is not an Exception subclass, so it is raised again without an error entry in
    // the log.
    if (got.matches(PyExc_Exception)) log(self, "error", "Failed to create records in Redis: " + pyrt::shown(got.error));
    got.raise();
  }
  log(self, "info", "Created " + std::to_string(py::len(chunks)) + " records in Redis.");
  co_return py::none();
}

// --- retrieval ---------------------------------------------------------------------------------

py::list documents_to_chunks(py::handle self, py::handle result) {
  // Shared by retrieve and retrieve_fuzzy, so both turn hashes into chunks by the same rules. A
  // result without documents gives an empty list, not None.
  py::object docs = result.attr("docs");
  if (docs.is_none() || !pyrt::truth(docs)) return py::list();
  // ids may hold ":": the key without exactly "<index>::" is the id
  return query::parse_redis_documents(docs, self.attr("_logger"), self.attr("index_name"));
}

pyrt::Task retrieve(py::object self, py::object filters, py::object options, py::kwargs) {
  // No inferred fields are passed, so a read on a missing index creates it with the default
  // schema, and create extends that schema with the first batch that brings metadata.
  co_await ensure_index_exists(self, py::none(), py::none());
  if (options.is_none()) options = schema_QueryOptions()(py::arg("limit") = 10);
  pyrt::Held<> normalized = normalize(self, filters);
  // Warms the field cache on a worker thread, since the translator asks for the fields
  // synchronously and would otherwise block the event loop. Without filters nothing is translated,
  // so the step is skipped.
  if (!normalized.is_none()) co_await fields_ready(self);
  py::object result = co_await query::execute_query(client_of(self), index_name_of(self),
                                                    translator_of(self), normalized, options);
  co_return documents_to_chunks(self, result);
}

pyrt::Task retrieve_fuzzy(py::object self, py::object query, py::object max_distance, py::object filters,
                          py::object options, py::kwargs) {
  co_await ensure_index_exists(self, py::none(), py::none());
  const long long distance = pyrt::to_integer(max_distance, "max_distance");
  // Only the upper bound is refused. Zero and negative distances pass and are treated below as a
  // search for the exact word.
  if (distance > kFuzzyMatchMaxDistance)
    throw py::value_error("max_distance must be " + std::to_string(kFuzzyMatchMaxDistance) + " or less");
  // The parameter query hides the namespace alias of the same name, but a name in front of :: is
  // looked up among namespaces and types only, so query:: still reaches the helper functions in
  // this body.
  const std::string term = query::sanitize_key(query);
  // One percent sign per edit on each side: a distance of 2 with the sanitized term helo gives
  // "@content:%%helo%%", while a distance of 0 gives "@content:helo".
  const std::string affix(distance > 0 ? static_cast<std::size_t>(distance) : 0, '%');
  std::string query_str = "@content:" + affix + term + affix;
  if (!filters.is_none()) {
    pyrt::Held<> normalized = normalize(self, filters);
    co_await fields_ready(self);
    py::object translated = self.attr("_query_translator").attr("translate")(normalized);
    if (!translated.is_none() && pyrt::truth(translated)) {
      const std::string text(pyrt::utf8(translated, "A query"));
      // A space between two clauses means AND in the query syntax, so the filter narrows the word
      // match. A lone "*" stands for every document and narrows nothing, so it is left out.
      if (text != "*") query_str += " " + text;
    }
  }
  pyrt::Held<> search_query = query::apply_query_options(search_Query()(py::str(query_str)), options);
  pyrt::Held<> ft = self.attr("client").attr("ft")(self.attr("index_name"));
  py::object search = ft.attr("search")(search_query);
  py::object result = co_await pyrt::await_(std::move(search));
  co_return documents_to_chunks(self, result);
}

// --- update, delete, clear ---------------------------------------------------------------------

// Runs `body` and logs an ordinary error as "<prefix><text>" before it reaches the caller.
pyrt::Task logged(py::object self, std::string prefix, pyrt::Task body) {
  // try_await hands the error over as a value, so it can be logged and then raised unchanged.
  // Cancellation is raised without a log entry, because only Exception subclasses are logged.
  pyrt::Outcome got = co_await pyrt::try_await(std::move(body));
  if (!got) {
    if (got.matches(PyExc_Exception)) log(self, "error", prefix + pyrt::shown(got.error));
    got.raise();
  }
  co_return got.value;
}

pyrt::Task update_matches(py::object self, py::object update_values, py::object normalized, py::object batch_size) {
  // Needed twice: it warms the cache for the query translation below, and the same list goes to
  // each process_update_batch call.
  pyrt::Held<> fields = co_await fields_ready(self);
  pyrt::Held<> size = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  // every match, through an aggregation cursor: pages of a search stop at the
  // server's result cap, and the matches left over would not be updated
  pyrt::Held<> query_str = query::build_query_expression(self.attr("_query_translator"), normalized);
  py::object client = self.attr("client");
  // All ids are collected before the first write. An update may change the very field the filter
  // tests, and a search continued between writes could then skip or repeat records.
  pyrt::Held<> found = co_await rs::matching_ids(std::move(client), index_of(self),
                                               std::string(pyrt::utf8(query_str, "A query")));
  pyrt::Held<py::list> ids = py::reinterpret_borrow<py::list>(found);
  const std::size_t n = py::len(ids);
  // Besides the log message, this return keeps the step above zero when no batch size is set, as
  // the step is then n itself.
  if (n == 0) {
    log(self, "info", "No records found matching the filters.");
    co_return py::none();
  }
  // With 250 matches and a batch size of 100 the loop writes 100, 100 and 50 records; without a
  // batch size it writes all 250 in one batch.
  const std::size_t step = size.is_none() ? n : static_cast<std::size_t>(pyrt::to_integer(size, "batch_size"));
  for (std::size_t start = 0; start < n; start += step) {
    pyrt::Held<py::list> batch;
    for (std::size_t i = start; i < std::min(n, start + step); ++i) batch.append(ids[i]);
    // Batches run one after the other and not as one transaction: if one fails, the loop stops and
    // the batches before it stay written.
    co_await query::process_update_batch(client_of(self), index_name_of(self), batch, update_values, fields,
                                         logger_of(self), py::none());
  }
  log(self, "info", "Updated " + std::to_string(n) + " records in Redis.");
  co_return py::none();
}

pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size, py::kwargs) {
  co_await ensure_index_exists(self, py::none(), py::none());
  pyrt::Held<> normalized = normalize(self, filters);
  // An update without filters would otherwise address every chunk in the index, so it is turned
  // down with a warning and nothing is rewritten.
  if (normalized.is_none()) {
    log(self, "warning", "No filters provided for update operation. Skipping update.");
    co_return py::none();
  }
  co_return co_await logged(self, "Failed to update records in Redis: ",
                            update_matches(self, update_values, normalized, batch_size));
}

pyrt::Task delete_matches(py::object self, py::object normalized, py::object options, py::object batch_size) {
  // Unlike in an update, a default is passed along, so a delete without a batch size still works
  // in groups instead of sending all keys at once.
  pyrt::Held<> size = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size,
                                      constants_DefaultBatchSize().attr("DELETE"));
  const std::size_t step = static_cast<std::size_t>(pyrt::to_integer(size, "batch_size"));
  if (!normalized.is_none()) co_await fields_ready(self);
  pyrt::Held<> batches = query::iter_doc_ids_for_deletion(self.attr("client"), self.attr("index_name"),
                                                         self.attr("_query_translator"), normalized, options);
  std::size_t total = 0;
  while (true) {
    // The async generator is driven by hand, since C++ has no "async for". Its normal end arrives
    // as a StopAsyncIteration error, which the loop takes as its exit; any other error is raised.
    py::object next_batch = batches.attr("__anext__")();
    pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(next_batch));
    if (!got) {
      if (got.matches(PyExc_StopAsyncIteration)) break;
      got.raise();
    }
    pyrt::Held<py::list> ids = py::reinterpret_borrow<py::list>(got.value);
    const std::size_t n = py::len(ids);
    // The generator's pages and the delete batches are independent: a page of 250 ids with a step
    // of 100 becomes three deletes of 100, 100 and 50.
    for (std::size_t start = 0; start < n; start += step) {
      pyrt::Held<py::list> part;
      for (std::size_t i = start; i < std::min(n, start + step); ++i) part.append(ids[i]);
      co_await query::delete_keys_batched(client_of(self), index_name_of(self), part);
      // Counts the ids handed over for deletion, not the server's reply, so a key that vanished in
      // between is still included in the log message.
      total += py::len(part);
    }
  }
  if (total == 0)
    log(self, "info", "No chunks matched for deletion.");
  else
    log(self, "info", "Deleted " + std::to_string(total) + " chunks from Redis store.");
  co_return py::none();
}

// A range comparison (<, <=, >, >=) of a TEXT field with a text value, such
// as the time-to-live eviction's "metadata.expire_at" < now: the query syntax
// has ranges over NUMERIC fields only, so a delete evaluates these clauses on
// the server as an aggregation expression, which compares text in text order.
// Only clauses directly under an AND (or a lone clause) take this route.
struct TextRanges {
  py::object rest;                 // the other clauses, as a filter (None: none left)
  std::vector<std::string> loads;  // the index fields the expression reads
  std::string expression;          // empty: no text range in the filter
};

std::optional<std::string> configured_type(py::handle fields, const std::string& key) {
  if (fields.is_none()) return std::nullopt;
  // A field may be configured under its bare key or with the "metadata." prefix, so for the key
  // expire_at both expire_at and metadata.expire_at match. The first match in the list decides.
  const std::string prefixed = "metadata." + key;
  for (py::handle field : py::reinterpret_borrow<py::iterable>(fields)) {
    py::object name = field.attr("get")("name");
    if (name.is_none()) continue;
    const std::string text = pyrt::shown(name);
    if (text != key && text != prefixed) continue;
    py::object type = field.attr("get")("type");
    // The type may be an enum member or a plain string: its value attribute is used when it has
    // one, else the object itself.
    std::string lowered = type.is_none() ? "text" : pyrt::shown(py::getattr(type, "value", type));
    // Lowers ASCII letters only and independently of the locale, so that "NUMERIC" and "numeric"
    // compare equal in split_text_ranges.
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
  }
  return std::nullopt;
}

TextRanges split_text_ranges(py::handle normalized, py::handle fields) {
  // The starting result keeps the whole filter in rest and leaves the expression empty. Each early
  // return hands it back like this, which tells delete_ to take the ordinary route.
  TextRanges out{py::reinterpret_borrow<py::object>(normalized), {}, {}};
  if (normalized.is_none() || !py::hasattr(normalized, "filters")) return out;
  // The query and the expression are applied one after the other, so both must hold. Under an OR
  // that would lose chunks that match only one side, so such a filter is not split.
  if (pyrt::shown(normalized.attr("condition")) != "and") return out;
  py::list rest;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(normalized.attr("filters"))) {
    // A nested group has no operator and key of its own, so it is not a clause here and moves to
    // rest as a whole, for the translator to handle.
    const bool clause = py::hasattr(item, "operator") && py::hasattr(item, "key");
    const std::string op = clause ? pyrt::shown(item.attr("operator")) : "";
    const bool range = op == "<" || op == "<=" || op == ">" || op == ">=";
    py::object value = clause ? py::object(item.attr("value")) : py::object(py::none());
    // Only text values need the expression. A range with a number stays in rest, as do equality
    // and the other operators.
    if (!range || !PyUnicode_Check(value.ptr())) {
      rest.append(item);
      continue;
    }
    const std::string key(pyrt::utf8(item.attr("key"), "A filter key"));
    const std::optional<std::string> type = configured_type(fields, key);
    // The field name is written into the expression as it is, so only plain keys may go there.
    // Unknown keys go to the translator, which decides how to answer for them.
    if (!type || *type == "numeric" || *type == "tag" || !vorn::core::redis::is_plain_field_key(key)) {
      rest.append(item);  // the translator answers for it as before
      continue;
    }
    const std::string text(pyrt::utf8(value, "A filter value"));
    // The value is placed between single quotes, so a quote or backslash in it would change where
    // the literal ends. The bytes are read as unsigned, so those of non-ASCII text, from 0x80 up,
    // are not mistaken for control characters.
    for (unsigned char c : text)
      if (c == '\'' || c == '\\' || c < 0x20)
        throw py::value_error("Filter value for TEXT field '" + key +
                              "' in a range comparison may not hold quotes, backslashes or control characters");
    const std::string field = vorn::core::redis::normalize_field_name(key);
    // A window such as expire_at above one value and below another yields two expression parts but
    // needs its field loaded only once.
    if (std::find(out.loads.begin(), out.loads.end(), field) == out.loads.end()) out.loads.push_back(field);
    if (!out.expression.empty()) out.expression += " && ";
    // For a field expire_at below 2024-01-01 this gives "(exists(@expire_at) && @expire_at <
    // '2024-01-01')". The exists test keeps chunks without the field from matching. Text order
    // equals time order only when all values share one sortable format.
    out.expression += "(exists(@" + field + ") && @" + field + " " + op + " '" + text + "')";
  }
  if (out.expression.empty()) return out;
  // When every clause went into the expression, rest becomes None instead of a filter with no
  // clauses, and delete_text_ranges then starts from all documents.
  out.rest = py::len(rest) == 0 ? py::object(py::none())
                                : py::object(schema_QueryFilter()(py::arg("filters") = rest,
                                                                  py::arg("condition") = normalized.attr("condition")));
  return out;
}

pyrt::Task delete_text_ranges(py::object self, py::object rest, std::vector<std::string> loads,
                              std::string expression, py::object batch_size) {
  pyrt::Held<> size = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size,
                                      constants_DefaultBatchSize().attr("DELETE"));
  const std::size_t step = static_cast<std::size_t>(pyrt::to_integer(size, "batch_size"));
  // With no other clauses left the query selects everything, and the expression alone decides
  // which chunks are deleted. Otherwise the query narrows the set first.
  std::string query_str = "*";
  if (!rest.is_none()) query_str = pyrt::utf8(query::build_query_expression(translator_of(self), rest), "A query");
  py::object client = self.attr("client");
  // The ids are complete before the first delete, so removing keys cannot disturb the cursor that
  // finds them. With no match the loop below does not run.
  pyrt::Held<> found = co_await rs::matching_ids_filtered(std::move(client), index_of(self), std::move(query_str),
                                                        std::move(loads), std::move(expression));
  pyrt::Held<py::list> ids = py::reinterpret_borrow<py::list>(found);
  const std::size_t n = py::len(ids);
  for (std::size_t start = 0; start < n; start += step) {
    pyrt::Held<py::list> part;
    for (std::size_t i = start; i < std::min(n, start + step); ++i) part.append(ids[i]);
    co_await query::delete_keys_batched(client_of(self), index_name_of(self), part);
  }
  if (n == 0)
    log(self, "info", "No chunks matched for deletion.");
  else
    log(self, "info", "Deleted " + std::to_string(n) + " chunks from Redis store.");
  co_return py::none();
}

pyrt::Task delete_(py::object self, py::object filters, py::object options, py::object batch_size, py::kwargs) {
  // Tested before the index set-up, so this call sends nothing to the server and creates no index.
  if (filters.is_none() && options.is_none()) {
    log(self, "info", "No filters or options provided, delete is a no-op.");
    co_return py::none();
  }
  co_await ensure_index_exists(self, py::none(), py::none());
  pyrt::Held<> normalized = normalize(self, filters);
  // Options ask for a window in a given order, which the aggregation route does not provide, so a
  // delete with options always goes through delete_matches, even when it holds a text range.
  if (!normalized.is_none() && options.is_none()) {
    pyrt::Held<> fields = co_await fields_ready(self);
    // The task is declared outside the inner block so that it outlives ranges, whose parts are
    // moved into it; ranges itself is gone before the coroutine suspends.
    std::optional<pyrt::Task> ranged;
    {
      TextRanges ranges = split_text_ranges(normalized, fields);
      if (!ranges.expression.empty())
        ranged.emplace(delete_text_ranges(self, std::move(ranges.rest), std::move(ranges.loads),
                                          std::move(ranges.expression), batch_size));
    }
    if (ranged)
      co_return co_await logged(self, "Failed to delete records from Redis: ", std::move(*ranged));
  }
  co_return co_await logged(self, "Failed to delete records from Redis: ",
                            delete_matches(self, normalized, options, batch_size));
}

// Sends all keys as arguments of one DEL command. The command needs at least one key, and both
// calls in clear_keys pass a list that is not empty.
pyrt::Task delete_keys(py::object client, py::object keys) {
  py::object delete_call = client.attr("delete")(*py::tuple(keys));
  co_await pyrt::await_(std::move(delete_call));
  co_return py::none();
}

pyrt::Task clear_keys(py::object self, std::string pattern) {
  const std::size_t group = static_cast<std::size_t>(
      pyrt::to_integer(constants_DefaultBatchSize().attr("DELETE"), "DefaultBatchSize.DELETE"));
  pyrt::Held<> client = self.attr("client");
  pyrt::Held<py::list> keys;
  pyrt::Held<> cursor = py::int_(0);
  std::size_t total = 0;
  // A cursor of 0 both starts a scan and marks its end, so the test has to come after the first
  // request. A reply without keys does not end the loop as long as its cursor is not 0.
  do {
    py::object scan = client.attr("scan")(py::arg("cursor") = cursor, py::arg("match") = py::str(pattern),
                                          py::arg("count") = kScanCount);
    pyrt::Held<> step = co_await pyrt::await_(std::move(scan));
    // A SCAN reply is a pair: the cursor for the next request, then the keys of this step.
    cursor = step[py::int_(0)];
    for (py::handle key : py::reinterpret_borrow<py::iterable>(step[py::int_(1)])) {
      keys.append(key);
      // Keys gather across replies until a full group is reached, so small replies do not each
      // cause a delete. With groups of 500 and replies of 100, every fifth reply triggers one.
      if (py::len(keys) >= group) {
        // Counts keys sent for deletion. SCAN may report a key more than once; deleting it again
        // does no harm but is counted again.
        total += py::len(keys);
        pyrt::Held<py::list> sending = keys;
        // A fresh list takes over before the await, so the keys that follow in this reply are not
        // appended to the list being sent.
        keys = py::list();
        co_await delete_keys(client, sending);
      }
    }
  } while (pyrt::to_integer(cursor, "cursor") != 0);
  // Sends the last group, which is smaller than a full one; it is skipped when the key count came
  // out even, as DEL without keys is an error.
  if (py::len(keys) > 0) {
    total += py::len(keys);
    co_await delete_keys(client, keys);
  }
  if (total > 0) log(self, "info", "Cleared " + std::to_string(total) + " records from Redis store.");
  co_return py::none();
}

// No index set-up takes place here: the keys are found by their name pattern alone, so clearing
// works whether or not the search index exists and never creates it.
pyrt::Task clear(py::object self, py::kwargs) {
  // exactly the keys "<index>::...", the name's glob characters escaped
  co_return co_await logged(self, "Failed to clear records from Redis: ",
                            clear_keys(self, rs::clear_pattern(index_of(self))));
}

// Runs once while the module loads, and the result becomes a class attribute shared by all
// instances. A name missing from either enum would make the import fail here, not a later query.
py::object query_features() {
  py::set ops;
  for (const char* name : {"EQ", "NE", "GT", "LT", "GTE", "LTE", "IN", "NIN", "TEXT_CONTAINS"})
    ops.add(schema_FilterOperator().attr(name));
  py::set opts;
  for (const char* name : {"LIMIT", "OFFSET", "ORDER_BY", "ORDER", "ORDER_DESC"})
    opts.add(schema_QueryOptionFeature().attr(name));
  return schema_QueryFeatureSupport()(py::arg("filter_operators") = ops, py::arg("query_options") = opts);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.redis.fulltext", "The Redis full-text capability.") {
  const py::object none = py::none();
  m.attr("FUZZY_MATCH_MAX_DISTANCE") = py::int_(kFuzzyMatchMaxDistance);
  py::dict annotations;
  annotations["FUZZY_MATCH_MAX_DISTANCE"] = "int";
  m.attr("__annotations__") = annotations;
  // Python sees the class through this builder: hook overrides tie the coroutines above to the
  // base class's operations, and the underscore methods are registered so that the native code can
  // call them by name and a subclass can replace them.
  pyrt::ClassBuilder cls(m, "RedisFulltextCapability",
                         "Full-text capability on one Redis search index: chunks are hashes under\n"
                         "\"<index>::<id>\" (id, content, metadata as JSON text and one typed field per\n"
                         "top-level metadata key), found through the index over exactly that prefix.\n\n"
                         "Before its first operation (clear excepted) the capability adopts the existing\n"
                         "index, adding the fields the first batch written infers and the index lacks, or\n"
                         "creates it: from the first chunks written (booleans TAG, numbers NUMERIC,\n"
                         "everything else TEXT), or with content and metadata only when a read, update or\n"
                         "delete comes first. Fuzzy retrieval matches content words within an edit\n"
                         "distance of at most FUZZY_MATCH_MAX_DISTANCE.");
  cls.base(base_BaseFulltextCapability())
      .attr("_query_features", query_features(), "ClassVar[QueryFeatureSupport]")
      .annotate("index_name", "str")
      .annotate("client", "Redis")
      .annotate("_index_ensured", "bool")
      .annotate("_filterable_fields", "list[dict[str, Any]] | None")
      .annotate("_query_translator", "RedisQueryTranslator")
      .method("__init__", &init, arg("index_name", "str"), arg("client", "Redis"),
              arg("encryption", "EncryptionCapability | None") = none, arg("default_batch_size", "int | None") = none,
              pyrt::result_type{"None"},
              "Work on the index ``index_name`` through ``client`` (never closed here). Sends nothing.\n\n"
              "Raises:\n"
              "    ValueError: a default batch size that is not positive.")
      .override(hooks::fulltext::create, &create,
                "Write one batch of chunks as hashes in one transaction, after setting up the index\n"
                "and checking the values of numeric fields.")
      .override(hooks::fulltext::retrieve, &retrieve,
                "The chunks that match ``filters``, sorted and windowed by ``options`` (limit 10 when\n"
                "None; every match when the options carry no limit).")
      .override(hooks::fulltext::retrieve_fuzzy, &retrieve_fuzzy,
                "The chunks whose content holds a word within ``max_distance`` edits of ``query``\n"
                "(narrowed by ``filters``; the search's default page of 10 without a limit).\n\n"
                "Raises:\n"
                "    ValueError: ``max_distance`` above FUZZY_MATCH_MAX_DISTANCE.",
                {pyrt::differ::no_defaults()})
      .override(hooks::data_store::update, &update,
                "Rewrite every chunk that matches ``filters`` with the values merged in, in batches of\n"
                "``batch_size`` (one batch for None). Without filters, nothing.")
      .override(hooks::data_store::delete_, &delete_,
                "Delete the chunks that match ``filters``: with a limit, the window the options'\n"
                "order and offset give; without, every match. Neither filters nor options: nothing.",
                {pyrt::differ::insert(pyrt::param("batch_size", "int | None", nullptr)),
                 pyrt::differ::result("None")})
      .override(hooks::data_store::clear, &clear,
                "Delete every chunk hash of the index (keys \"<index>::...\"); the index stays.")
      .method("_build_index_schema", &build_index_schema, arg("filterable_fields", "list[dict[str, Any]]"),
              pyrt::result_type{"list[tuple[str, str]]"},
              "The schema fields (name, search type): content and metadata TEXT, then one field per\n"
              "named configuration (NUMERIC, TAG, else TEXT).")
      .method("_get_filterable_fields", &get_filterable_fields, pyrt::result_type{"list[dict[str, Any]]"},
              "The index's filterable fields: the cache, read from the server (blocking) when not\n"
              "known yet or when this process changed the index's fields since.")
      .method("_ensure_index_exists", &ensure_index_exists,
              arg("inferred_fields", "list[dict[str, Any]] | None") = none, arg("index_exists", "bool | None") = none,
              pyrt::result_type{"list[dict[str, Any]]"},
              "Adopt or create the index once; returns its filterable fields.");
  // Completes the class and stores it in the slot that init uses for its super call, so it has to
  // follow every method and attribute registered above.
  cls.finish(capability_class);
  pyrt::set_exports(m, {"FUZZY_MATCH_MAX_DISTANCE", "RedisFulltextCapability"});
}
