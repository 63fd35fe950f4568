// The data store of an Elasticsearch-like engine, written once: one client
// (made by the client factory, or the caller's) and one index, the
// full-text, vector and hybrid registrations, counts, filter translation and
// close. Each engine's data_store module instantiates `add_store_methods` and
// `add_vector_and_hybrid` with its Store description.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "vorn_datastore/core/filters/schema.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/_support/kwargs.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/engine.hpp"
#include "vorn_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "vorn_datastore/data_store/_elastic_core/client_factory.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace vorn::datastore::elastic {

struct Store {
  const Engine& engine;
  const char* engine_name;        // the store's `engine` attribute and EngineType value
  const char* engine_type;        // the EngineType member
  const char* client_module;      // where the client class lives
  const char* client_class;       // its name
  pyrt::Exported& fulltext;       // the engine's full-text capability class
  pyrt::Exported& vector;         // its vector capability class
  pyrt::Exported& hybrid;         // its hybrid capability class
  const char* capabilities[3];    // CapabilityType members, in the engine's order
  bool keeps_url;                 // the store keeps `url` as `_url`
  // Adds to `out` the keywords of the vector capability that only this
  // engine has (from the registration's `kwargs` and the store), or nullptr.
  void (*vector_keywords)(py::object self, const py::kwargs& kwargs, py::dict& out);
};

namespace store_detail {

using handles::base_BaseDataStore;
using handles::base_CapabilityType;
inline pyrt::Exported& FilterClause = vorn::datastore::filters::filter_clause_class;
inline pyrt::Exported& ElasticLikeCore = vorn::datastore::elastic::elastic_like_core_class;
inline pyrt::Exported& EngineType = vorn::datastore::elastic::engine_type_enum;

// A keyword a hook needs: KeyError naming it when missing.
using vorn::datastore::kwargs::required;

// A keyword a hook may have: `fallback` when missing.
inline py::object keyword_or(const py::kwargs& kwargs, const char* name, py::object fallback) {
  return kwargs.contains(name) ? py::object(kwargs[name]) : fallback;
}

// The index a registration names, or the store's own when it names none (None or empty).
inline py::object index_or_own(py::object self, py::object index_name) {
  const bool named = PyUnicode_Check(index_name.ptr()) && PyUnicode_GET_LENGTH(index_name.ptr()) > 0;
  return named ? index_name : py::object(self.attr("index_name"));
}

// The registered capability of `type` (a CapabilityType member name).
inline py::object registered(py::object self, const char* type) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), base_CapabilityType().attr(type));
}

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
    self.attr("client") = pyrt::python_errors<&vorn::datastore::elastic::create_client>(
        sd::EngineType().attr(S.engine_type), client, url, cloud_id, api_key, username, password, request_timeout,
        connection_params);
    self.attr("index_name") = index_name;
    self.attr("_core") = sd::ElasticLikeCore()(py::arg("index_name") = index_name,
                                               py::arg("client") = self.attr("client"));
    pyrt::call_super(cls, self, pyrt::name<"__init__">());
  }

  static py::list supported_capabilities(py::object) {
    py::list out;
    for (const char* name : S.capabilities) out.append(store_detail::base_CapabilityType().attr(name));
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
      pyrt::Held<> query = filters.is_none() ? py::object(py::none())
                                           : pyrt::call_method(self, pyrt::name<"translate_query_filter">(), filters);
      pyrt::Held<> core = self.attr("_core");
      py::object get_index_count_with_filters = core.attr("get_index_count_with_filters")(query);
      co_return co_await pyrt::await_(std::move(get_index_count_with_filters));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      const std::string context = "index '" + pyrt::shown(self.attr("index_name")) + "'";
      pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), e.value(), py::str(context));
      throw;  // the handler always raises
    }
  }

  static py::object fulltext(py::object self) { return store_detail::registered(self, "FULLTEXT"); }
  static py::object vector(py::object self) { return store_detail::registered(self, "VECTOR"); }
  static py::object hybrid(py::object self) { return store_detail::registered(self, "HYBRID"); }

  static py::object with_fulltext(py::object self, py::object index_name, py::object query_field) {
    return store_detail::base_BaseDataStore().attr("with_fulltext")(
        self, py::arg("index_name") = store_detail::index_or_own(self, index_name),
        py::arg("client") = self.attr("client"), py::arg("query_field") = query_field);
  }

  // with_vector on the store's client; `extra` holds the keywords of the
  // engine's own registration parameters (passed on to
  // _initialize_vector_capabilities).
  static py::object register_vector(py::object self, py::object em_invoker, py::object index_name,
                                    py::object query_field, py::object vector_query_field,
                                    py::object retrieval_strategy, py::object distance_strategy, py::dict extra) {
    return store_detail::base_BaseDataStore().attr("with_vector")(
        self, py::arg("index_name") = store_detail::index_or_own(self, index_name),
        py::arg("client") = self.attr("client"), py::arg("em_invoker") = em_invoker,
        py::arg("vector_query_field") = vector_query_field, py::arg("query_field") = query_field,
        py::arg("retrieval_strategy") = retrieval_strategy, py::arg("distance_strategy") = distance_strategy,
        **extra);
  }

  static py::object with_vector(py::object self, py::object em_invoker, py::object index_name, py::object query_field,
                                py::object vector_query_field, py::object retrieval_strategy,
                                py::object distance_strategy) {
    return register_vector(self, em_invoker, index_name, query_field, vector_query_field, retrieval_strategy,
                           distance_strategy, py::dict());
  }

  static py::object with_hybrid(py::object self, py::object config) {
    return store_detail::base_BaseDataStore().attr("with_hybrid")(self, py::arg("config") = config);
  }

  static py::object with_encryption(py::object self, py::object encryptor, py::object fields) {
    return store_detail::base_BaseDataStore().attr("with_encryption")(self, py::arg("encryptor") = encryptor,
                                                                     py::arg("fields") = fields);
  }

  static py::object init_fulltext(py::object self, py::kwargs kwargs) {
    py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
    return S.fulltext()(py::arg("index_name") = store_detail::required(kwargs, "index_name"),
                        py::arg("client") = store_detail::required(kwargs, "client"),
                        py::arg("query_field") = store_detail::required(kwargs, "query_field"),
                        py::arg("encryption") = encryption);
  }

  static py::object init_vector(py::object self, py::kwargs kwargs) {
    py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
    py::dict args;
    for (const char* name : {"index_name", "client", "em_invoker", "query_field", "vector_query_field"})
      args[name] = store_detail::required(kwargs, name);
    for (const char* name : {"retrieval_strategy", "distance_strategy"})
      args[name] = store_detail::keyword_or(kwargs, name, py::none());
    if (S.vector_keywords) S.vector_keywords(self, kwargs, args);
    args["encryption"] = encryption;
    return S.vector()(**args);
  }

  static py::object init_hybrid(py::object self, py::object config, py::kwargs kwargs) {
    py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
    return S.hybrid()(py::arg("index_name") = self.attr("index_name"), py::arg("client") = self.attr("client"),
                      py::arg("config") = config, py::arg("encryption") = encryption);
  }

  static pyrt::Task close_client(py::object self) {
    const bool owns = pyrt::truth(py::getattr(self, "_owns_client", py::bool_(true)));
    pyrt::Held<> client = py::getattr(self, "client", py::none());
    if (owns && !client.is_none()) {
      py::object close = client.attr("close")();
      co_await pyrt::await_(std::move(close));
    }
    co_return py::none();
  }
};

