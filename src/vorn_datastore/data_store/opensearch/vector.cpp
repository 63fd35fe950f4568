// vorn_datastore.data_store.opensearch.vector: the OpenSearch vector
// capability. Writes and k-nearest-neighbour searches go through the LangChain
// OpenSearch wrapper (synchronous, on worker threads), which opens its own
// connection from a URL and connection parameters derived from the caller's
// client; index creation, updates, deletes and clears use that client and the
// shared core.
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
#include "vorn_datastore/data_store/_elastic_core/_support/vector.hpp"
#include "vorn_datastore/data_store/opensearch/_support/engine.hpp"
#include "vorn_datastore/data_store/opensearch/capabilities.hpp"
#include "vorn_datastore/data_store/opensearch/query.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "vorn_datastore/data_store/opensearch/query_translator.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace el = vorn::datastore::elastic;

namespace {
namespace opensearch_vector {

using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::base_BaseVectorCapability;
// Supplies the OpenSearch parts of a vector capability whose common flow lives in the shared core.
// Construction settles the URL, then the connection parameters that depend on it, then the engine,
// and joins them into one keyword set for the wrapper, kept as vector_store. Adding and searching
// call that wrapper and repeat the field names from the object's attributes. Index creation gives
// the shared core three functions, and kVectorEngine bundles them with the deletion helpers and
// the client. The module body makes the engine enum before the class, because both the
// constructor's default and its check use it.
static constexpr pyrt::Exported& base_ElasticLikeCore = vorn::datastore::elastic::elastic_like_core_class;
using vorn::datastore::handles::inference_EMInvokerEmbeddings;
static constexpr pyrt::Exported& opensearch_OpenSearchQueryTranslator = vorn::datastore::opensearch::query_translator_class;
using vorn::datastore::opensearch::delete_by_query_function;
using vorn::datastore::opensearch::delete_by_id_function;
using vorn::datastore::opensearch::create_search_with_filters_function;

// Set by the module body and null until then. A bare handle does not touch a Python reference
// count when static objects are destroyed at exit, when the interpreter may already be gone.
py::handle engine_enum;  // OpenSearchVectorEngine

// The wrapper's own construction arguments: a connection parameter of one of
// these names would collide with them.
constexpr const char* kWrapperArguments[] = {"opensearch_url", "index_name", "embedding_function", "vector_field",
                                              "text_field",     "space_type", "engine"};

py::object logger_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"_logger">()); }

// None and an empty string both become "l2". Any other value, such as "cosinesimil", is passed on
// unchanged and is not checked here.
py::object space_type_of(py::handle distance_strategy) {
  if (distance_strategy.is_none() || !pyrt::truth(distance_strategy)) return py::str("l2");
  return py::reinterpret_borrow<py::object>(distance_strategy);
}

// --- connection of the wrapper ---------------------------------------------------------------------

py::object build_opensearch_url(py::object, py::object client, py::object opensearch_url) {
  // A given URL is returned as it stands, and the client is not looked at.
  if (!opensearch_url.is_none()) return opensearch_url;
  py::object transport = client.attr("transport");
  py::object hosts = py::getattr(transport, "hosts", py::none());
  if (hosts.is_none() || !pyrt::truth(hosts))
    throw py::value_error("Unable to determine OpenSearch URL. Client transport has no hosts configured.");
  // The wrapper gets a single URL, so the first host entry stands for the whole client, even when
  // it lists several nodes.
  py::object first = hosts[py::int_(0)];
  py::object host = first.attr("get")("host");
  // A host entry that names no host falls back to the name of the machine this runs on.
  if (host.is_none()) host = py::module_::import("socket").attr("gethostname")();
  py::object port = first.attr("get")("port", 9200);
  // TLS asked for on the client: a transport member where the client keeps
  // one, else the client's connection keywords (where opensearch-py keeps it),
  // else the host entry.
  py::object transport_ssl = py::getattr(transport, "use_ssl", py::none());
  py::object extra = py::getattr(transport, "kwargs", py::none());
  // The connection keywords are consulted when the transport's own member is missing or false, so
  // a false member does not hide a true keyword.
  if ((transport_ssl.is_none() || !pyrt::truth(transport_ssl)) && !extra.is_none() &&
      pyrt::contains(extra, py::str("use_ssl")))
    transport_ssl = extra["use_ssl"];
  // One source asking for TLS is enough. The host entry is read last, and its missing key counts
  // as false.
  const bool use_ssl = (!transport_ssl.is_none() && pyrt::truth(transport_ssl)) ||
                       pyrt::truth(first.attr("get")("use_ssl", false));
  return py::str((use_ssl ? "https://" : "http://") + pyrt::shown(host) + ":" + pyrt::shown(port));
}

