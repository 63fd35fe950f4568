// vorn_datastore.data_store.opensearch.data_store: the OpenSearch data store
// (the shared Elastic-like store on the OpenSearch client).
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/store.hpp"
#include "vorn_datastore/data_store/opensearch/_support/engine.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace py = pybind11;
namespace el = vorn::datastore::elastic;
using pyrt::arg;

namespace {

pyrt::Lazy fulltext_Capability{"vorn_datastore.data_store.opensearch.fulltext", "OpenSearchFulltextCapability"};

const el::Store kStore{vorn::datastore::opensearch::kEngine,
                       "opensearch",
                       "OPENSEARCH",
                       "opensearchpy",
                       "AsyncOpenSearch",
                       fulltext_Capability,
                       {"FULLTEXT", "HYBRID", "VECTOR"},
                       true};

// --- vector and hybrid registration --------------------------------------------------------------

pyrt::Lazy vector_Capability{"vorn_datastore.data_store.opensearch.vector", "OpenSearchVectorCapability"};
pyrt::Lazy vector_Engine{"vorn_datastore.data_store.opensearch.vector", "OpenSearchVectorEngine"};
pyrt::Lazy hybrid_Capability{"vorn_datastore.data_store.opensearch.hybrid", "OpenSearchHybridCapability"};
using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;

py::object registered(py::object self, const char* type) {
  return self.attr("_get_capability_property")(base_CapabilityType().attr(type));
}
py::object vector(py::object self) { return registered(self, "VECTOR"); }
py::object hybrid(py::object self) { return registered(self, "HYBRID"); }

py::object with_vector(py::object self, py::object em_invoker, py::object index_name, py::object query_field,
                       py::object vector_query_field, py::object retrieval_strategy, py::object distance_strategy,
                       py::object engine) {
  const bool named = PyUnicode_Check(index_name.ptr()) && PyUnicode_GET_LENGTH(index_name.ptr()) > 0;
  return base_BaseDataStore().attr("with_vector")(
      self, py::arg("index_name") = named ? index_name : py::object(self.attr("index_name")),
      py::arg("em_invoker") = em_invoker, py::arg("client") = self.attr("client"),
      py::arg("vector_query_field") = vector_query_field, py::arg("query_field") = query_field,
      py::arg("retrieval_strategy") = retrieval_strategy, py::arg("distance_strategy") = distance_strategy,
      py::arg("engine") = engine);
}

py::object with_hybrid(py::object self, py::object config) {
  return base_BaseDataStore().attr("with_hybrid")(self, py::arg("config") = config);
}

py::object keyword_or(const py::kwargs& kwargs, const char* name, py::object fallback) {
  return kwargs.contains(name) ? py::object(kwargs[name]) : fallback;
}

py::object required_keyword(const py::kwargs& kwargs, const char* name) {
  if (!kwargs.contains(name)) {
    PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
    throw py::error_already_set();
  }
  return kwargs[name];
}

py::object init_vector(py::object self, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
  py::object index_name = required_keyword(kwargs, "index_name");
  py::object em_invoker = required_keyword(kwargs, "em_invoker");
  py::object client = required_keyword(kwargs, "client");
  py::object query_field = required_keyword(kwargs, "query_field");
  py::object vector_query_field = required_keyword(kwargs, "vector_query_field");
  return vector_Capability()(
      py::arg("index_name") = index_name, py::arg("em_invoker") = em_invoker, py::arg("client") = client,
      py::arg("opensearch_url") = py::getattr(self, "_url", py::none()), py::arg("query_field") = query_field,
      py::arg("vector_query_field") = vector_query_field,
      py::arg("retrieval_strategy") = keyword_or(kwargs, "retrieval_strategy", py::none()),
      py::arg("distance_strategy") = keyword_or(kwargs, "distance_strategy", py::none()),
      py::arg("engine") = keyword_or(kwargs, "engine", vector_Engine().attr("LUCENE")),
      py::arg("connection_params") = py::getattr(self, "_connection_params", py::none()),
      py::arg("encryption") = encryption);
}

py::object init_hybrid(py::object self, py::object config, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
  return hybrid_Capability()(py::arg("index_name") = self.attr("index_name"), py::arg("client") = self.attr("client"),
                             py::arg("config") = config, py::arg("encryption") = encryption);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.opensearch.data_store", "The OpenSearch data store.") {
  using M = el::StoreMethods<kStore>;
  const py::object none = py::none();
  py::object default_timeout = py::module_::import("vorn_datastore.constants").attr("DEFAULT_REQUEST_TIMEOUT");
  pyrt::ClassBuilder cls(m, "OpenSearchDataStore",
                         "Data store on one OpenSearch index and one asynchronous client.\n\n"
                         "The store makes its client from ``url`` and the credentials unless one is given;\n"
                         "every capability it registers uses that client and, unless the registration names\n"
                         "another, the store's index. ``close`` closes the client only when the store made it.");
  cls.base(el::store_detail::BaseDataStore())
      .annotate("client", "AsyncOpenSearch")
      .annotate("_url", "str | None")
      .method("__init__", &M::init, arg("index_name", "str"), arg("client", "AsyncOpenSearch | None") = none,
              arg("url", "str | None") = none, arg("cloud_id", "str | None") = none,
              arg("api_key", "str | None") = none, arg("username", "str | None") = none,
              arg("password", "str | None") = none, arg("request_timeout", "int") = default_timeout,
              arg("connection_params", "dict[str, Any] | None") = none, pyrt::result_type{"None"},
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
  // vector and hybrid registration
  cls.property("vector", &vector, "The registered vector capability.", pyrt::result_type{"OpenSearchVectorCapability"})
      .property("hybrid", &hybrid, "The registered hybrid capability.", pyrt::result_type{"OpenSearchHybridCapability"})
      .method("with_vector", &with_vector, arg("em_invoker", "BaseEMInvoker"), arg("index_name", "str | None") = none,
              arg("query_field", "str") = py::str("text"), arg("vector_query_field", "str") = py::str("vector"),
              arg("retrieval_strategy", "Any") = none, arg("distance_strategy", "str | None") = none,
              arg("engine", "OpenSearchVectorEngine | str") =
                  py::module_::import("vorn_datastore.data_store.opensearch.vector")
                      .attr("OpenSearchVectorEngine")
                      .attr("LUCENE"),
              pyrt::result_type{"Self"},
              "Register the vector capability on ``index_name`` (the store's index when None or\n"
              "empty), with the store's client, URL and connection parameters and the k-NN\n"
              "``engine``; replaces an earlier one.")
      .method("with_hybrid", &with_hybrid, arg("config", "list[SearchConfig]"), pyrt::result_type{"Self"},
              "Register the hybrid capability on the store's index with these search\n"
              "configurations; replaces an earlier one.")
      .method("_initialize_vector_capabilities", &init_vector, arg("kwargs", "Any"),
              pyrt::result_type{"OpenSearchVectorCapability"},
              "A new vector capability from the keywords ``index_name``, ``em_invoker``, ``client``,\n"
              "``query_field`` and ``vector_query_field`` (KeyError naming a missing one), with\n"
              "``retrieval_strategy``, ``distance_strategy`` and ``engine`` when given, the store's\n"
              "URL, connection parameters and encryption.")
      .method("_initialize_hybrid_capabilities", &init_hybrid, arg("config", "list[SearchConfig]"),
              arg("kwargs", "Any"), pyrt::result_type{"OpenSearchHybridCapability"},
              "A new hybrid capability on the store's index and client, with the store's encryption.");
  cls.finish(M::cls);
  pyrt::set_exports(m, {"OpenSearchDataStore"});
}
