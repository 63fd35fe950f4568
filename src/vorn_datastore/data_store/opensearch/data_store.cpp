// vorn_datastore.data_store.opensearch.data_store: the OpenSearch data store
// (the shared Elastic-like store on the OpenSearch client).
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/store.hpp"
#include "vorn_datastore/data_store/opensearch/_support/engine.hpp"
#include "vorn_datastore/data_store/opensearch/capabilities.hpp"

namespace py = pybind11;
namespace el = vorn::datastore::elastic;
using pyrt::arg;

namespace {

using vorn::datastore::opensearch::fulltext_capability_class;
using vorn::datastore::opensearch::hybrid_capability_class;
using vorn::datastore::opensearch::vector_capability_class;
// Builds the Python class for the OpenSearch store by configuring the shared Elastic-like store
// instead of writing its own. kStore ties together the client, the capability classes and the
// vector keyword hook, and its address selects the StoreMethods instantiation whose methods the
// module body binds. What is particular to OpenSearch is the k-NN engine: with_vector takes it as
// a named argument and passes it on in a dict, while vector_keywords reads it from keyword
// arguments. Both fall back to LUCENE, one through the binding's default and the other through
// keyword_or.
pyrt::Exported& vector_Engine = vorn::datastore::opensearch::vector_engine_enum;

// The k-NN engine the registration names, the store's URL and connection parameters.
void vector_keywords(py::object self, const py::kwargs& kwargs, py::dict& out) {
  // The None default keeps a store without this attribute from raising AttributeError. Plain
  // assignment replaces an entry already in out under the same key.
  out["opensearch_url"] = py::getattr(self, "_url", py::none());
  // The fallback is an ordinary argument, so LUCENE is looked up even when the registration names
  // an engine.
  out["engine"] = el::store_detail::keyword_or(kwargs, "engine", vector_Engine().attr("LUCENE"));
  out["connection_params"] = py::getattr(self, "_connection_params", py::none());
}

// This must stay an object with static storage, because it is a template argument below. Each
// distinct Store object gives its own StoreMethods instantiation with its own static cls, so every
// helper in the module body has to be given this same one.
const el::Store kStore{vorn::datastore::opensearch::kEngine,
                       "opensearch",
                       "OPENSEARCH",
                       "opensearchpy",
                       "AsyncOpenSearch",
                       fulltext_capability_class,
                       vector_capability_class,
                       hybrid_capability_class,
                       {"FULLTEXT", "HYBRID", "VECTOR"},
                       true,
                       &vector_keywords};
using M = el::StoreMethods<kStore>;

py::object with_vector(py::object self, py::object em_invoker, py::object index_name, py::object query_field,
                       py::object vector_query_field, py::object retrieval_strategy, py::object distance_strategy,
                       py::object engine) {
  // The shared register_vector has no engine parameter, so the engine travels in this dict. The
  // key is set even when the caller passes None, and its spelling matches the one vector_keywords
  // uses.
  py::dict extra;
  extra["engine"] = engine;
  return M::register_vector(self, em_invoker, index_name, query_field, vector_query_field, retrieval_strategy,
                            distance_strategy, extra);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.opensearch.data_store", "The OpenSearch data store.") {
  pyrt::ClassBuilder cls(m, "OpenSearchDataStore",
                         "Data store on one OpenSearch index and one asynchronous client.\n\n"
                         "The store makes its client from ``url`` and the credentials unless one is given;\n"
                         "every capability it registers uses that client and, unless the registration names\n"
                         "another, the store's index. ``close`` closes the client only when the store made it.");
  cls.base(el::store_detail::base_BaseDataStore())
      .annotate("client", "AsyncOpenSearch")
      .annotate("_url", "str | None");
  el::add_store_init<kStore>(
      cls, "AsyncOpenSearch | None",
      "Use ``client`` as it is (never closed by the store), or make one from ``url``, a user\n"
      "name with its password (HTTP basic authentication), the request time-out and\n"
      "further client keywords ``connection_params``, which win over the derived ones\n"
      "(an https URL derives ``verify_certs``, ``ssl_show_warn`` and ``use_ssl``). Sends\n"
      "nothing.\n\n"
      "Raises:\n"
      "    ImportError: the opensearch-py client library is not installed.\n"
      "    TypeError: ``client`` is not an AsyncOpenSearch.\n"
      "    ValueError: a ``cloud_id`` or an ``api_key`` (OpenSearch has neither), or no URL.");
  el::add_store_methods<kStore>(cls, "OpenSearchFulltextCapability");
  // The engine default is evaluated once, while the module body runs, so the vector module's enum
  // must be obtainable by then. The default has to agree with the fallback in vector_keywords.
  el::add_vector_and_hybrid<kStore>(
      cls,
      {"OpenSearchVectorCapability", "OpenSearchHybridCapability", "Any",
       "Register the vector capability on ``index_name`` (the store's index when None or\n"
       "empty), with the store's client, URL and connection parameters and the k-NN\n"
       "``engine``; replaces an earlier one.",
       "A new vector capability from the keywords ``index_name``, ``em_invoker``, ``client``,\n"
       "``query_field`` and ``vector_query_field`` (KeyError naming a missing one), with\n"
       "``retrieval_strategy``, ``distance_strategy`` and ``engine`` when given, the store's\n"
       "URL, connection parameters and encryption."},
      &with_vector,
      arg("engine", "OpenSearchVectorEngine | str") = vector_Engine().attr("LUCENE"));
  // These four overrides list their parameters by name where the base passes keyword arguments on,
  // so each signature difference is declared before the class is finished.
  cls.states_difference("with_fulltext", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("with_vector", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("with_hybrid", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("_initialize_vector_capabilities", "its own named parameters in place of the keyword arguments the base hands on");
  // M::cls belongs to the kStore instantiation, the same one with_vector calls through M.
  cls.finish(M::cls);
  pyrt::set_exports(m, {"OpenSearchDataStore"});
}
