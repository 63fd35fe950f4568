// vorn_datastore.data_store.chroma.fulltext: the Chroma full-text capability.
// Records of one collection hold the chunk id, its content as the document
// and its metadata in stored form. Reads are filtered by Chroma; ordering,
// fuzzy matching and updates by filter run in process. Every blocking client
// call runs on a worker thread.
//
// A filter that admits no id (see the translator) reads, updates and deletes
// nothing, and sends no request.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/fuzzy/fuzzy.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/capabilities/data_store_capability.hpp"
#include "vorn_datastore/data_store/chroma/_support/ordering.hpp"
#include "vorn_datastore/data_store/chroma/_support/records.hpp"
#include "vorn_datastore/data_store/chroma/_support/requests.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/chroma/query_translator.hpp"
#include "vorn_datastore/data_store/chroma/classes.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace chroma = vorn::datastore::chroma;
using pyrt::arg;

namespace {
namespace chroma_fulltext {

using vorn::datastore::handles::base_BaseFulltextCapability;
static constexpr pyrt::Exported& chroma_ChromaQueryTranslator = vorn::datastore::chroma::query_translator_class;

// The slot is shared with the data store, which builds its full-text capability through it.
// cls.finish fills it at the end of the module body.
pyrt::Exported& capability_class = vorn::datastore::chroma::fulltext_capability_class;

// What a read asks of Chroma to rebuild chunks: contents and metadata. Ids are returned without
// being asked for, and embeddings are left out because chunks are built without them. A new list
// each time, so no request shares it with another.
py::list documents_and_metadatas() {
  py::list include;
  include.append("documents");
  include.append("metadatas");
  return include;
}

// Goes through the Python method and not a C++ function, so a subclass that overrides
// _normalize_filters is respected.
py::object normalize(py::handle self, py::handle filters) {
  return pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
}

// Looks the method up on the collection without calling it; run_blocking makes the call on the
// worker thread. The collection attribute is read anew for each request.
py::object collection_method(py::handle self, const char* name) {
  return self.attr(pyrt::name<"collection">()).attr(name);
}

// The base comes first and receives the encryption. The collection is then opened on the client
// that was passed in, which the data store shares among its capabilities, so nothing here closes
// it.
void init(py::object self, py::object collection_name, py::object client, py::object num_candidates,
          py::object encryption, py::object default_batch_size) {
  pyrt::super_(capability_class, self)
      .attr("__init__")(py::arg("encryption") = encryption, py::arg("default_batch_size") = default_batch_size);
  self.attr("collection_name") = collection_name;
  self.attr("client") = client;
  // Opens an existing collection with its records or creates an empty one. It has to exist before
  // the other methods run, since they reach it through this attribute.
  self.attr("collection") = client.attr("get_or_create_collection")(py::arg("name") = collection_name);
  self.attr("num_candidates") = num_candidates;
  self.attr("_logger") = chroma::logger_for(self);
  // One translator serves the reads and deletes of this capability.
  self.attr("_query_translator") = chroma_ChromaQueryTranslator()();
}

// A plain method and not a coroutine, so the count runs on the caller's thread.
py::object get_size(py::object self) { return pyrt::call_method(self.attr("collection"), pyrt::name<"count">()); }

// Adds new records and overwrites none: add_new_records looks for stored ids before it writes.
// Replacing records is the work of _update_batch.
pyrt::Task create(py::object self, py::object chunks, py::kwargs kwargs) {
  // The request sets these three names from the chunks, so extra arguments must not bring them as
  // well.
  chroma::refuse_repeated(kwargs, {"ids", "documents", "metadatas"}, "add");
  pyrt::Held<py::dict> request = chroma::write_request(chunks, kwargs);
  co_await chroma::add_new_records(self, request);
  co_return py::none();
}

// Works in one of two ways. Without an ordering, Chroma applies limit and offset. With one, it
// gets neither, and the matches are all read, ordered and cut in process. An ordered read with
// limit 10 over 1000 matches therefore fetches 1000 records.
pyrt::Task retrieve(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  // The names that build_get_kwargs receives from this method; limit and offset belong in options.
  chroma::refuse_repeated(kwargs, {"filters", "query_translator", "include", "limit", "offset"},
                          "build_chroma_get_kwargs");
  pyrt::Held<> normalized = normalize(self, filters);
  // Stays true without options or with options that give no order.
  bool native_paging = true;
  pyrt::Held<> limit = py::none(), offset = py::none();
  if (!options.is_none()) {
    py::object order = options.attr("order");
    // An empty order counts as no order, so paging can stay with Chroma.
    if (!order.is_none() && pyrt::truth(order)) {
      // limit and offset stay None here. Chroma would cut before the sort, so limit 2 would give
      // the first two stored records and not the first two in the requested order.
      native_paging = false;
    } else {
      limit = options.attr("limit");
      offset = options.attr("offset");
    }
  }
  pyrt::Held<py::dict> request =
      chroma::build_get_kwargs(normalized, self.attr("_query_translator"), documents_and_metadatas(),
                               limit, offset, kwargs);
  // The filter admits no id: an empty list, and no request.
  if (chroma::matches_nothing(request)) co_return py::list();
  py::object result = co_await chroma::run_blocking(collection_method(self, "get"), request);
  py::list chunks = chroma::chunks_from_result(result);
  // Chroma has already paged this result, and applying the options again would page it twice: with
  // offset 10 and limit 5 the five chunks returned would lose ten more and none would be left.
  if (native_paging || options.is_none()) co_return chunks;
  co_return chroma::apply_options(chunks, options);
}

// One element for each Python character, so that an edit counts characters and not bytes: "é" as a
// single code point is one element here but two bytes in UTF-8.
std::u32string code_points(py::handle text) {
  py::str s = pyrt::str_of(text);
  // Python stores a string with 1, 2 or 4 bytes per character, by its widest one. PyUnicode_READ
  // needs this kind to step correctly and widens each character.
  const int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  std::u32string out(static_cast<std::size_t>(n), U'\0');
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
  return out;
}

// Chroma supplies at most num_candidates filtered records, and the comparison with the query runs
// in process on those. Matches are sorted by distance, and options are applied last.
pyrt::Task retrieve_fuzzy(py::object self, py::object query, py::object max_distance, py::object filters,
                          py::object options, py::kwargs kwargs) {
  // Unlike in retrieve, "offset" is missing from this list, because it is accepted and handled
  // below.
  chroma::refuse_repeated(kwargs, {"filters", "query_translator", "include", "limit"}, "build_chroma_get_kwargs");
  pyrt::Held<> normalized = normalize(self, filters);
  // Converted before the request, so a value that is no integer fails without a call to Chroma.
  const long long bound = pyrt::to_integer(max_distance, "max_distance");
  // An extra "offset" moves the candidate window, as the builder binds it.
  pyrt::Held<> offset = py::none();
  pyrt::Held<py::dict> extra(kwargs);
  if (PyObject* given = PyDict_GetItemString(extra.ptr(), "offset")) {
    // The dict lends its reference, so the value must be held before the next line deletes the
    // entry.
    offset = py::reinterpret_borrow<py::object>(given);
    // Removed because offset is passed as an argument of its own; left in, it would reach
    // build_get_kwargs twice.
    PyDict_DelItemString(extra.ptr(), "offset");
  }
  // num_candidates takes the place of the limit. With 50 of them and 1000 matching records, a
  // close match in position 51 is not seen; a larger value finds more and reads more. The limit in
  // options does not count here, as it cuts the matches afterwards.
  pyrt::Held<py::dict> request =
      chroma::build_get_kwargs(normalized, self.attr("_query_translator"), documents_and_metadatas(),
                               self.attr("num_candidates"), offset, extra);
  if (chroma::matches_nothing(request)) co_return py::list();
  py::object result = co_await chroma::run_blocking(collection_method(self, "get"), request);
  // Without ids or without documents there is no content to compare.
  if (PyList_GET_SIZE(chroma::result_list(result, "ids").ptr()) == 0 ||
      PyList_GET_SIZE(chroma::result_list(result, "documents").ptr()) == 0)
    co_return py::list();
  py::list candidates = chroma::chunks_from_result(result);
  // A distance is never negative, so nothing can match. The test must come before the cast below,
  // where -1 would become the largest unsigned value and let every candidate through.
  if (bound < 0) co_return py::list();
  // Built once from the query and then compared with each candidate.
  const vorn::core::fuzzy::LevenshteinPattern pattern(code_points(query));
  // Pairs of a distance and the position in candidates, so the sort moves small values and the
  // chunks are picked up afterwards.
  std::vector<std::pair<std::size_t, Py_ssize_t>> matches;
  const Py_ssize_t n = PyList_GET_SIZE(candidates.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object content = candidates[i].attr(pyrt::name<"content">());
    const std::size_t distance = pattern.distance(code_points(content));
    // The bound is inclusive and applies to the whole content, not to a part of it: "kitten" and
    // "sitting" are 3 edits apart, so max_distance 3 keeps the record and 2 drops it.
    if (distance <= static_cast<unsigned long long>(bound)) matches.emplace_back(distance, i);
  }
  if (matches.empty()) co_return py::list();
  // Compares distances alone, and a stable sort keeps Chroma's order among equals: distances 2, 1,
  // 2 at positions 0, 1, 2 come out as positions 1, 0, 2.
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  py::list found;
  for (const auto& [distance, i] : matches) found.append(candidates[i]);
  // limit and offset cut the list sorted by distance. If options give an order, it takes over, and
  // the distance decides among equal keys because that sort is stable too.
  if (options.is_none()) co_return found;
  co_return chroma::apply_options(found, options);
}

// The writer that update hands to _run_batched. An upsert goes by id: a stored record is replaced,
// and an id that is no longer stored is added.
pyrt::Task update_batch(py::object self, py::object batch, py::kwargs kwargs) {
  pyrt::Held<py::dict> request = chroma::write_request(batch, kwargs);
  co_await chroma::run_blocking(collection_method(self, "upsert"), request);
  co_return py::none();
}

// Reads the matching records, merges the new values in process and writes whole chunks back.
// Further keyword arguments are accepted and ignored.
pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size, py::kwargs) {
  pyrt::Held<> result = co_await chroma::records_to_update(
      self, filters, documents_and_metadatas(), "No filters provided for update operation. No operation will be performed.");
  // None says there is nothing to update, as when no filters were given, and differs from a result
  // without records, which is handled below.
  if (result.is_none()) co_return py::none();
  pyrt::Held<py::list> chunks = chroma::chunks_from_result(result);
  if (PyList_GET_SIZE(chunks.ptr()) == 0) {
    chroma::log(self, "info", "No records found matching the filters.");
    co_return py::none();
  }
  pyrt::Held<py::list> updated;
  // Every chunk is merged before the first batch is written, so an error while merging leaves the
  // collection as it was.
  pyrt::for_each_element(chunks, [&](py::object chunk) {
    updated.append(vorn::datastore::capabilities::create_updated_chunk(chunk, update_values, true));
  });
  pyrt::Held<> effective = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  // Looked up on self, so an overriding _update_batch in a subclass does the writing.
  pyrt::Held<> writer = self.attr("_update_batch");
  // Returns an awaitable, which the next line awaits; the write errors come out there.
  py::object run = pyrt::call_method(self, pyrt::name<"_run_batched">(), updated, effective, writer);
  co_await pyrt::await_(std::move(run));
  co_return py::none();
}

// Takes one of three ways: without filters and options it does nothing, with a limit, offset or
// ordering it selects records through retrieve and deletes them by id, and otherwise it leaves the
// matching to Chroma.
pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  pyrt::Held<> normalized = normalize(self, filters);
  // Stops here so that a call without arguments cannot turn into a delete without conditions;
  // clear() is the way to empty the collection.
  if (vorn::datastore::capabilities::is_empty_delete_request(normalized, options)) {
    chroma::log(self, "info", "No filters or options provided, delete is a no-op.");
    co_return py::none();
  }
  if (pyrt::truth(pyrt::call_method(self, pyrt::name<"_requires_options_based_delete">(), options))) {
    pyrt::Held<py::dict> call_kwargs(kwargs);
    call_kwargs["filters"] = normalized;
    call_kwargs["options"] = options;
    // Uses retrieve so that the records deleted are those a read with the same filters and options
    // returns. Extra arguments go along, and retrieve does its own check of them.
    py::object call = self.attr("retrieve")(**call_kwargs);
    pyrt::Held<> selected = co_await pyrt::await_(std::move(call));
    pyrt::Held<py::list> ids;
    // From here on the ids alone count: a record that starts to match after the read is not
    // deleted.
    for (py::handle chunk : py::iter(selected)) ids.append(chunk.attr(pyrt::name<"id">()));
    // Nothing was selected, so no delete is sent with an empty id list.
    if (PyList_GET_SIZE(ids.ptr()) == 0) {
      chroma::log(self, "info", "No records found matching the filters and options.");
      co_return py::none();
    }
    pyrt::Held<py::dict> request;
    request["ids"] = ids;
    co_await chroma::run_blocking(collection_method(self, "delete"), request);
    co_return py::none();
  }
  // Checked on this path only, because the path above gives the extra arguments to retrieve and
  // not to the delete request.
  chroma::refuse_repeated(kwargs, {"filters", "query_translator"}, "build_chroma_delete_kwargs");
  pyrt::Held<py::dict> request = chroma::build_delete_kwargs(normalized, self.attr("_query_translator"), kwargs);
  // An empty request names no records and is not sent. One whose filter admits no id would delete
  // nothing, so it is skipped as well.
  if (PyDict_GET_SIZE(request.ptr()) == 0 || chroma::matches_nothing(request)) co_return py::none();
  co_await chroma::run_blocking(collection_method(self, "delete"), request);
  co_return py::none();
}

