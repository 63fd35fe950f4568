// The data store of an Elasticsearch-like engine, written once: one client
// (made by the client factory, or the caller's) and one index, the
// full-text registration, counts, filter translation and close. Each
// engine's data_store module instantiates `define_store` with its Store
// description.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/kwargs.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/engine.hpp"

namespace vorn::datastore::elastic {

struct Store {
  const Engine& engine;
  const char* engine_name;        // the store's `engine` attribute and EngineType value
  const char* engine_type;        // the EngineType member
  const char* client_module;      // where the client class lives
  const char* client_class;       // its name
  pyrt::Lazy& fulltext;           // the engine's full-text capability class
  const char* capabilities[3];    // CapabilityType members, in the engine's order
  bool keeps_url;                 // the store keeps `url` as `_url`
};

namespace store_detail {

inline pyrt::Lazy BaseDataStore{"vorn_datastore.data_store.base", "BaseDataStore"};
inline pyrt::Lazy CapabilityType{"vorn_datastore.data_store.base", "CapabilityType"};
inline pyrt::Lazy FilterClause{"vorn_datastore.core.filters.schema", "FilterClause"};
inline pyrt::Lazy ElasticLikeCore{"vorn_datastore.data_store._elastic_core.elastic_like_core", "ElasticLikeCore"};
inline pyrt::Lazy create_client{"vorn_datastore.data_store._elastic_core.client_factory", "create_client"};
inline pyrt::Lazy EngineType{"vorn_datastore.data_store._elastic_core.client_factory", "EngineType"};

// A keyword a hook needs: KeyError naming it when missing.
using vorn::datastore::kwargs::required;

}  // namespace store_detail

template <const Store& S>
struct StoreMethods {
  static inline pyrt::ClassRef cls;

  static void init(py::object self, py::object index_name, py::object client, py::object url, py::object cloud_id,
                   py::object api_key, py::object username, py::object password, py::object request_timeout,
                   py::object connection_params) {
    namespace sd = store_detail;
    // the client library first: without it construction fails with the import error
    py::module_::import(S.client_module).attr(S.client_class);
    self.attr("_owns_client") = py::bool_(client.is_none());
    if (S.keeps_url) self.attr("_url") = url;
    self.attr("_connection_params") = connection_params;
    self.attr("client") = sd::create_client()(
        py::arg("engine") = sd::EngineType().attr(S.engine_type), py::arg("client") = client, py::arg("url") = url,
        py::arg("cloud_id") = cloud_id, py::arg("api_key") = api_key, py::arg("username") = username,
        py::arg("password") = password, py::arg("request_timeout") = request_timeout,
        py::arg("connection_params") = connection_params);
    self.attr("index_name") = index_name;
    self.attr("_core") = sd::ElasticLikeCore()(py::arg("index_name") = index_name,
                                               py::arg("client") = self.attr("client"));
    pyrt::call_super(cls, self, pyrt::name<"__init__">());
  }

  static py::list supported_capabilities(py::object) {
    py::list out;
    for (const char* name : S.capabilities) out.append(store_detail::CapabilityType().attr(name));
    return out;
  }

  static py::object translate_query_filter(py::object, py::object query_filter, py::kwargs) {
    if (query_filter.is_none()) return py::none();
    if (pyrt::isinstance(query_filter, store_detail::FilterClause())) query_filter = query_filter.attr("to_query_filter")();
    if (!pyrt::truth(query_filter.attr("filters"))) return py::none();
    py::object query = new_translator(S.engine).attr("translate")(query_filter);
    return query.is_none() ? query : query.attr("to_dict")();
  }

