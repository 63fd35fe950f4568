// vorn_datastore.data_store.elasticsearch.data_store: the Elasticsearch data
// store. It holds one client (its own or the caller's) and one index, builds
// the capabilities it registers on them, counts documents and translates
// filters; requests live in the capabilities and the shared Elastic core.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"

namespace py = pybind11;
using pyrt::arg;

namespace {

pyrt::Lazy base_BaseDataStore{"vorn_datastore.data_store.base", "BaseDataStore"};
pyrt::Lazy base_CapabilityType{"vorn_datastore.data_store.base", "CapabilityType"};
pyrt::Lazy schema_FilterClause{"vorn_datastore.core.filters.schema", "FilterClause"};
pyrt::Lazy core_ElasticLikeCore{"vorn_datastore.data_store._elastic_core.elastic_like_core", "ElasticLikeCore"};
pyrt::Lazy factory_create_client{"vorn_datastore.data_store._elastic_core.client_factory", "create_client"};
pyrt::Lazy factory_EngineType{"vorn_datastore.data_store._elastic_core.client_factory", "EngineType"};
pyrt::Lazy translator_Translator{"vorn_datastore.data_store.elasticsearch.query_translator",
                                 "ElasticsearchQueryTranslator"};
pyrt::Lazy fulltext_Capability{"vorn_datastore.data_store.elasticsearch.fulltext", "ElasticsearchFulltextCapability"};

pyrt::ClassRef store_class;

void init(py::object self, py::object index_name, py::object client, py::object url, py::object cloud_id,
          py::object api_key, py::object username, py::object password, py::object request_timeout,
          py::object connection_params) {
  // the client library first: without it construction fails with the import error
  py::module_::import("elasticsearch").attr("AsyncElasticsearch");
  self.attr("_owns_client") = py::bool_(client.is_none());
  self.attr("_connection_params") = connection_params;
  self.attr("client") = factory_create_client()(
      py::arg("engine") = factory_EngineType().attr("ELASTICSEARCH"), py::arg("client") = client,
      py::arg("url") = url, py::arg("cloud_id") = cloud_id, py::arg("api_key") = api_key,
      py::arg("username") = username, py::arg("password") = password, py::arg("request_timeout") = request_timeout,
      py::arg("connection_params") = connection_params);
  self.attr("index_name") = index_name;
  self.attr("_core") = core_ElasticLikeCore()(py::arg("index_name") = index_name,
                                                 py::arg("client") = self.attr("client"));
  pyrt::call_super(store_class, self, pyrt::name<"__init__">());
}

py::list supported_capabilities(py::object) {
  py::list out;
  for (const char* name : {"FULLTEXT", "VECTOR", "HYBRID"}) out.append(base_CapabilityType().attr(name));
  return out;
}

py::object translate_query_filter(py::object, py::object query_filter, py::kwargs) {
  if (query_filter.is_none()) return py::none();
  if (pyrt::isinstance(query_filter, schema_FilterClause())) query_filter = query_filter.attr("to_query_filter")();
  if (!pyrt::truth(query_filter.attr("filters"))) return py::none();
  py::object query = translator_Translator()().attr("translate")(query_filter);
  return query.is_none() ? query : query.attr("to_dict")();
}

pyrt::Task get_size(py::object self, py::object filters) {
  try {
    if (!filters.is_none() && pyrt::isinstance(filters, schema_FilterClause()))
      filters = filters.attr("to_query_filter")();
    py::object query = filters.is_none() ? py::object(py::none())
                                         : pyrt::call_method(self, pyrt::name<"translate_query_filter">(), filters);
    py::object core = self.attr("_core");
    co_return co_await pyrt::await_(core.attr("get_index_count_with_filters")(query));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const std::string context = "index '" + pyrt::shown(self.attr("index_name")) + "'";
    pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), e.value(), py::str(context));
    throw;  // the handler always raises
  }
}

py::object capability(py::object self, const char* type) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), base_CapabilityType().attr(type));
}

py::object fulltext(py::object self) { return capability(self, "FULLTEXT"); }

py::object with_fulltext(py::object self, py::object index_name, py::object query_field) {
  const bool named = PyUnicode_Check(index_name.ptr()) && PyUnicode_GET_LENGTH(index_name.ptr()) > 0;
  return base_BaseDataStore().attr("with_fulltext")(self, py::arg("index_name") = named ? index_name : self.attr("index_name"),
                                                     py::arg("client") = self.attr("client"),
                                                     py::arg("query_field") = query_field);
}

py::object with_encryption(py::object self, py::object encryptor, py::object fields) {
  return base_BaseDataStore().attr("with_encryption")(self, py::arg("encryptor") = encryptor,
                                                       py::arg("fields") = fields);
}

// A keyword the hook needs: KeyError naming it when missing.
py::object required(const py::kwargs& kwargs, const char* name) {
  if (!kwargs.contains(name)) {
    PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
    throw py::error_already_set();
  }
  return kwargs[name];
}