// Builds the parameters in layers, with later ones replacing earlier ones: the client's
// credentials, the TLS switches, then the caller's own values. It needs the final URL, so
// _build_opensearch_url has to run before it.
py::dict build_connection_params(py::object, py::object client, py::object opensearch_url, py::object user_params) {
  py::dict params;
  py::object transport = client.attr("transport");
  py::object auth = py::getattr(transport, "http_auth", py::none());
  // Credentials are taken from the transport when it holds them itself, else from its connection
  // keywords. If neither has an entry, "http_auth" is left out altogether.
  if (!auth.is_none() && pyrt::truth(auth)) {
    params["http_auth"] = auth;
  } else {
    py::object extra = py::getattr(transport, "kwargs", py::none());
    if (!extra.is_none() && pyrt::contains(extra, py::str("http_auth"))) params["http_auth"] = extra["http_auth"];
  }
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. It is case-sensitive and needs a Python string.
  if (PyUnicode_Check(opensearch_url.ptr()) && pyrt::shown(opensearch_url).rfind("https://", 0) == 0) {
    params["verify_certs"] = true;
    params["ssl_show_warn"] = true;
    params["use_ssl"] = true;
  }
  // Applied last so that the caller has the final word: {"verify_certs": False} replaces the True
  // set for an https URL, while the other switches stay.
  if (!user_params.is_none() && pyrt::truth(user_params))
    for (auto item : py::reinterpret_borrow<py::dict>(user_params)) params[item.first] = item.second;
  return params;
}

// --- construction ----------------------------------------------------------------------------------

