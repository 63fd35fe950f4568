/*
 * Builds the page, write and index-creation steps that an engine's vector capability runs through
 * Python objects. A retrieval turns filters and options into a VectorPage, hands it to the
 * engine's search function, then cuts the returned pairs down to that page. Updates, deletes and
 * clears fill a keyword dictionary and await a method of the capability or a function handed in,
 * so the request itself is made elsewhere. Index creation checks for the index first, then picks a
 * mapping and settings and sends them. State lives on the Python `self`; the coroutines here keep
 * none between calls.
 */
#include "vorn_datastore/data_store/_elastic_core/_support/vector.hpp"

#include <algorithm>
#include <string>

#include "pyrt/convert.hpp"
#include "pyrt/text.hpp"
#include "pyrt/imports.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "vorn_datastore/data_store/_elastic_core/constants.hpp"
#include "core/constants/constants.hpp"
#include "vorn_datastore/utils/converter.hpp"

namespace vorn::datastore::elastic {

namespace {

py::object logger_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("_logger"); }

}  // namespace

// The order of the two bases matters: Python looks attributes up in BaseVectorCapability before
// the elastic core. The feature object is built once, while the class is being defined, and is
// shared by its instances.
pyrt::ClassBuilder& begin_vector_capability(pyrt::ClassBuilder& cls, const char* store_type) {
  return cls.base(handles::base_BaseVectorCapability())
      .base(vorn::datastore::elastic::elastic_like_core_class())
      .attr("_query_features",
            handles::schema_QueryFeatureSupport()(py::arg("filter_operators") = filter_operators(),
                                                  py::arg("query_options") = vector_query_options()),
            "ClassVar[QueryFeatureSupport]")
      .annotate("vector_store", store_type)
      .annotate("_query_field", "str")
      .annotate("_vector_query_field", "str");
}

// Validation comes first, so unsupported options raise before any filter is translated. Options
// that are None or falsy count as absent, which skips validation and leaves both limit and offset
// at their defaults.
VectorPage vector_page(py::handle self_h, py::handle filters_h, py::handle options_h) {
  py::object self = py::reinterpret_borrow<py::object>(self_h);
  py::object options = py::reinterpret_borrow<py::object>(options_h);
  VectorPage page;
  // A default-constructed py::object holds a null pointer, so None is set here for the paths below
  // that assign no filter.
  page.filter = py::none();
  const bool has_options = !options.is_none() && pyrt::truth(options);
  if (has_options) options.attr("validate_for_vector_retrieval")();
  py::object filters = self.attr("_normalize_filters")(filters_h);
  // The filter stays None when the normalized filters are empty, and also when the translated
  // query is None or falsy.
  if (!filters.is_none() && pyrt::truth(filters)) {
    py::object query = self.attr("_query_translator").attr("translate")(filters);
    if (!query.is_none() && pyrt::truth(query)) page.filter = query.attr("to_dict")();
  }
  py::object limit = has_options ? py::object(options.attr("limit")) : py::object(py::none());
  // The test is for None, not for truth, so an explicit limit of 0 stays 0 instead of becoming the
  // default; retrieve_vector_page relies on that to skip the search.
  page.top_k = limit.is_none() ? vorn::core::constants::kDefaultTopK : pyrt::to_integer(limit, "limit");
  py::object offset = has_options ? py::object(options.attr("offset")) : py::object(py::none());
  page.offset = offset.is_none() ? 0 : pyrt::to_integer(offset, "offset");
  return page;
}

py::list vector_page_chunks(py::handle self, py::handle pairs, const VectorPage& page) {
  const long long count = static_cast<long long>(py::len(pairs));
  // An offset equal to the count is already past the last pair: with 20 pairs, offset 20 warns and
  // returns an empty list. An empty result with offset 0 takes this path too.
  if (page.offset >= count) {
    logger_of(self).attr("warning")("Offset " + std::to_string(page.offset) + " exceeds available results (" +
                                    std::to_string(count) + "). Returning empty list.");
    return py::list();
  }
  py::list chunks;
  // The end is capped by what came back: offset 20 and top_k 10 over 25 pairs gives min(25, 30) =
  // 25, so pairs 20 to 24 are kept.
  const long long stop = std::min(count, page.offset + page.top_k);
  for (long long i = page.offset; i < stop; ++i) {
    py::tuple pair = py::reinterpret_borrow<py::object>(pairs)[py::int_(i)];
    py::object document = pair[0];
    py::object chunk = vorn::datastore::converter::from_langchain(document, pair[1]);
    // the stored id, whatever the metadata holds
    py::object id = py::getattr(document, "id", py::none());
    // A missing, None or empty document id leaves the chunk with whatever id the converter gave
    // it.
    if (!id.is_none() && pyrt::truth(id)) chunk.attr("id") = id;
    chunks.append(chunk);
  }
  return chunks;
}

py::tuple chunk_vector_pair(py::handle item) {
  // PySequence_Tuple accepts any iterable and returns a new reference, hence the steal. On failure
  // it returns null with the Python error set, which the next line rethrows.
  py::tuple pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
  if (!pair) throw py::error_already_set();
  if (pair.size() != 2)
    throw py::value_error("each element of chunk_vectors must be a (chunk, vector) pair, got " +
                          std::to_string(pair.size()) + " items.");
  return pair;
}

pyrt::Task retrieve_vector_page(py::object self, py::object vector, py::object filters, py::object options,
                                VectorSearch search) {
  const pyrt::Held<VectorPage> page = vector_page(self, filters, options);
  // The page is built before this return, so bad options or filters still raise when the limit is
  // 0.
  if (page.top_k == 0) co_return py::list();
  // The search knows no offset of its own in this call, so the skipped results must be fetched as
  // well: top_k 10 at offset 20 asks for 30, and vector_page_chunks drops the first 20.
  py::object request = search(self, vector, page, py::int_(page.top_k + page.offset));
  py::object pairs = co_await pyrt::await_(std::move(request));
  co_return vector_page_chunks(self, pairs, page);
}

