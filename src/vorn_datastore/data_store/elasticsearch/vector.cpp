// vorn_datastore.data_store.elasticsearch.vector: the Elasticsearch vector
// capability. Chunks are indexed with their vectors in the LangChain store's
// document layout (text, "metadata", vector), by bulk bodies written natively
// from one block of vectors per request; retrieval is a k-nearest-neighbour
// search through the LangChain store that keeps the engine's scores; updates
// and deletes go through the shared Elastic core.
#include <string>
#include <vector>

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
#include "vorn_datastore/data_store/_elastic_core/_support/bulk.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/vector.hpp"
#include "vorn_datastore/data_store/elasticsearch/_support/engine.hpp"
#include "vorn_datastore/data_store/elasticsearch/capabilities.hpp"
#include "vorn_datastore/data_store/elasticsearch/query.hpp"
#include "vorn_datastore/data_store/elasticsearch/query_translator.hpp"
#include "vorn_datastore/data_store/_elastic_core/search.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace bulk = vorn::datastore::elastic;
namespace el = vorn::datastore::elastic;
using vorn::core::elastic::FieldKind;

namespace {
namespace elasticsearch_vector {

using vorn::datastore::handles::base_BaseVectorCapability;
// Implements a vector capability over one Elasticsearch index by joining a LangChain store with
// the shared Elastic code. The constructor builds the store and sets the field names on the Python
// object, where the later steps read them. Writes take pairs apart, cut them into batches and send
// each batch as a bulk body through the store's client. Reads go through the shared page
// retrieval, which is handed the engine's own search as a callback. Index creation, updates and
// deletes are shared templates driven by two constant descriptors, and the module body at the end
// binds everything into the Python class.
static constexpr pyrt::Exported& base_ElasticLikeCore = vorn::datastore::elastic::elastic_like_core_class;
using vorn::datastore::elastic::similarity_search_function;
using vorn::datastore::handles::inference_EMInvokerEmbeddings;
using vorn::datastore::elasticsearch::query_translator_class;
using vorn::datastore::elasticsearch::delete_by_query_function;
using vorn::datastore::elasticsearch::delete_by_id_function;
using vorn::datastore::elasticsearch::create_search_with_filters_function;

// Keywords of the LangChain store's add operation that the write honours;
// further keywords are accepted and ignored, as that operation does.
constexpr std::size_t kDefaultChunkSize = 500;

// A new dictionary with the items of a mapping (py::dict(obj) would share a dict).
py::dict copy_of(py::handle mapping) {
  // PyDict_Copy returns a new reference, so it is stolen, not borrowed. The copy is shallow: keys
  // can be added or removed freely, but nested values are still the caller's.
  if (PyDict_Check(mapping.ptr())) return py::reinterpret_steal<py::dict>(PyDict_Copy(mapping.ptr()));
  return py::dict(py::reinterpret_borrow<py::object>(mapping));
}

std::string type_text(py::handle obj) { return pyrt::shown(py::type::handle_of(obj)); }

// Both type checks run before self is touched, so a rejected argument leaves no half-initialised
// object. The optional packages are checked before the imports that need them.
void init(py::object self, py::object index_name, py::object client, py::object em_invoker, py::object query_field,
          py::object vector_query_field, py::object retrieval_strategy, py::object distance_strategy,
          py::object encryption, py::object default_batch_size) {
  vorn::core_lib::check_optional_packages(py::str("langchain_elasticsearch"), py::str("elasticsearch"));
  py::object AsyncElasticsearch = py::module_::import("elasticsearch").attr("AsyncElasticsearch");
  py::module_ stores = py::module_::import("langchain_elasticsearch.vectorstores");
  py::object dense = stores.attr("AsyncDenseVectorStrategy");
  py::object store_cls = stores.attr("AsyncElasticsearchStore");
  py::object strategy_cls = stores.attr("AsyncRetrievalStrategy");
  if (!pyrt::isinstance(client, AsyncElasticsearch))
    throw py::type_error("`client` must be an instance of AsyncElasticsearch, got " + type_text(client));
  // A falsy strategy skips the check and is replaced by the dense vector strategy further down, so
  // None is a valid argument here.
  if (pyrt::truth(retrieval_strategy) && !pyrt::isinstance(retrieval_strategy, strategy_cls))
    throw py::type_error("`retrieval_strategy` must be an instance of AsyncRetrievalStrategy, got " +
                         type_text(retrieval_strategy));
  // The two bases take different arguments, so each __init__ is called explicitly with its own
  // share.
  base_ElasticLikeCore().attr("__init__")(self, py::arg("index_name") = index_name, py::arg("client") = client);
  base_BaseVectorCapability().attr("__init__")(self, py::arg("em_invoker") = em_invoker,
                                               py::arg("encryption") = encryption,
                                               py::arg("default_batch_size") = default_batch_size);
  py::object strategy = pyrt::truth(retrieval_strategy) ? retrieval_strategy : dense();
  // The store expects an embedding object of its own kind, so the invoker is wrapped; self keeps
  // working with the invoker itself.
  py::object embeddings = inference_EMInvokerEmbeddings()(py::arg("em_invoker") = em_invoker);
  self.attr("_query_field") = query_field;
  self.attr("_query_translator") = query_translator_class()();
  self.attr("_vector_query_field") = vector_query_field;
  // The store gets the same field names that are set on self. They must stay equal, since writes
  // build documents from self's names while searches go through the store.
  self.attr("vector_store") = store_cls(py::arg("index_name") = index_name, py::arg("embedding") = embeddings,
                                        py::arg("client") = client, py::arg("query_field") = query_field,
                                        py::arg("vector_query_field") = vector_query_field,
                                        py::arg("distance_strategy") = distance_strategy,
                                        py::arg("strategy") = strategy);
  // The logger takes the name of the runtime class, so a Python subclass logs under its own name.
  self.attr("_logger") = py::module_::import("vorn_core.utils")
                             .attr("LoggerManager")()
                             .attr("get_logger")(py::type::of(self).attr("__name__"));
}

// Reads the client from the store at each call and keeps no second reference, so requests made
// here use the client the store holds.
py::object store_client(py::handle self) {
  return py::reinterpret_borrow<py::object>(self).attr("vector_store").attr("client");
}

// --- index creation -----------------------------------------------------------------------------

py::dict default_mapping(py::object query_field, py::object vector_field, py::object dimension,
                         py::object similarity) {
  // For fields "text" and "vector", dimension 3 and similarity "cosine", the result maps text as
  // type text, vector as a dense_vector with dims 3, and metadata as an enabled object.
  py::dict text;
  text["type"] = "text";
  py::dict vector;
  vector["type"] = "dense_vector";
  vector["dims"] = dimension;
  // Elasticsearch needs the vector field indexed for approximate k-nearest-neighbour search.
  vector["index"] = true;
  vector["similarity"] = similarity;
  py::dict metadata;
  metadata["type"] = "object";
  metadata["enabled"] = true;
  py::dict properties;
  // The keys match the field names that document_layout writes; a change on one side only would
  // leave vectors outside the mapped field. Later assignments win, so a query field named
  // "metadata" would lose its text mapping.
  properties[query_field] = text;
  properties[vector_field] = vector;
  properties["metadata"] = metadata;
  py::dict mapping;
  mapping["properties"] = properties;
  return mapping;
}

// Passes on the client's answer as it came, without converting it to a bool. Taking self by value
// keeps the object alive in the coroutine frame while the request is pending.
pyrt::Task index_exists(py::object self) {
  py::object call = store_client(self).attr("indices").attr("exists")(py::arg("index") = self.attr("index_name"));
  co_return co_await pyrt::await_(std::move(call));
}

// Without a dimension this costs one embedding call: the vector for "test" is measured, so 768
// numbers give dims 768. A given dimension is used as it is, without asking the embedding model.
pyrt::Task default_index_mapping(py::object self, py::object dimension, py::object distance_strategy) {
  if (dimension.is_none()) {
    py::object probe_call = self.attr("em_invoker").attr("invoke")("test");
    py::object probe = co_await pyrt::await_(std::move(probe_call));
    dimension = py::int_(py::len(probe));
  }
  // The similarity is chosen in order: the argument, then the store's own distance_strategy, then
  // "cosine". The store's value must be truthy to count, and a store without that attribute also
  // ends at "cosine".
  py::object similarity = distance_strategy;
  if (similarity.is_none()) {
    py::object own = py::getattr(self.attr("vector_store"), "distance_strategy", py::none());
    similarity = pyrt::truth(own) ? own : py::str("cosine");
  }
  co_return default_mapping(self.attr("_query_field"), self.attr("_vector_query_field"), dimension, similarity);
}

// Gives the shared index creation this engine's existence test and default mapping; ensure-index
// reaches them through kVectorEngine.
const el::IndexCreation kIndexCreation{"Elasticsearch", &index_exists, &default_index_mapping, nullptr};

// --- writes --------------------------------------------------------------------------------------

// The chunks and vectors of (chunk, vector) pairs, unpacked as Python unpacks two names.
void split_pairs(py::handle pairs, py::list& chunks, py::list& vectors) {
  // Both lists grow in step, so position i in each comes from the same pair. The batching in
  // create_from_vector cuts them with one slice and relies on this.
  for (py::handle item : py::reinterpret_borrow<py::iterable>(pairs)) {
    py::tuple pair = el::chunk_vector_pair(item);
    chunks.append(pair[0]);
    vectors.append(pair[1]);
  }
}

// Only the vector entry brings values of its own, and they must be the slice parallel to the
// chunks written with this layout. The names are copied into std::string, so the layout does not
// depend on the Python strings.
std::vector<bulk::LayoutField> document_layout(py::handle self, py::object vectors) {
  return {{std::string(pyrt::utf8(self.attr("_query_field"), "query_field")), FieldKind::Content, py::none()},
          {"metadata", FieldKind::Metadata, py::none()},
          {std::string(pyrt::utf8(self.attr("_vector_query_field"), "vector_query_field")), FieldKind::Vector,
           std::move(vectors)}};
}

// The bulk keywords of the LangChain store's add operation: the number of
// documents per request, and what else goes to the client's bulk call.
std::size_t chunk_size_of(py::dict& bulk_kwargs) {
  // Removes chunk_size from the dictionary, because what remains is passed on as keywords of the
  // client's bulk call. Callers must therefore hand in a copy of the user's dictionary.
  if (!bulk_kwargs.contains("chunk_size")) return kDefaultChunkSize;
  py::object size = bulk_kwargs.attr("pop")("chunk_size");
  const long long n = pyrt::to_integer(size, "chunk_size");
  // Zero would leave the batch loop standing at the same start, and a negative number would turn
  // into a huge unsigned size.
  if (n <= 0) throw py::value_error("bulk_kwargs chunk_size must be a positive integer.");
  return static_cast<std::size_t>(n);
}

// Batches go out one after another, each awaited before the next is built. When one fails, the
// error ends the loop: earlier batches stay indexed and later ones are not sent.
pyrt::Task create_from_vector(py::object self, py::object chunk_vectors, py::kwargs kwargs) {
  pyrt::Held<> BulkIndexError =
      py::reinterpret_borrow<py::object>(vorn::datastore::elasticsearch::kEngine.BulkIndexError());
  // None or an empty list ends here, before the index is created. An empty generator is truthy and
  // passes; it can still create the index, but then sends no request.
  if (!pyrt::truth(chunk_vectors)) co_return py::none();
  pyrt::Held<py::list> chunks, vectors;
  split_pairs(chunk_vectors, chunks, vectors);
  // The refresh value is forwarded unconverted, so a setting such as "wait_for" reaches the client
  // intact, whereas create_index_if_not_exists is reduced to true or false.
  pyrt::Held<> refresh = kwargs.contains("refresh_indices") ? py::object(kwargs["refresh_indices"]) : py::bool_(true);
  const bool create_index =
      kwargs.contains("create_index_if_not_exists") ? pyrt::truth(kwargs["create_index_if_not_exists"]) : true;
  pyrt::Held<py::dict> bulk_kwargs;
  // An explicit None counts as absent. The copy keeps the removal of chunk_size from showing in
  // the caller's dictionary.
  if (kwargs.contains("bulk_kwargs") && !py::object(kwargs["bulk_kwargs"]).is_none())
    bulk_kwargs = copy_of(kwargs["bulk_kwargs"]);
  const std::size_t chunk_size = chunk_size_of(bulk_kwargs);
  if (create_index) {
    // as the LangChain store does before it writes: a missing index is made
    // with its retrieval strategy's mapping
    py::object make = self.attr("vector_store").attr("_store").attr("_create_index_if_not_exists")();
    co_await pyrt::await_(std::move(make));
  }
  pyrt::Held<py::object> client = store_client(self);
  pyrt::Held<py::object> index = self.attr("index_name");
  const std::size_t n = static_cast<std::size_t>(py::len(chunks));
  // With 1200 chunks and a chunk size of 500, the slices are 0 to 500, 500 to 1000 and 1000 to
  // 1200; the minimum trims the last one.
  for (std::size_t start = 0; start < n; start += chunk_size) {
    const std::size_t stop = std::min(n, start + chunk_size);
    pyrt::Held<py::slice> part = py::slice(static_cast<py::ssize_t>(start), static_cast<py::ssize_t>(stop), 1);
    pyrt::Held<> part_chunks = chunks[part];
    pyrt::Held<std::vector<bulk::LayoutField>> layout = document_layout(self, vectors[part]);
    pyrt::Held<> body = bulk::bulk_index_body(index, part_chunks, layout);
    // A None body means the first builder gave no result for this batch, so the same chunks and
    // layout go through the operations builder instead.
    if (body.is_none()) body = bulk::bulk_index_operations(index, part_chunks, layout);
    // Each request gets a fresh copy. Body and refresh are set after copying, so they override
    // entries of the same name in bulk_kwargs.
    pyrt::Held<py::dict> call = copy_of(bulk_kwargs);
    call["body"] = body;
    call["refresh"] = refresh;
    py::object request = client.attr("bulk")(**call);
    py::object response = co_await pyrt::await_(std::move(request));
    // A bulk request can succeed as a whole while single documents fail, so the response has to be
    // examined even when no exception was raised.
    bulk::BulkFailures failures = bulk::bulk_failures(response);
    // The reason function is looked up on self, so a subclass can replace it.
    if (failures.count)
      bulk::raise_bulk_failure(BulkIndexError, failures, self.attr("_first_bulk_error_reason"));
  }
  co_return py::none();
}

// Looks only at the first error. For an item whose "index" entry holds an error with reason "bad
// vector", it returns "bad vector"; an error that is itself a string is returned directly.
py::object first_bulk_error_reason(py::object exc) {
  py::object errors = exc.attr("errors");
  if (!pyrt::truth(errors)) return py::none();
  py::object first = errors[py::int_(0)];
  // The item is keyed by its operation, such as "index" or "create"; going over the values makes
  // that key irrelevant.
  for (py::handle payload : first.attr("values")()) {
    if (!PyDict_Check(payload.ptr())) continue;
    py::object error = py::reinterpret_borrow<py::dict>(payload).attr("get")("error");
    py::object candidate = PyDict_Check(error.ptr()) ? error.attr("get")("reason") : error;
    // A missing error arrives here as None and fails the string check, as does an empty reason, so
    // the search moves on to the next payload or ends with None.
    if (PyUnicode_Check(candidate.ptr()) && PyUnicode_GET_LENGTH(candidate.ptr()) > 0) return candidate;
  }
  return py::none();
}

// --- retrieval -----------------------------------------------------------------------------------

py::object knn_search(py::object self, py::object vector, const el::VectorPage& page, py::int_ fetch_size) {
  // k is the number of hits wanted, and num_candidates is how many each shard considers.
  // Elasticsearch rejects a num_candidates below k, so _calculate_fetch_k must not return less
  // than fetch_size.
  py::object num_candidates = self.attr("_calculate_fetch_k")(fetch_size);
  return similarity_search_function()(self.attr("vector_store"), py::arg("query_vector") = vector,
                              py::arg("filter") = page.filter, py::arg("k") = fetch_size,
                              py::arg("num_candidates") = num_candidates);
}

// Further keywords are accepted and ignored. The arguments live in this coroutine's frame, which
// lasts until the shared retrieval has finished.
pyrt::Task retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                              py::kwargs) {
  co_return co_await el::retrieve_vector_page(self, vector, filters, options, &knn_search);
}

// --- update, delete, clear -----------------------------------------------------------------------

const el::VectorEngine kVectorEngine{vorn::datastore::elasticsearch::kEngine, kIndexCreation, delete_by_query_function,
                                     delete_by_id_function, create_search_with_filters_function, &store_client,
                                     "(AsyncUpdateByQuery, MatchAll, ConflictError) of the Elasticsearch client."};

PYRT_MODULE("vorn_datastore.data_store.elasticsearch.vector", "The Elasticsearch vector capability.") {
  const py::object none = py::none();
  // The builder collects the methods in the chained calls below; the class reaches its C++ handle
  // only with finish.
  pyrt::ClassBuilder cls(m, "ElasticsearchVectorCapability",
                         "Vector capability on one Elasticsearch index, through the LangChain store.\n\n"
                         "Each chunk is one document: its content under the query field, its vector\n"
                         "under the vector field and its metadata under \"metadata\", with the chunk id as\n"
                         "the document id. Retrieval is a k-nearest-neighbour search whose chunks carry\n"
                         "the engine's relevance score and their stored ids.");
  el::begin_vector_capability(cls, "AsyncElasticsearchStore")
      .method("__init__", &init, pyrt::arg("index_name", "str"), pyrt::arg("client", "AsyncElasticsearch"), pyrt::arg("em_invoker", "BaseEMInvoker"),
              pyrt::arg("query_field", "str") = "text", pyrt::arg("vector_query_field", "str") = "vector",
              pyrt::arg("retrieval_strategy", "AsyncRetrievalStrategy | None") = none, pyrt::arg("distance_strategy", "str | None") = none,
              pyrt::arg("encryption", "EncryptionCapability | None") = none, pyrt::arg("default_batch_size", "int | None") = none,
              py::doc("Work on ``index_name`` through ``client`` (an AsyncElasticsearch, not closed here).\n\n"
                      "Raises:\n"
                      "    TypeError: ``client`` or ``retrieval_strategy`` of another type."), pyrt::result_type{"None"});
  // The descriptor is a template argument, so the bound functions carry the engine at compile time
  // and need no state on the Python object for it.
  el::add_ensure_index<kVectorEngine>(
      cls,
      "Create the index unless it exists: with ``mapping``, else the default mapping\n"
      "(text, dense_vector of ``dimension`` dimensions, or the length of the embedding\n"
      "of \"test\", with ``distance_strategy`` or cosine, and metadata).\n\n"
      "Raises:\n"
      "    RuntimeError: \"Failed to create Elasticsearch index ...\" when creation fails.")
      .override(hooks::vector::create_from_vector, &create_from_vector,
                "Index one batch of (chunk, vector) pairs: bulk requests of ``bulk_kwargs``\n"
                "``chunk_size`` (500) documents, refreshed unless ``refresh_indices`` is false; a\n"
                "missing index is first made with the retrieval strategy's mapping unless\n"
                "``create_index_if_not_exists`` is false.\n\n"
                "Raises:\n"
                "    BulkIndexError: documents failed (with the first failure's reason).")
      .override(hooks::vector::retrieve_by_vector, &retrieve_by_vector,
                "The page of nearest chunks (limit, default 10, after offset), best first, with scores.");
  // The reason function is static because it needs only the exception; create_from_vector still
  // finds it through the instance.
  el::add_vector_writes<kVectorEngine>(cls, "id_")
      .staticmethod("_first_bulk_error_reason", &first_bulk_error_reason, pyrt::arg("exc", "BulkIndexError"),
                    py::doc("The reason of the first failed item of a BulkIndexError, or None."), pyrt::result_type{"str | None"});
  // Has to come after the last method is added, since it completes the class and puts it in the
  // handle declared for other C++ code.
  cls.finish(vorn::datastore::elasticsearch::vector_capability_class);
  pyrt::set_exports(m, {"ElasticsearchVectorCapability"});
}

}  // namespace elasticsearch_vector
}  // namespace
