// vorn_datastore.data_store.elasticsearch.data_store: the Elasticsearch data
// store. It holds one client (its own or the caller's) and one index, builds
// the capabilities it registers on them, counts documents and translates
// filters; requests live in the capabilities and the shared Elastic core.
// What it shares with the OpenSearch store is _elastic_core/_support/store.hpp.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/store.hpp"
#include "vorn_datastore/data_store/elasticsearch/_support/engine.hpp"

namespace py = pybind11;
namespace el = vorn::datastore::elastic;
using pyrt::arg;

namespace {

pyrt::Lazy fulltext_Capability{"vorn_datastore.data_store.elasticsearch.fulltext", "ElasticsearchFulltextCapability"};

const el::Store kStore{vorn::datastore::elasticsearch::kEngine,
                       "elasticsearch",
                       "ELASTICSEARCH",
                       "elasticsearch",
                       "AsyncElasticsearch",
                       fulltext_Capability,
                       {"FULLTEXT", "VECTOR", "HYBRID"},
                       false};
using M = el::StoreMethods<kStore>;

py::object capability(py::object self, const char* type) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(),
                           el::store_detail::CapabilityType().attr(type));
}

// --- vector and hybrid registration --------------------------------------------------------

pyrt::Lazy vector_Capability{"vorn_datastore.data_store.elasticsearch.vector", "ElasticsearchVectorCapability"};
pyrt::Lazy hybrid_Capability{"vorn_datastore.data_store.elasticsearch.hybrid", "ElasticsearchHybridCapability"};

py::object vector(py::object self) { return capability(self, "VECTOR"); }
py::object hybrid(py::object self) { return capability(self, "HYBRID"); }

py::object with_vector(py::object self, py::object em_invoker, py::object index_name, py::object query_field,
                       py::object vector_query_field, py::object retrieval_strategy, py::object distance_strategy) {
  const bool named = PyUnicode_Check(index_name.ptr()) && PyUnicode_GET_LENGTH(index_name.ptr()) > 0;
  return el::store_detail::BaseDataStore().attr("with_vector")(
      self, py::arg("index_name") = named ? index_name : py::object(self.attr("index_name")),
      py::arg("client") = self.attr("client"), py::arg("em_invoker") = em_invoker,
      py::arg("vector_query_field") = vector_query_field, py::arg("query_field") = query_field,
      py::arg("retrieval_strategy") = retrieval_strategy, py::arg("distance_strategy") = distance_strategy);
}

py::object with_hybrid(py::object self, py::object config) {
  return el::store_detail::BaseDataStore().attr("with_hybrid")(self, py::arg("config") = config);
}

py::object optional_kw(const py::kwargs& kwargs, const char* name) {
  return kwargs.contains(name) ? py::object(kwargs[name]) : py::object(py::none());
}

py::object init_vector(py::object self, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
  py::object index_name = el::store_detail::required(kwargs, "index_name");
  py::object client = el::store_detail::required(kwargs, "client");
  py::object em_invoker = el::store_detail::required(kwargs, "em_invoker");
  py::object query_field = el::store_detail::required(kwargs, "query_field");
  py::object vector_query_field = el::store_detail::required(kwargs, "vector_query_field");
  return vector_Capability()(py::arg("index_name") = index_name, py::arg("client") = client,
                             py::arg("em_invoker") = em_invoker, py::arg("query_field") = query_field,
                             py::arg("vector_query_field") = vector_query_field,
                             py::arg("retrieval_strategy") = optional_kw(kwargs, "retrieval_strategy"),
                             py::arg("distance_strategy") = optional_kw(kwargs, "distance_strategy"),
                             py::arg("encryption") = encryption);
}

py::object init_hybrid(py::object self, py::object config, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
  return hybrid_Capability()(py::arg("index_name") = self.attr("index_name"), py::arg("client") = self.attr("client"),
                             py::arg("config") = config, py::arg("encryption") = encryption);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.elasticsearch.data_store", "The Elasticsearch data store.") {
  const py::object none = py::none();
  py::object default_timeout = py::module_::import("vorn_datastore.constants").attr("DEFAULT_REQUEST_TIMEOUT");
  pyrt::ClassBuilder cls(m, "ElasticsearchDataStore",
                         "Data store on one Elasticsearch index and one asynchronous client.\n\n"
                         "The store makes its client from ``url`` or ``cloud_id`` and the credentials\n"
                         "unless one is given; every capability it registers uses that client and, unless\n"
                         "the registration names another, the store's index. ``close`` closes the client\n"
                         "only when the store made it.");
  cls.base(el::store_detail::BaseDataStore())
      .annotate("client", "AsyncElasticsearch")
      .method("__init__", &M::init, arg("index_name", "str"), arg("client", "AsyncElasticsearch | None") = none,
              arg("url", "str | None") = none, arg("cloud_id", "str | None") = none,
              arg("api_key", "str | None") = none, arg("username", "str | None") = none,
              arg("password", "str | None") = none, arg("request_timeout", "int") = default_timeout,
              arg("connection_params", "dict[str, Any] | None") = none, pyrt::result_type{"None"},
              "Use ``client`` as it is (never closed by the store), or make one from ``url`` or\n"
              "``cloud_id``, an API key or a user name with its password, the request time-out\n"
              "and further client keywords ``connection_params``. Sends nothing.\n\n"
              "Raises:\n"
              "    ImportError: the elasticsearch client library is not installed.\n"
              "    TypeError: ``client`` is not an AsyncElasticsearch.\n"
              "    ValueError: neither a client, a URL nor a cloud id; TLS asked for by a\n"
              "        connection parameter instead of an https URL.");
  el::add_store_methods<kStore>(cls, "ElasticsearchFulltextCapability");
  // vector and hybrid registration
  cls.property("vector", &vector, "The registered vector capability.",
               pyrt::result_type{"ElasticsearchVectorCapability"})
      .property("hybrid", &hybrid, "The registered hybrid capability.",
                pyrt::result_type{"ElasticsearchHybridCapability"})
      .method("with_vector", &with_vector, arg("em_invoker", "BaseEMInvoker"), arg("index_name", "str | None") = none,
              arg("query_field", "str") = py::str("text"), arg("vector_query_field", "str") = py::str("vector"),
              arg("retrieval_strategy", "AsyncRetrievalStrategy | None") = none,
              arg("distance_strategy", "str | None") = none, pyrt::result_type{"Self"},
              "Register the vector capability on ``index_name`` (the store's index when None or\n"
              "empty): content under ``query_field``, vectors under ``vector_query_field``; replaces\n"
              "an earlier one.")
      .method("with_hybrid", &with_hybrid, arg("config", "list[SearchConfig]"), pyrt::result_type{"Self"},
              "Register the hybrid capability on the store's index with these search\n"
              "configurations; replaces an earlier one.")
      .method("_initialize_vector_capabilities", &init_vector, arg("kwargs", "Any"),
              pyrt::result_type{"ElasticsearchVectorCapability"},
              "A new vector capability from the keywords ``index_name``, ``client``, ``em_invoker``,\n"
              "``query_field`` and ``vector_query_field`` (KeyError naming a missing one), with\n"
              "``retrieval_strategy`` and ``distance_strategy`` when given and the store's encryption.")
      .method("_initialize_hybrid_capabilities", &init_hybrid, arg("config", "list[SearchConfig]"),
              arg("kwargs", "Any"), pyrt::result_type{"ElasticsearchHybridCapability"},
              "A new hybrid capability on the store's index and client, with the store's encryption.");
  cls.finish(M::cls);
  pyrt::set_exports(m, {"ElasticsearchDataStore"});
}