pyrt::Task update_vector_documents(py::object self, py::object update_values, py::object filters, py::dict kwargs) {
  filters = self.attr("_normalize_filters")(filters);
  // The skip test sees the normalized filters, and it runs before the values are prepared, so a
  // skipped update never looks at them.
  if (pyrt::truth(self.attr("_should_skip_update")(filters))) {
    logger_of(self).attr("warning")("No filters provided for update operation. Skipping update.");
    co_return py::none();
  }
  pyrt::Held<> query_field = self.attr("_query_field");
  pyrt::Held<> values = self.attr("prepare_update_values")(update_values, query_field);
  // The pop finishes before the assignment, so the value survives even if the vector field is
  // itself called "vector".
  if (pyrt::contains(values, py::str("vector"))) values[self.attr("_vector_query_field")] = values.attr("pop")("vector");
  // These assignments replace any entries of the same names that the caller passed as extra
  // keywords.
  kwargs["query_field"] = query_field;
  kwargs["update_values"] = values;
  kwargs["translator"] = self.attr("_query_translator");
  kwargs["filters"] = filters;
  py::object request = self.attr("_update_chunks")(**kwargs);
  co_await pyrt::await_(std::move(request));
  co_return py::none();
}

pyrt::Task delete_documents(py::object self, py::object filters, py::object options, py::dict kwargs,
                            py::object delete_by_query, py::object create_search, py::object delete_by_id) {
  kwargs["delete_by_query_func"] = delete_by_query;
  kwargs["filters"] = self.attr("_normalize_filters")(filters);
  kwargs["options"] = options;
  kwargs["create_search_func"] = create_search;
  // For None the key is left out altogether, rather than passed on as None.
  if (!delete_by_id.is_none()) kwargs["delete_by_id_func"] = delete_by_id;
  py::object request = self.attr("_delete_chunks")(**kwargs);
  co_return co_await pyrt::await_(std::move(request));
}

// Whatever the engine's function returns is dropped and the result is None, unlike
// delete_documents, which passes the core's result back.
pyrt::Task delete_ids(py::object self, py::object client, py::object ids, py::dict kwargs, py::object delete_by_id) {
  kwargs["client"] = client;
  kwargs["index_name"] = self.attr("index_name");
  kwargs["ids"] = ids;
  py::object request = delete_by_id(**kwargs);
  co_await pyrt::await_(std::move(request));
  co_return py::none();
}

pyrt::Task clear_documents(py::object self, py::object client, py::dict kwargs) {
  // The bound method is handed over uncalled; `_clear_chunks` receives it along with the caller's
  // extra keywords.
  kwargs["delete_by_query_func_method"] = client.attr("delete_by_query");
  py::object request = self.attr("_clear_chunks")(**kwargs);
  co_await pyrt::await_(std::move(request));
  co_return py::none();
}

pyrt::Task ensure_vector_index(py::object self, py::object mapping, py::object index_settings, py::object dimension,
                               py::object distance_strategy, py::object client, const IndexCreation* how) {
  const std::string name = pyrt::shown(self.attr("index_name"));
  const std::string engine = how->engine_label;
  pyrt::Held<> exists = co_await how->index_exists(self);
  if (pyrt::truth(exists)) {
    logger_of(self).attr("info")("Index '" + name + "' already exists. Skipping creation.");
    co_return py::none();
  }
  pyrt::Held<> chosen;
  // An empty mapping counts as none given. With a custom mapping, `dimension` and
  // `distance_strategy` are not used; they only feed the default one.
  if (!mapping.is_none() && pyrt::truth(mapping)) {
    logger_of(self).attr("info")("Creating " + engine + " index '" + name + "' with provided custom mapping.");
    chosen = mapping;
  } else {
    logger_of(self).attr("info")("Creating " + engine + " index '" + name + "' with default mapping.");
    chosen = co_await how->default_mapping(self, dimension, distance_strategy);
  }
  // None or empty settings become a fresh dictionary, so the completion step always has an object
  // to fill in place.
  pyrt::Held<> settings =
      !index_settings.is_none() && pyrt::truth(index_settings) ? index_settings : py::object(py::dict());
  if (how->complete_settings) how->complete_settings(settings);
  pyrt::Held<py::dict> body;
  body["mappings"] = chosen;
  body["settings"] = settings;
  py::object create_call =
      client.attr("indices").attr("create")(py::arg("index") = self.attr("index_name"), py::arg("body") = body);
  pyrt::Outcome created = co_await pyrt::try_await(std::move(create_call));
  if (!created) {
    // Exceptions outside Exception, such as asyncio's CancelledError or KeyboardInterrupt, are
    // raised again unchanged, so cancelling the task is not reported as a failed creation.
    if (!created.matches(PyExc_Exception)) created.raise();
    const std::string text = pyrt::shown(created.error);
    logger_of(self).attr("error")("Failed to create index '" + name + "': " + text);
    pyrt::raise_from(PyExc_RuntimeError, "Failed to create " + engine + " index '" + name + "': " + text,
                     created.error);
  }
  logger_of(self).attr("info")("Successfully created index '" + name + "'.");
  co_return py::none();
}

// The classes are told apart by position alone, so code that unpacks the tuple depends on this
// order.
py::tuple update_classes(const Engine& e) {
  return py::make_tuple(e.AsyncUpdateByQuery(), e.MatchAll(), e.ConflictError());
}

}  // namespace vorn::datastore::elastic