void init(py::object self, py::object index_name, py::object em_invoker, py::object client, py::object opensearch_url,
          py::object query_field, py::object vector_query_field, py::object, py::object distance_strategy,
          py::object engine, py::object connection_params, py::object encryption, py::object default_batch_size) {
  // The two bases are initialised by separate explicit calls because each takes different
  // arguments; a single super call could not serve both signatures.
  base_ElasticLikeCore().attr("__init__")(self, py::arg("index_name") = index_name, py::arg("client") = client);
  base_BaseVectorCapability().attr("__init__")(self, py::arg("em_invoker") = em_invoker,
                                               py::arg("encryption") = encryption,
                                               py::arg("default_batch_size") = default_batch_size);
  // Both package checks come before the import below, which needs langchain_community to be
  // installed.
  vorn::core_lib::check_optional_packages(py::str("langchain_community"), py::str("opensearch"));
  vorn::core_lib::check_optional_packages(py::str("opensearchpy"), py::str("opensearch"));
  py::object wrapper_cls = py::module_::import("langchain_community.vectorstores").attr("OpenSearchVectorSearch");
  self.attr("index_name") = index_name;
  self.attr("client") = client;
  self.attr("_query_field") = query_field;
  self.attr("_vector_query_field") = vector_query_field;
  self.attr("_distance_strategy") = space_type_of(distance_strategy);
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  py::object embeddings = inference_EMInvokerEmbeddings()(py::arg("em_invoker") = em_invoker);
  // Both steps are called through self, so a subclass that redefines one of them is respected. The
  // URL comes first because the parameters depend on its scheme.
  py::object url = self.attr("_build_opensearch_url")(client, opensearch_url);
  py::dict params = self.attr("_build_connection_params")(client, url, connection_params);
  // Calling the enum accepts a member or its value, so "lucene" and the LUCENE member give the
  // same result. An unknown name raises ValueError here, before the wrapper is constructed.
  self.attr("_engine") = py::reinterpret_borrow<py::object>(engine_enum)(engine);
  // Without this check the assignments below would silently overwrite a caller's parameter of the
  // same name. Connection parameters holding "engine", for example, raise the TypeError that
  // Python gives for a repeated keyword.
  for (const char* own : kWrapperArguments)
    if (params.contains(own))
      throw py::type_error(std::string("OpenSearchVectorSearch() got multiple values for keyword argument '") + own +
                           "'");
  params["opensearch_url"] = url;
  params["index_name"] = index_name;
  params["embedding_function"] = embeddings;
  params["vector_field"] = vector_query_field;
  params["text_field"] = query_field;
  params["space_type"] = space_type_of(distance_strategy);
  // The wrapper is given the plain string, such as "faiss", rather than the enum member.
  params["engine"] = self.attr("_engine").attr("value");
  // Everything in params becomes a keyword argument, so extra connection parameters from the
  // caller reach the wrapper's constructor as well.
  self.attr("vector_store") = wrapper_cls(**params);
  self.attr("_query_translator") = opensearch_OpenSearchQueryTranslator()();
}

// --- index creation --------------------------------------------------------------------------------

py::dict default_mapping(py::handle self, py::object dimension, py::object space_type) {
  // The method block fixes how the vector field is indexed: an HNSW graph, the distance measure
  // and the engine chosen at construction. With dimension 384 and the default settings, the field
  // is a knn_vector of 384 dimensions using "l2" and "lucene".
  py::dict method;
  method["name"] = "hnsw";
  method["space_type"] = space_type;
  method["engine"] = py::reinterpret_borrow<py::object>(self).attr("_engine").attr("value");
  py::dict vector;
  vector["type"] = "knn_vector";
  vector["dimension"] = dimension;
  vector["method"] = method;
  py::dict text;
  text["type"] = "text";
  py::dict metadata;
  metadata["type"] = "object";
  // With the object enabled, its inner fields are parsed and indexed, which is what makes it
  // possible to filter on metadata values.
  metadata["enabled"] = true;
  py::dict properties;
  // Field names come from the same attributes that writes and searches use, so documents land in
  // the fields mapped here. If the names differed, vectors would arrive in a field without the
  // knn_vector type.
  properties[py::reinterpret_borrow<py::object>(self).attr("_query_field")] = text;
  properties[py::reinterpret_borrow<py::object>(self).attr("_vector_query_field")] = vector;
  properties["metadata"] = metadata;
  py::dict mapping;
  mapping["properties"] = properties;
  return mapping;
}

// Names the failures of the embedding probe that default_index_mapping reports as a ValueError
// asking for an explicit dimension. Other exceptions pass through with their own type.
bool probe_error_is_wrapped(const pyrt::Outcome& probe) {
  return probe.matches(PyExc_ValueError) || probe.matches(PyExc_RuntimeError) ||
         probe.matches(PyExc_ConnectionError) || probe.matches(PyExc_TimeoutError);
}

pyrt::Task index_exists(py::object self) {
  // The check goes through the object's own method, so the shared index creation sees the same
  // answer as a direct caller.
  py::object call = self.attr("check_index_exists")();
  co_return co_await pyrt::await_(std::move(call));
}

