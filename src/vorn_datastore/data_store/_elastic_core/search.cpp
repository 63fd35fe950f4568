// vorn_datastore.data_store._elastic_core.search: k-nearest-neighbour search
// through a LangChain Elasticsearch store that keeps each hit's raw relevance
// score and its document id.
#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/search.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;

namespace {

pyrt::Lazy langchain_Document{"langchain_core.documents", "Document"};

// Looks the key up the fast way for a dict (subclasses included) and through the object's own get
// method for other mappings. The fallback is used only when the key is absent: a stored None comes
// back as None, so {"metadata": None} does not become an empty dict.
py::object from_source(py::handle source, const char* key, py::object fallback) {
  PyObject* found = PyDict_Check(source.ptr()) ? PyDict_GetItemWithError(source.ptr(), py::str(key).ptr()) : nullptr;
  // PyDict_GetItemWithError returns a borrowed reference, so it has to be borrowed here; stealing
  // it would release a reference the dict still owns.
  if (found) return py::reinterpret_borrow<py::object>(found);
  // A null result means either a missing key or a failed lookup. The pending error tells them
  // apart and must be raised before the fallback is returned.
  if (PyErr_Occurred()) throw py::error_already_set();
  if (PyDict_Check(source.ptr())) return fallback;
  return py::reinterpret_borrow<py::object>(source).attr("get")(key, fallback);
}

// The default document of a hit: content and metadata from _source, and the
// hit's _id as the document id (without it a chunk would get a new random id).
py::object default_document(py::handle hit, py::handle content_field) {
  // Subscripting makes _source mandatory: a hit without it raises KeyError. The _id below is read
  // with get, so a hit without one yields None as the id.
  py::object source = py::reinterpret_borrow<py::object>(hit)["_source"];
  py::object content = source.attr("get")(content_field, py::str(""));
  py::object metadata = from_source(source, "metadata", py::dict());
  py::object id = py::reinterpret_borrow<py::object>(hit).attr("get")("_id");
  return langchain_Document()(py::arg("page_content") = content, py::arg("metadata") = metadata,
                              py::arg("id") = id);
}

// Builds one pair per hit and keeps the order of the hits. A custom builder receives the whole raw
// hit and replaces the default document entirely, in which case content_field is not used.
py::list hits_to_docs_scores(py::object hits, py::object content_field, py::object doc_builder) {
  const bool custom = !doc_builder.is_none() && pyrt::truth(doc_builder);
  py::list pairs;
  for (py::handle hit : hits) {
    py::object document = custom ? doc_builder(hit) : default_document(hit, content_field);
    // The score is passed on as the hit holds it, with no conversion or rescaling. A hit without a
    // _score key raises KeyError.
    pairs.append(py::make_tuple(document, py::reinterpret_borrow<py::object>(hit)["_score"]));
  }
  return pairs;
}

// The arguments are taken by value because this is a coroutine: its frame then holds its own
// references, which stay valid across the suspension at co_await. References to the caller's
// objects could dangle by then.
pyrt::Task asimilarity_search_with_relevance_scores(py::object store, py::object k, py::object num_candidates,
                                                    py::object query, py::object query_vector, py::object filter,
                                                    py::object custom_query, py::object doc_builder) {
  // Has to come before the import below, so that the package check gets to run first. Importing
  // inside the call also lets this module load without langchain_elasticsearch.
  vorn::core_lib::check_optional_packages(py::str("langchain_elasticsearch"), py::str("elasticsearch"));
  pyrt::Held<> dense = py::module_::import("langchain_elasticsearch.vectorstores").attr("AsyncDenseVectorStrategy");
  pyrt::Held<> inner = store.attr("_store");
  pyrt::Held<> strategy = inner.attr("retrieval_strategy");
  // PyObject_IsInstance returns -1 with a Python error set when the test itself fails. That value
  // would count as true in the condition below, hence the separate check.
  const int is_dense = PyObject_IsInstance(strategy.ptr(), dense.ptr());
  if (is_dense < 0) throw py::error_already_set();
  // The hybrid attribute is read only after the strategy is known to be a dense-vector one, since
  // other strategies need not have it.
  if (is_dense && pyrt::truth(strategy.attr("hybrid")))
    throw py::value_error("scores are currently not supported in hybrid mode.");
  // Copies any iterable of numbers into a new list. None stays None, so a search by text alone
  // remains distinct from one with an empty vector.
  pyrt::Held<> vector = query_vector.is_none() ? py::object(py::none()) : py::object(py::list(query_vector));
  py::object search = inner.attr("search")(py::arg("query") = query, py::arg("query_vector") = vector, py::arg("k") = k,
                           py::arg("num_candidates") = num_candidates, py::arg("filter") = filter,
                           py::arg("custom_query") = custom_query);
  // The call above only produced an awaitable; its result arrives here, and a failure of the
  // search is raised from this point.
  py::object hits = co_await pyrt::await_(std::move(search));
  co_return hits_to_docs_scores(hits, store.attr("query_field"), doc_builder);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store._elastic_core.search",
            "Relevance-scored k-nearest-neighbour search through a LangChain Elasticsearch store.") {
  const py::object none = py::none();
  pyrt::def(m, "asimilarity_search_with_relevance_scores", &asimilarity_search_with_relevance_scores,
            pyrt::arg("store", "Any"), py::kw_only(), pyrt::arg("k", "int"), pyrt::arg("num_candidates", "int"),
            pyrt::arg("query", "str | None") = none, pyrt::arg("query_vector", "Sequence[float] | None") = none,
            pyrt::arg("filter", "dict[str, Any] | list[dict[str, Any]] | None") = none,
            pyrt::arg("custom_query", "Callable[[dict[str, Any], str | None], dict[str, Any]] | None") = none,
            pyrt::arg("doc_builder", "Callable[[dict[str, Any]], Document] | None") = none,
            pyrt::result_type{"list[tuple[Document, float]]"},
            "The k nearest documents of ``store`` with the engine's relevance scores, best first.\n\n"
            "Each pair is (Document, score); the default document carries the hit's _id as its\n"
            "id, its text field as content and its metadata.\n\n"
            "Raises:\n"
            "    ValueError: the store's dense-vector strategy is in hybrid mode.");
  // Reachable from Python under its underscore name, but left out of the export list below.
  pyrt::def(m, "_hits_to_docs_scores", &hits_to_docs_scores, pyrt::arg("hits", "list[dict[str, Any]]"),
            pyrt::arg("content_field", "str"),
            pyrt::arg("doc_builder", "Callable[[dict[str, Any]], Document] | None") = none,
            pyrt::result_type{"list[tuple[Document, float]]"}, "(Document, score) pairs of raw hits, in order.");
  // Hands the finished Python function to the handle declared in search.hpp. It must follow the
  // def above, because m.attr looks the function up by name.
  vorn::datastore::elastic::similarity_search_function.set(m.attr("asimilarity_search_with_relevance_scores"));
  pyrt::set_exports(m, {"asimilarity_search_with_relevance_scores"});
}