  static pyrt::Task get_size(py::object self, py::object filters) {
    try {
      if (!filters.is_none() && pyrt::isinstance(filters, store_detail::FilterClause()))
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

  static py::object fulltext(py::object self) {
    return pyrt::call_method(self, pyrt::name<"_get_capability_property">(),
                             store_detail::CapabilityType().attr("FULLTEXT"));
  }

  static py::object with_fulltext(py::object self, py::object index_name, py::object query_field) {
    const bool named = PyUnicode_Check(index_name.ptr()) && PyUnicode_GET_LENGTH(index_name.ptr()) > 0;
    return store_detail::BaseDataStore().attr("with_fulltext")(
        self, py::arg("index_name") = named ? index_name : self.attr("index_name"),
        py::arg("client") = self.attr("client"), py::arg("query_field") = query_field);
  }

  static py::object with_encryption(py::object self, py::object encryptor, py::object fields) {
    return store_detail::BaseDataStore().attr("with_encryption")(self, py::arg("encryptor") = encryptor,
                                                                py::arg("fields") = fields);
  }

  static py::object init_fulltext(py::object self, py::kwargs kwargs) {
    py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
    return S.fulltext()(py::arg("index_name") = store_detail::required(kwargs, "index_name"),
                        py::arg("client") = store_detail::required(kwargs, "client"),
                        py::arg("query_field") = store_detail::required(kwargs, "query_field"),
                        py::arg("encryption") = encryption);
  }

  static pyrt::Task close_client(py::object self) {
    const bool owns = pyrt::truth(py::getattr(self, "_owns_client", py::bool_(true)));
    py::object client = py::getattr(self, "client", py::none());
    if (owns && !client.is_none()) co_await pyrt::await_(client.attr("close")());
    co_return py::none();
  }
};

// The store's own methods, common to both engines, on `cls` (whose base is
// BaseDataStore); `client_type` and `fulltext_type` are the annotations of
// the engine's client and full-text capability. The engine's module adds the
// class docstring, its constructor, and what only it has.
template <const Store& S>
pyrt::ClassBuilder& add_store_methods(pyrt::ClassBuilder& cls, const char* fulltext_type) {
  using M = StoreMethods<S>;
  using pyrt::arg;
  const py::object none = py::none();
  return cls.attr("engine", py::str(S.engine_name), "ClassVar[str]")
      .annotate("index_name", "str")
      .annotate("_owns_client", "bool")
      .annotate("_connection_params", "dict[str, Any] | None")
      .annotate("_core", "ElasticLikeCore")
      .property("supported_capabilities", &M::supported_capabilities,
                "The capabilities the store can register (a new list on each read).",
                pyrt::result_type{"list[CapabilityType]"})
      .method("get_size", &M::get_size, arg("filters", "FilterClause | QueryFilter | None") = none,
              pyrt::result_type{"int"},
              "The number of documents of the store's index, or of those matching the filter.\n\n"
              "Raises:\n"
              "    RuntimeError: \"Failed to get size: ...\" for any failure (the cause chained).")
      .property("fulltext", &M::fulltext, "The registered full-text capability.", pyrt::result_type{fulltext_type})
      .method("with_fulltext", &M::with_fulltext, arg("index_name", "str | None") = none,
              arg("query_field", "str") = py::str("text"), pyrt::result_type{"Self"},
              "Register the full-text capability on ``index_name`` (the store's index when None or\n"
              "empty), chunk content under ``query_field``; replaces an earlier one.")
      .method("with_encryption", &M::with_encryption, arg("encryptor", "BaseEncryptor"),
              arg("fields", "set[str] | list[str]"), pyrt::result_type{"Self"},
              "Encrypt these fields (\"content\", \"metadata.<path>\") in every registered capability\n"
              "and in those registered later.")
      .method("_initialize_fulltext_capabilities", &M::init_fulltext, arg("kwargs", "Any"),
              pyrt::result_type{fulltext_type},
              "A new full-text capability from the keywords ``index_name``, ``client`` and\n"
              "``query_field`` (KeyError naming a missing one), with the store's encryption.")
      .classmethod("translate_query_filter", &M::translate_query_filter,
                   arg("query_filter", "FilterClause | QueryFilter | None"), arg("kwargs", "Any"),
                   pyrt::result_type{"dict[str, Any] | None"},
                   "The filter as the engine's query DSL (a dictionary), or None when it constrains\n"
                   "nothing; further keywords are ignored.")
      .method("close", &M::close_client, pyrt::result_type{"None"}, "Close the client when the store made it.");
}

}  // namespace vorn::datastore::elastic