pyrt::Task default_index_mapping(py::object self, py::object dimension, py::object distance_strategy) {
  // A given dimension avoids the model call. Without one, a short text is embedded just to learn
  // the vector's length.
  if (dimension.is_none()) {
    py::object probe_call = self.attr("em_invoker").attr("invoke")("test");
    pyrt::Outcome probe = co_await pyrt::try_await(std::move(probe_call));
    // Has to come before the branch below, which would otherwise turn every failure, including a
    // cancelled task, into a ValueError about the dimension.
    if (!probe && !probe_error_is_wrapped(probe)) probe.raise();
    if (!probe) {
      const std::string text = pyrt::shown(probe.error);
      logger_of(self).attr("error")("Failed to infer dimension from embedding model: " + text);
      // The original exception is attached as the cause, so the traceback still shows what went
      // wrong in the model call.
      pyrt::raise_from(PyExc_ValueError,
                       "Failed to infer vector dimension from embedding model. Please provide 'dimension' "
                       "parameter explicitly. Error: " + text,
                       probe.error);
    }
    // The length of the returned embedding is the dimension: a vector of 768 numbers gives 768.
    // The mapping must match the model, since a knn_vector field rejects vectors of another
    // length.
    dimension = py::int_(py::len(probe.value));
  }
  // A distance strategy given for this call wins; None falls back to the one settled at
  // construction.
  co_return default_mapping(self, dimension,
                            distance_strategy.is_none() ? py::object(self.attr("_distance_strategy")) : distance_strategy);
}

// k-NN on unless the settings say otherwise.
void complete_settings(py::object settings) {
  // Changes the settings object in place and returns nothing. Empty settings become {"index":
  // {"knn": True}}, {"index": {"number_of_shards": 1}} gains the knn entry, and an explicit "knn":
  // False is kept.
  if (!pyrt::contains(settings, py::str("index"))) settings["index"] = py::dict();
  // Read back from the settings after the possible insert, so the entry below goes into the dict
  // that is stored there.
  pyrt::Held<> index_part = settings["index"];
  if (!pyrt::contains(index_part, py::str("knn"))) index_part["knn"] = true;
}

// The engine's answers to the three questions index creation asks: whether the index exists, which
// mapping to use when none is given, and how to complete the settings.
const el::IndexCreation kIndexCreation{"OpenSearch", &index_exists, &default_index_mapping, &complete_settings};

// --- writes and retrieval ----------------------------------------------------------------------------

// The wrapper reads its field names, space type, engine and bulk size from
// each call rather than from its construction (and refuses a batch over its
// default bulk size): they go with every call.
py::dict wrapper_call_arguments(py::handle self_h) {
  py::object self = py::reinterpret_borrow<py::object>(self_h);
  py::dict call;
  // Holds just the two names that adding and searching have in common. create_from_vector adds
  // space type, engine and bulk size itself.
  call["text_field"] = self.attr("_query_field");
  call["vector_field"] = self.attr("_vector_query_field");
  return call;
}

pyrt::Task create_from_vector(py::object self, py::object chunk_vectors, py::kwargs kwargs) {
  // An empty batch ends here without a call to the wrapper.
  if (!pyrt::truth(chunk_vectors)) co_return py::none();
  // The three lists run in parallel: position i in each belongs to the same chunk. They are filled
  // together in one pass, which also lets chunk_vectors be an iterable that can be read only once.
  pyrt::Held<py::list> text_embeddings, metadatas, ids;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(chunk_vectors)) {
    py::tuple pair = el::chunk_vector_pair(item);
    text_embeddings.append(py::make_tuple(pair[0].attr("content"), pair[1]));
    metadatas.append(pair[0].attr("metadata"));
    ids.append(pair[0].attr("id"));
  }
  pyrt::Held<py::dict> call = wrapper_call_arguments(self);
  call["space_type"] = self.attr("_distance_strategy");
  call["engine"] = self.attr("_engine").attr("value");
  // Setting the bulk size to the number of ids means the batch cannot exceed it: 1200 chunks go
  // out with a bulk size of 1200.
  call["bulk_size"] = py::int_(py::len(ids));
  call["text_embeddings"] = text_embeddings;
  call["metadatas"] = metadatas;
  call["ids"] = ids;
  for (auto item : kwargs) {
    // Caller keywords may add to the call but not replace what was set above. Passing "ids" or
    // "bulk_size", for example, raises a TypeError before anything is written.
    if (call.contains(item.first))
      throw py::type_error("add_embeddings() got multiple values for keyword argument '" +
                           pyrt::shown(item.first) + "'");
    call[item.first] = item.second;
  }
  // The wrapper's method blocks, so it is run through asyncify and awaited; calling it directly
  // would hold up the event loop for the whole bulk write.
  py::object add = vorn::core_lib::asyncify(self.attr("vector_store").attr("add_embeddings"))(**call);
  co_await pyrt::await_(std::move(add));
  co_return py::none();
}

