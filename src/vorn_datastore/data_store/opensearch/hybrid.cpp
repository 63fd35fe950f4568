// vorn_datastore.data_store.opensearch.hybrid: the OpenSearch hybrid
// capability, the Elasticsearch one with OpenSearch's client package, query
// translator, k-NN clause form and a raw search body. Everything else
// (construction, documents, creation, updates with new embeddings, and the
// match clauses, which both engines write alike) is inherited.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/options.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/vector.hpp"
#include "vorn_datastore/data_store/opensearch/_support/engine.hpp"
#include "vorn_datastore/data_store/elasticsearch/capabilities.hpp"
#include "vorn_datastore/data_store/opensearch/capabilities.hpp"
#include "vorn_datastore/data_store/opensearch/query.hpp"
#include "vorn_datastore/data_store/_elastic_core/constants.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/opensearch/query_translator.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace el = vorn::datastore::elastic;

namespace {
namespace opensearch_hybrid {

// Answers a hybrid query with one raw search body and turns the hits back into chunks. One method
// makes a weighted k-NN clause for each configured field that has a vector; the search method
// receives the finished clauses, adds the translated filter and paging, awaits the client and
// reads the response. Deletes and clears are handed to the shared core together with the helper
// functions of the query module. The functions keep no state of their own: client, index name,
// vector configurations and translator are read from the Python object, so the parent's
// construction has to run first.
pyrt::Exported& es_hybrid = vorn::datastore::elasticsearch::hybrid_capability_class;
using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::schema_QueryFeatureSupport;
static constexpr pyrt::Exported& opensearch_OpenSearchQueryTranslator = vorn::datastore::opensearch::query_translator_class;
using vorn::datastore::opensearch::delete_by_query_function;
using vorn::datastore::opensearch::delete_by_id_function;
using vorn::datastore::opensearch::create_search_with_filters_function;

py::object logger_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("_logger"); }

void init(py::object self, py::object index_name, py::object client, py::object config, py::object encryption,
          py::object default_batch_size) {
  // The parent's __init__ is called through the class with self passed in, as a Python super call
  // would do. Passing by keyword keeps the call independent of the parent's parameter order.
  es_hybrid().attr("__init__")(self, py::arg("index_name") = index_name, py::arg("client") = client,
                               py::arg("config") = config, py::arg("encryption") = encryption,
                               py::arg("default_batch_size") = default_batch_size);
}

// {"knn": {field: {"vector": [...], "k": neighbours, "boost": weight}}}; `limit`
// is the number of neighbours the page needs (its offset plus its size).
py::list build_vector_should_clauses(py::object self, py::object dense_vectors, py::object limit) {
  // A k-NN clause needs at least one neighbour, so a limit of 0 still asks for 1. A page of 10
  // starting at offset 20 needs a limit of 30, which gives k = 30 for each vector field.
  const long long k = std::max(pyrt::to_integer(limit, "limit"), 1LL);
  py::list clauses;
  for (py::handle config : self.attr("vector_configs")) {
    py::object field = config.attr("field");
    py::object vector = dense_vectors.attr("get")(field);
    // A configured field for which the query brings no vector adds no clause, so the result can be
    // shorter than vector_configs, or empty.
    if (vector.is_none()) continue;
    py::dict params;
    // The body is sent as JSON, which has no form for other sequence types, so a tuple, for
    // example, is turned into a list first. An existing list is used as it is.
    params["vector"] = PyList_Check(vector.ptr()) ? vector : py::list(vector);
    params["k"] = py::int_(k);
    // The boost multiplies the clause's score before the bool query adds the clauses up: a
    // similarity score of 0.9 under weight 0.5 contributes 0.45 to the document's total.
    params["boost"] = config.attr("weight");
    py::dict knn;
    knn[field] = params;
    py::dict clause;
    clause["knn"] = knn;
    clauses.append(clause);
  }
  return clauses;
}

// A copy of a k-NN clause whose field query also holds the filter.
py::object with_filter(py::handle clause, py::handle filter) {
  // Anything but a dict whose single key is "knn" is handed back untouched. Match clauses pass
  // through here this way, and the filter reaches them through the enclosing bool query instead.
  if (!PyDict_Check(clause.ptr()) || py::len(clause) != 1 || !pyrt::contains(clause, py::str("knn")))
    return py::reinterpret_borrow<py::object>(clause);
  py::object inner = py::reinterpret_borrow<py::dict>(clause)["knn"];
  if (!PyDict_Check(inner.ptr())) return py::reinterpret_borrow<py::object>(clause);
  py::dict knn;
  for (auto item : py::reinterpret_borrow<py::dict>(inner)) {
    // One field query of an unexpected shape abandons the half-built copy and returns the original
    // clause, so the result is either fully rewritten or unchanged.
    if (!PyDict_Check(item.second.ptr())) return py::reinterpret_borrow<py::object>(clause);
    // The copy keeps the filter out of the caller's clause. It is shallow, so the vector list is
    // shared, not duplicated. For example, {"emb": {"vector": v, "k": 5}} becomes {"emb":
    // {"vector": v, "k": 5, "filter": f}} in the new clause only.
    py::dict params = py::reinterpret_steal<py::dict>(PyDict_Copy(item.second.ptr()));
    params["filter"] = filter;
    knn[item.first] = params;
  }
  py::dict out;
  out["knn"] = knn;
  return out;
}

py::dict hybrid_body(py::handle self, py::handle clauses, py::handle filters, py::handle limit, py::handle options) {
  // Without filters the translator is not called at all. A translator result of None is passed
  // along as None, since it has no to_dict to call.
  py::object translated = filters.is_none() ? py::object(py::none())
                                            : py::object(py::reinterpret_borrow<py::object>(self).attr(
                                                  "_query_translator").attr("translate")(filters));
  py::object filter = translated.is_none() ? translated : translated.attr("to_dict")();
  // A filter that translates to an empty dict counts as no filter, which keeps an empty clause out
  // of both the k-NN queries and the bool query.
  if (!filter.is_none() && !pyrt::truth(filter)) filter = py::none();
  py::list should;
  // The filter also stands in every k-NN clause, so that the neighbours are
  // chosen among the documents it keeps.
  for (py::handle clause : clauses) should.append(filter.is_none() ? py::reinterpret_borrow<py::object>(clause)
                                                                   : with_filter(clause, filter));
  py::dict boolean;
  boolean["should"] = should;
  // Once a bool query has a filter clause, its should clauses become optional by default, and
  // documents that pass the filter but match nothing would be returned with score 0. Requiring one
  // match keeps them out.
  boolean["minimum_should_match"] = 1;
  if (!filter.is_none()) {
    py::list filter_list;
    filter_list.append(filter);
    // Clauses under "filter" restrict the result without adding to the score, so the ranking still
    // rests on the boosted should clauses.
    boolean["filter"] = filter_list;
  }
  py::dict query;
  query["bool"] = boolean;
  py::dict body;
  body["query"] = query;
  // The limit is sent unchanged as the page size, and the offset below says where the page starts:
  // limit 10 with offset 20 returns hits 21 to 30.
  body["size"] = limit;
  if (options.is_none()) return body;
  py::object offset = options.attr("offset");
  if (!offset.is_none()) body["from"] = offset;
  py::object order = options.attr("order");
  // An explicit order replaces the engine's default ranking by score; None or an empty order
  // leaves that ranking in place.
  if (!order.is_none() && pyrt::truth(order)) body["sort"] = el::sort_entries(order);
  py::object fields = options.attr("include_fields");
  if (!fields.is_none() && pyrt::truth(fields)) {
    // The list starts with the two fields chunks_of reads, because a source filter without them
    // would yield chunks with no content or metadata. Requesting "text" and "title" gives "text",
    // "metadata", "title", without a repeat. When no fields are requested, "_source" is left out
    // and the engine returns whole documents.
    py::list source;
    source.append("text");
    source.append("metadata");
    for (py::handle field : fields)
      if (!pyrt::contains(source, field)) source.append(field);
    body["_source"] = source;
  }
  return body;
}

// Walks the response's nested "hits" objects; a missing or null level on the way gives an empty
// list instead of an error. Order is kept as the engine returned it.
py::list chunks_of(py::handle response) {
  py::list chunks;
  py::object hits = py::reinterpret_borrow<py::object>(response).attr("get")("hits", py::dict());
  if (hits.is_none()) return chunks;
  py::object listed = hits.attr("get")("hits", py::list());
  if (listed.is_none()) return chunks;
  py::handle Chunk = core_Chunk();
  for (py::handle hit : listed) {
    py::object source = hit.attr("get")("_source", py::dict());
    // The default of get covers a missing key only, so a "_source" that is present but null needs
    // this second step before its fields can be read.
    if (source.is_none()) source = py::dict();
    py::object metadata = source.attr("get")("metadata");
    py::object id = hit.attr("get")("_id", py::str(""));
    // Missing, null or empty metadata becomes a new empty dict, so a chunk does not receive None
    // there. A hit without "_id" gets an empty id, and one without "text" gets empty content.
    chunks.append(py::reinterpret_borrow<py::object>(Chunk)(
        py::arg("id") = id, py::arg("content") = source.attr("get")("text", py::str("")),
        py::arg("metadata") = (metadata.is_none() || !pyrt::truth(metadata)) ? py::object(py::dict())
                                                                              : py::object(py::dict(metadata))));
  }
  return chunks;
}

// Recognises the engine's error type by the exception's "error" attribute. An exception without
// that attribute is treated as a different error, so the caller raises it.
bool missing_index(py::handle error) {
  py::object kind = py::getattr(error, "error", py::none());
  return !kind.is_none() && kind.equal(py::str("index_not_found_exception"));
}

pyrt::Task run_hybrid_search(py::object self, py::object clauses, py::object filters, py::object limit,
                             py::object options) {
  // The body is built before anything is sent, so an error in translating the filter or reading
  // the options leaves this method directly and is not handled as a search failure.
  pyrt::Held<py::dict> body = hybrid_body(self, clauses, filters, limit, options);
  py::object request = self.attr("client").attr("search")(py::arg("index") = self.attr("index_name"),
                                                          py::arg("body") = body);
  pyrt::Outcome answered = co_await pyrt::try_await(std::move(request));
  if (!answered) {
    // Exceptions outside the client's API exception types are raised again without a log entry
    // here.
    if (!answered.matches(self.attr("_get_api_exceptions")())) answered.raise();
    // The exception object is handed to the logger so that the record can carry its traceback.
    // This happens before the index test, so a missing index is logged too, although the caller
    // then gets an empty list.
    logger_of(self).attr("error")("Error during OpenSearch hybrid search: " + pyrt::shown(answered.error),
                                  py::arg("exc_info") = answered.error);
    // Only a missing index is an empty answer; other engine errors are the caller's to see.
    if (!missing_index(answered.error)) answered.raise();
    co_return py::list();
  }
  co_return chunks_of(answered.value);
}

py::tuple get_update_classes(py::object) { return el::update_classes(vorn::datastore::opensearch::kEngine); }

pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  // None stops here, so a call without filters cannot remove anything. Any other value, even an
  // empty filter object, goes on to the shared deletion.
  if (filters.is_none()) {
    logger_of(self).attr("info")("No filters provided, delete is a no-op.");
    co_return py::none();
  }
  // The shared deletion takes its engine-specific steps as function objects. The handles filled by
  // the query module supply OpenSearch's versions.
  co_return co_await el::delete_documents(self, filters, options, py::dict(kwargs),
                                          py::reinterpret_borrow<py::object>(delete_by_query_function()),
                                          py::reinterpret_borrow<py::object>(create_search_with_filters_function()),
                                          py::reinterpret_borrow<py::object>(delete_by_id_function()));
}