py::object init_fulltext(py::object self, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
  return fulltext_Capability()(py::arg("index_name") = required(kwargs, "index_name"),
                                  py::arg("client") = required(kwargs, "client"),
                                  py::arg("query_field") = required(kwargs, "query_field"),
                                  py::arg("encryption") = encryption);
}

// --- vector and hybrid registration --------------------------------------------------------

pyrt::Lazy vector_Capability{"vorn_datastore.data_store.elasticsearch.vector", "ElasticsearchVectorCapability"};
pyrt::Lazy hybrid_Capability{"vorn_datastore.data_store.elasticsearch.hybrid", "ElasticsearchHybridCapability"};

py::object vector(py::object self) { return capability(self, "VECTOR"); }
py::object hybrid(py::object self) { return capability(self, "HYBRID"); }

py::object with_vector(py::object self, py::object em_invoker, py::object index_name, py::object query_field,
                       py::object vector_query_field, py::object retrieval_strategy, py::object distance_strategy) {
  const bool named = PyUnicode_Check(index_name.ptr()) && PyUnicode_GET_LENGTH(index_name.ptr()) > 0;
  return base_BaseDataStore().attr("with_vector")(
      self, py::arg("index_name") = named ? index_name : py::object(self.attr("index_name")),
      py::arg("client") = self.attr("client"), py::arg("em_invoker") = em_invoker,
      py::arg("vector_query_field") = vector_query_field, py::arg("query_field") = query_field,
      py::arg("retrieval_strategy") = retrieval_strategy, py::arg("distance_strategy") = distance_strategy);
}

py::object with_hybrid(py::object self, py::object config) {
  return base_BaseDataStore().attr("with_hybrid")(self, py::arg("config") = config);
}

py::object optional_kw(const py::kwargs& kwargs, const char* name) {
  return kwargs.contains(name) ? py::object(kwargs[name]) : py::object(py::none());
}

py::object init_vector(py::object self, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
  py::object index_name = required(kwargs, "index_name");
  py::object client = required(kwargs, "client");
  py::object em_invoker = required(kwargs, "em_invoker");
  py::object query_field = required(kwargs, "query_field");
  py::object vector_query_field = required(kwargs, "vector_query_field");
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

pyrt::Task close_store(py::object self) {
  const bool owns = pyrt::truth(py::getattr(self, "_owns_client", py::bool_(true)));
  py::object client = py::getattr(self, "client", py::none());
  if (owns && !client.is_none()) co_await pyrt::await_(client.attr("close")());
  co_return py::none();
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
  cls.base(base_BaseDataStore())
      .attr("engine", py::str("elasticsearch"), "ClassVar[str]")
      .annotate("client", "AsyncElasticsearch")
      .annotate("index_name", "str")
      .annotate("_owns_client", "bool")
      .annotate("_connection_params", "dict[str, Any] | None")
      .annotate("_core", "ElasticLikeCore")
      .method("__init__", &init, arg("index_name", "str"), arg("client", "AsyncElasticsearch | None") = none,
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
              "        connection parameter instead of an https URL.")
      .property("supported_capabilities", &supported_capabilities, "Full-text, vector and hybrid (a new list).",
                pyrt::result_type{"list[CapabilityType]"})
      .method("get_size", &get_size, arg("filters", "FilterClause | QueryFilter | None") = none,
              pyrt::result_type{"int"},
              "The number of documents of the index, or of those matching the filter.\n\n"
              "Raises:\n"
              "    RuntimeError: \"Failed to get size: ...\" for any failure (the cause chained).")
      .property("fulltext", &fulltext, "The registered full-text capability.",
                pyrt::result_type{"ElasticsearchFulltextCapability"})
      .method("with_fulltext", &with_fulltext, arg("index_name", "str | None") = none,
              arg("query_field", "str") = py::str("text"), pyrt::result_type{"Self"},
              "Register the full-text capability on ``index_name`` (the store's index when None or\n"
              "empty), chunk content under ``query_field``; replaces an earlier one.")
      .method("with_encryption", &with_encryption, arg("encryptor", "BaseEncryptor"),
              arg("fields", "set[str] | list[str]"), pyrt::result_type{"Self"},
              "Encrypt these fields (\"content\", \"metadata.<path>\") in every registered capability\n"
              "and in those registered later.")
      .method("_initialize_fulltext_capabilities", &init_fulltext, arg("kwargs", "Any"),
              pyrt::result_type{"ElasticsearchFulltextCapability"},
              "A new full-text capability from the keywords ``index_name``, ``client`` and\n"
              "``query_field`` (KeyError naming a missing one), with the store's encryption.")
      .classmethod("translate_query_filter", &translate_query_filter,
                   arg("query_filter", "FilterClause | QueryFilter | None"), arg("kwargs", "Any"),
                   pyrt::result_type{"dict[str, Any] | None"},
                   "The filter as Elasticsearch query DSL (a dictionary), or None when it constrains\n"
                   "nothing; further keywords are ignored.")
      .method("close", &close_store, pyrt::result_type{"None"}, "Close the client when the store made it.");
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
  cls.finish(store_class);
  pyrt::set_exports(m, {"ElasticsearchDataStore"});
}