// The engine-specific step of retrieve_vector_page, which receives it as a callback. It starts
// from a page that is already worked out and returns the call to be awaited instead of awaiting
// it.
py::object knn_search(py::object self, py::object vector, const el::VectorPage& page, py::int_ fetch_size) {
  py::dict call = wrapper_call_arguments(self);
  // The name matches the "metadata" field of the default mapping, so the wrapper reads metadata
  // from where it is stored.
  call["metadata_field"] = "metadata";
  call["embedding"] = vector;
  // The neighbour count comes from the page logic, and the candidate count is derived from it by
  // the object's own _calculate_fetch_k, so a change of page size moves both.
  call["k"] = fetch_size;
  call["fetch_k"] = self.attr("_calculate_fetch_k")(fetch_size);
  // The key is left out when there is no filter, so the wrapper does not see a None value under
  // it.
  if (!page.filter.is_none()) call["filter"] = page.filter;
  return vorn::core_lib::asyncify(self.attr("vector_store").attr("similarity_search_with_score_by_vector"))(**call);
}

pyrt::Task retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                              py::kwargs) {
  // The shared function handles filters, options and the reading of hits. Extra keywords are
  // accepted by this method but not passed on.
  co_return co_await el::retrieve_vector_page(self, vector, filters, options, &knn_search);
}

// --- update, delete, clear ---------------------------------------------------------------------------

py::object own_client(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("client"); }

// Bundles what the shared vector code needs to know about this engine. It is used as a template
// argument in the module body, so it must remain a constant with static storage; a local object
// would not compile there.
const el::VectorEngine kVectorEngine{vorn::datastore::opensearch::kEngine, kIndexCreation, delete_by_query_function,
                                     delete_by_id_function, create_search_with_filters_function, &own_client,
                                     "(AsyncUpdateByQuery, MatchAll, ConflictError) of the OpenSearch client."};