// Lists the ids and deletes by them, which keeps the collection itself and the attribute that
// refers to it. A record added after the listing stays.
pyrt::Task clear(py::object self, py::kwargs) {
  py::object collection = self.attr("collection");
  pyrt::Held<> found = co_await chroma::all_ids(std::move(collection));
  pyrt::Held<py::list> ids = found;
  // An empty collection needs no delete request.
  if (PyList_GET_SIZE(ids.ptr()) == 0) co_return py::none();
  pyrt::Held<py::dict> remove;
  remove["ids"] = ids;
  co_await chroma::run_blocking(collection_method(self, "delete"), remove);
  co_return py::none();
}

// This and the wrappers below offer the shared ordering functions as methods; they ignore self, so
// the result depends on the arguments alone.
py::object m_nested(py::object, py::object obj, py::object key_path) { return chroma::nested_value(obj, key_path); }
py::object m_field(py::object, py::object chunk, py::object field) { return chroma::sort_field_value(chunk, field); }
int m_null_bucket(py::object, py::object spec) { return chroma::null_bucket(spec); }
int m_type_bucket(py::object, py::object value) { return chroma::type_bucket(value); }
// Builds a key of null place, kind and value, compared from left to right. With nulls low, a null
// gives (-1, 0, 0), the number 5 gives (0, 2, 5) and "a" gives (0, 3, "a"), in that order. The
// kind comes before the value, so 5 and "a" are never compared with each other, which Python would
// refuse.
py::tuple m_sort_value(py::object, py::object chunk, py::object spec) {
  py::object value = chroma::sort_field_value(chunk, spec.attr("field"));
  // The zeros only fill the key up: the first element already sets a null apart from every value,
  // which has 0 there.
  if (value.is_none()) return py::make_tuple(chroma::null_bucket(spec), 0, 0);
  return py::make_tuple(0, chroma::type_bucket(value), value);
}
py::list m_apply_options(py::object, py::object chunks, py::object options) {
  return chroma::apply_options(chunks, options);
}