// The store's constructor (StoreMethods<S>::init) on `cls`: `client_type`
// declares the `client` parameter, `doc` says how the engine's client is made.
template <const Store& S>
pyrt::ClassBuilder& add_store_init(pyrt::ClassBuilder& cls, const char* client_type, const char* doc) {
  using pyrt::arg;
  const py::object none = py::none();
  py::object default_timeout = py::module_::import("vorn_datastore.constants").attr("DEFAULT_REQUEST_TIMEOUT");
  return cls.method("__init__", &StoreMethods<S>::init, arg("index_name", "str"), arg("client", client_type) = none,
                    arg("url", "str | None") = none, arg("cloud_id", "str | None") = none,
                    arg("api_key", "str | None") = none, arg("username", "str | None") = none,
                    arg("password", "str | None") = none, arg("request_timeout", "int") = default_timeout,
                    arg("connection_params", "dict[str, Any] | None") = none, pyrt::result_type{"None"}, doc);
}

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
      .override(vorn::datastore::hooks::store::get_size, &M::get_size,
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

// The vector and hybrid registration, common to both engines, on `cls`.
// `Types` names the engine's classes and says what its registration adds;
// `with_vector` is StoreMethods<S>::with_vector, or the engine's own with
// `extra_args` (the declarations of its further parameters) when it takes
// more (it calls StoreMethods<S>::register_vector).
struct VectorRegistration {
  const char* vector_type;          // the vector capability class
  const char* hybrid_type;          // the hybrid capability class
  const char* retrieval_strategy;   // the declared type of `retrieval_strategy`
  const char* with_vector_doc;
  const char* init_vector_doc;
};

template <const Store& S, class F, class... ExtraArgs>
pyrt::ClassBuilder& add_vector_and_hybrid(pyrt::ClassBuilder& cls, const VectorRegistration& r, F&& with_vector,
                                          ExtraArgs&&... extra_args) {
  using M = StoreMethods<S>;
  using pyrt::arg;
  const py::object none = py::none();
  return cls.property("vector", &M::vector, "The registered vector capability.", pyrt::result_type{r.vector_type})
      .property("hybrid", &M::hybrid, "The registered hybrid capability.", pyrt::result_type{r.hybrid_type})
      .method("with_vector", std::forward<F>(with_vector), arg("em_invoker", "BaseEMInvoker"),
              arg("index_name", "str | None") = none, arg("query_field", "str") = py::str("text"),
              arg("vector_query_field", "str") = py::str("vector"),
              arg("retrieval_strategy", r.retrieval_strategy) = none, arg("distance_strategy", "str | None") = none,
              std::forward<ExtraArgs>(extra_args)..., pyrt::result_type{"Self"}, r.with_vector_doc)
      .method("with_hybrid", &M::with_hybrid, arg("config", "list[SearchConfig]"), pyrt::result_type{"Self"},
              "Register the hybrid capability on the store's index with these search\n"
              "configurations; replaces an earlier one.")
      .method("_initialize_vector_capabilities", &M::init_vector, arg("kwargs", "Any"),
              pyrt::result_type{r.vector_type}, r.init_vector_doc)
      .method("_initialize_hybrid_capabilities", &M::init_hybrid, arg("config", "list[SearchConfig]"),
              arg("kwargs", "Any"), pyrt::result_type{r.hybrid_type},
              "A new hybrid capability on the store's index and client, with the store's encryption.");
}

}  // namespace vorn::datastore::elastic