PYRT_MODULE("vorn_datastore.data_store.opensearch.vector", "The OpenSearch vector capability.") {
  const py::object none = py::none();
  // release() gives up ownership without dropping the reference, so the enum stays alive as long
  // as engine_enum points to it.
  engine_enum = pyrt::make_str_enum(m, "OpenSearchVectorEngine",
                                    {{"FAISS", "faiss"}, {"LUCENE", "lucene"}, {"NMSLIB", "nmslib"}},
                                    "Supported OpenSearch k-NN vector engines.")
                    .release();
  // Shares the same enum object with other C++ code, so members compare equal wherever they were
  // obtained.
  vorn::datastore::opensearch::vector_engine_enum.set(engine_enum);
  // Fetched before the class is built because it is the default of the constructor's engine
  // parameter.
  py::object lucene = py::reinterpret_borrow<py::object>(engine_enum).attr("LUCENE");
  pyrt::ClassBuilder cls(m, "OpenSearchVectorCapability",
                         "Vector capability on one OpenSearch k-NN index.\n\n"
                         "Writes and similarity searches go through the LangChain OpenSearch wrapper, which\n"
                         "opens its own connection (from ``opensearch_url``, else a URL and credentials\n"
                         "derived from ``client``); index creation, updates, deletes and clears use\n"
                         "``client``. Documents hold the content under the query field, the vector under\n"
                         "the vector field and the metadata under \"metadata\".");
  el::begin_vector_capability(cls, "OpenSearchVectorSearch")
      .annotate("_distance_strategy", "str")
      .annotate("_engine", "OpenSearchVectorEngine")
      .annotate("_query_translator", "OpenSearchQueryTranslator")
      .method("__init__", &init, pyrt::arg("index_name", "str"), pyrt::arg("em_invoker", "BaseEMInvoker"), pyrt::arg("client", "AsyncOpenSearch"),
              pyrt::arg("opensearch_url", "str | None") = none, pyrt::arg("query_field", "str") = "text",
              pyrt::arg("vector_query_field", "str") = "vector", pyrt::arg("retrieval_strategy", "Any") = none,
              pyrt::arg("distance_strategy", "str | None") = none, pyrt::arg("engine", "OpenSearchVectorEngine | str") = lucene, pyrt::arg("connection_params", "dict[str, Any] | None") = none,
              pyrt::arg("encryption", "EncryptionCapability | None") = none, pyrt::arg("default_batch_size", "int | None") = none,
              py::doc("Work on ``index_name``; ``retrieval_strategy`` is accepted and ignored.\n\n"
                      "Raises:\n"
                      "    ValueError: no URL given and the client lists no hosts; an unknown engine.\n"
                      "    TypeError: a connection parameter named like a wrapper argument."), pyrt::result_type{"None"});
  el::add_ensure_index<kVectorEngine>(
      cls,
      "Create the k-NN index unless it exists: with ``mapping``, else the default\n"
      "mapping (text, an HNSW knn_vector of ``dimension`` dimensions or the length of the\n"
      "embedding of \"test\", and metadata); settings completed with index.knn true.\n\n"
      "Raises:\n"
      "    ValueError: the dimension could not be inferred.\n"
      "    RuntimeError: \"Failed to create OpenSearch index ...\" when creation fails.")
      .override(hooks::vector::create_from_vector, &create_from_vector,
                "Index one batch of (chunk, vector) pairs through the wrapper (one call).")
      .override(hooks::vector::retrieve_by_vector, &retrieve_by_vector,
                "The page of nearest chunks (limit, default 10, after offset), best first, with\n"
                "scores and their stored ids.");
  // Adds the shared write methods for this engine and then the two connection helpers as Python
  // methods. init looks those helpers up on the object, so they have to be registered under
  // exactly these names.
  el::add_vector_writes<kVectorEngine>(cls, "id")
      .method("_build_opensearch_url", &build_opensearch_url, pyrt::arg("client", "AsyncOpenSearch"), pyrt::arg("opensearch_url", "str | None"),
              py::doc("The wrapper's URL: the given one, else http(s)://host:port of the client's first host.\n\n"
                      "Raises:\n"
                      "    ValueError: no URL and the client's transport has no hosts."), pyrt::result_type{"str"})
      .method("_build_connection_params", &build_connection_params, pyrt::arg("client", "AsyncOpenSearch"), pyrt::arg("opensearch_url", "str"),
              pyrt::arg("user_params", "dict[str, Any] | None") = none,
              py::doc("The wrapper's connection parameters: the client's credentials, TLS switches for\n"
                      "an https URL, then the caller's parameters."), pyrt::result_type{"dict[str, Any]"});
  // Closes the class definition and makes it reachable through the C++ handle, so it follows the
  // last added method.
  cls.finish(vorn::datastore::opensearch::vector_capability_class);
  pyrt::set_exports(m, {"OpenSearchVectorCapability", "OpenSearchVectorEngine"});
}

}  // namespace opensearch_vector
}  // namespace