PYRT_MODULE("vorn_datastore.data_store.chroma.fulltext", "The Chroma full-text capability.") {
  // Fills the translator slot that the constructor calls.
  pyrt::import("vorn_datastore.data_store.chroma.query_translator");
  const py::object none = py::none();
  // The numbers are the kinds that _get_type_bucket returns, so the two must agree; a smaller
  // number sorts first.
  pyrt::make_enum(m, "TypePriority", "IntEnum",
                  {{"BOOLEAN", py::int_(1)}, {"NUMBER", py::int_(2)}, {"STRING", py::int_(3)}, {"OTHER", py::int_(4)}},
                  "Places of the value kinds in an ordering: booleans, numbers, strings, others.");
  // 0 is left free between the two, because _get_sort_value gives it to values that are not null.
  pyrt::make_enum(m, "NullBucket", "IntEnum", {{"LOWER", py::int_(-1)}, {"HIGHER", py::int_(1)}},
                  "Places of nulls in an ordering: below or above every value.");
  pyrt::ClassBuilder cls(m, "ChromaFulltextCapability",
                         "Full-text capability on one Chroma collection: records hold the chunk id, its\n"
                         "content as the document and its metadata in stored form (no embeddings: records\n"
                         "are embedded by the collection's own embedding function). Retrieval is filtered\n"
                         "by Chroma, paged by Chroma without ordering and in process with it; fuzzy\n"
                         "retrieval compares the first ``num_candidates`` records by edit distance.");
  // The declared features name the filter operators and query options this capability supports;
  // extend them together with the translator or the ordering that carries them out.
  cls.base(base_BaseFulltextCapability())
      .attr("_query_features",
            chroma::query_features({"EQ", "NE", "GT", "LT", "GTE", "LTE", "IN", "NIN", "ARRAY_CONTAINS"},
                                   {"LIMIT", "OFFSET", "ORDER_BY", "ORDER", "ORDER_DESC"}),
            "ClassVar[QueryFeatureSupport]")
      .annotate("collection_name", "str")
      .annotate("client", "Any")
      .annotate("collection", "Any")
      .annotate("num_candidates", "int")
      .method("__init__", &init, arg("collection_name", "str"), arg("client", "Any"),
              arg("num_candidates", "int") = 50, arg("encryption", "EncryptionCapability | None") = none,
              arg("default_batch_size", "int | None") = none, pyrt::result_type{"None"},
              "Open (or create) the collection ``collection_name`` on ``client``.")
      .method("get_size", &get_size, pyrt::result_type{"int"}, "The number of records of the collection.")
      .override(hooks::fulltext::create, &create,
                "Add one batch of chunks (ids, contents as documents, metadata in stored form). An id\n"
                "already stored refuses the batch before anything is written (RuntimeError naming the\n"
                "stored ids).")
      .override(hooks::fulltext::retrieve, &retrieve,
                "The records that match ``filters`` as chunks: paged by Chroma, or, with an ordering,\n"
                "all read, then ordered and paged in process.")
      .override(hooks::fulltext::retrieve_fuzzy, &retrieve_fuzzy,
                "Of the first ``num_candidates`` records that match ``filters``, those whose whole\n"
                "content lies within ``max_distance`` edits of ``query``, nearest first (ties in\n"
                "Chroma's order), then ordered and paged by ``options``.")
      .method("_update_batch", &update_batch, arg("batch", "list[Chunk]"), arg("kwargs", "Any"),
              pyrt::result_type{"None"}, "Write one batch of updated chunks with one upsert.")
      .override(hooks::data_store::update, &update,
                "Read every record that matches ``filters``, merge the values in (content, metadata,\n"
                "direct metadata keys) and write them back in batches. Without filters, nothing.")
      .override(hooks::data_store::delete_, &delete_,
                "Delete what ``filters`` match (Chroma evaluates them), or, with a limit, offset or\n"
                "ordering, the records ``retrieve`` selects, by id. Without both, nothing.",
                {pyrt::differ::result("None")})
      .override(hooks::data_store::clear, &clear,
                "Delete every record of the collection (the collection stays).")
      .method("_get_nested_value", &m_nested, arg("obj", "Mapping[str, Any]"), arg("key_path", "str"),
              pyrt::result_type{"Any"}, "The value at a dotted path through nested mappings, or None.")
      .method("_extract_sort_field_value", &m_field, arg("chunk", "Chunk"), arg("field", "str"),
              pyrt::result_type{"Any"},
              "The value an order field names: \"id\", \"content\", \"score\" or \"metadata.<path>\".")
      .method("_get_null_bucket", &m_null_bucket, arg("spec", "OrderSpec"), pyrt::result_type{"int"},
              "Where nulls go under ``spec``: -1 below every value, 1 above.")
      .method("_get_type_bucket", &m_type_bucket, arg("value", "Any"), pyrt::result_type{"int"},
              "The kind of a value: 1 boolean, 2 number, 3 string, 4 other.")
      .method("_get_sort_value", &m_sort_value, arg("chunk", "Chunk"), arg("spec", "OrderSpec"),
              pyrt::result_type{"tuple[int, int, Any]"}, "The sort key of a chunk under ``spec``.")
      .method("_apply_options", &m_apply_options, arg("chunks", "list[Chunk]"), arg("options", "QueryOptions"),
              pyrt::result_type{"list[Chunk]"},
              "The chunks ordered by ``options.order`` (stable), then cut by offset and limit.");
  // Fills the shared slot, after which super calls in the constructor and the data store's
  // init_fulltext can use the class.
  cls.finish(capability_class);
  pyrt::set_exports(m, {"ChromaFulltextCapability"});
}

}  // namespace chroma_fulltext
}  // namespace