pyrt::Task clear(py::object self, py::kwargs kwargs) {
  py::object client = self.attr("client");
  co_return co_await el::clear_documents(self, std::move(client), py::dict(kwargs));
}

PYRT_MODULE("vorn_datastore.data_store.opensearch.hybrid", "The OpenSearch hybrid capability.") {
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "OpenSearchHybridCapability",
                         "OpenSearch hybrid capability backed by BM25 and k-NN search.\n\n"
                         "One search request whose bool query holds a boosted match clause per FULLTEXT\n"
                         "entry and a boosted k-NN clause per VECTOR entry; the engine ranks by the sum.\n"
                         "Construction, documents, creation and updates are the Elasticsearch capability's.");
  // Calling es_hybrid() yields the parent class, which has to exist before this one can be built
  // on it. Attributes and methods set below under a parent's name, such as the translator class,
  // take the place of the inherited ones.
  cls.base(es_hybrid())
      .attr("_query_features",
            schema_QueryFeatureSupport()(py::arg("filter_operators") = vorn::datastore::elastic::filter_operators(),
                                          py::arg("query_options") = vorn::datastore::elastic::fulltext_query_options()),
            "ClassVar[QueryFeatureSupport]")
      .attr("backend_package", py::str("opensearchpy"), "ClassVar[str]")
      .attr("backend_extra", py::str("opensearch"), "ClassVar[str]")
      .attr("query_translator_cls", py::reinterpret_borrow<py::object>(opensearch_OpenSearchQueryTranslator()),
            "ClassVar[type[OpenSearchQueryTranslator]]")
      .method("__init__", &init, pyrt::arg("index_name", "str"), pyrt::arg("client", "AsyncOpenSearch"), pyrt::arg("config", "list[SearchConfig]"),
              pyrt::arg("encryption", "EncryptionCapability | None") = none, pyrt::arg("default_batch_size", "int | None") = none,
              py::doc("Search ``index_name`` through ``client`` (an AsyncOpenSearch) with the given\n"
                      "SearchConfig list."), pyrt::result_type{"None"})
      .method("_build_vector_should_clauses", &build_vector_should_clauses, pyrt::arg("dense_vectors", "dict[str, Vector]"),
              pyrt::arg("limit", "int"),
              py::doc("One boosted k-NN clause per VECTOR entry with a vector, asking ``limit``\n"
                      "neighbours (the end of the requested page)."), pyrt::result_type{"list[dict[str, Any]]"})
      .method("_run_hybrid_search", &run_hybrid_search, pyrt::arg("should_clauses", "list[dict[str, Any]]"), pyrt::arg("filters", "QueryFilter | None"),
              pyrt::arg("limit", "int"), pyrt::arg("options", "QueryOptions | None"),
              py::doc("Send the raw bool query (the filter in filter context and in every k-NN clause)\n"
                      "and read the page of chunks, without scores. A missing index answers [];\n"
                      "other engine errors are logged and raised."), pyrt::result_type{"list[Chunk]"})
      .override(hooks::data_store::delete_, &delete_,
                "Delete the documents the filters match (no filters: nothing).")
      .override(hooks::data_store::clear, &clear,
                "Delete every document of the index (refresh true unless given).")
      .method("_get_update_classes", &get_update_classes,
              "(AsyncUpdateByQuery, MatchAll, ConflictError) of the OpenSearch client.", pyrt::result_type{"tuple[type, type, type[Exception]]"});
  cls.states_difference("_run_hybrid_search", "the engine's own request parts in place of the Elasticsearch ones");
  // Completes the class and makes it available through the C++ handle, so further members have to
  // be added above this line.
  cls.finish(vorn::datastore::opensearch::hybrid_capability_class);
  pyrt::set_exports(m, {"OpenSearchHybridCapability"});
}

}  // namespace opensearch_hybrid
}  // namespace
