// The query helper functions of an engine's module, defined once for both
// engines: each translating function makes a new translator of the engine
// for the call.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/functions.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/engine.hpp"

namespace vorn::datastore::elastic {

// Stateless adapters between Python arguments and the shared engine functions. The engine is a
// reference template parameter, so each engine gets its own set of plain static functions whose
// addresses can be registered directly, with no engine argument visible to Python.
template <const Engine& E>
struct QueryHelpers {
  static py::object translate_filter(py::object filters) { return translate_with(new_translator(E), filters); }
  static py::object apply_filters_and_options(py::object search, py::object filters, py::object options) {
    return new_translator(E).attr("apply_filters_and_options")(search, filters, options);
  }
  static py::object create_search_with_filters(py::object client, py::object index_name, py::object filters,
                                               py::object exclude_fields) {
    return create_search(E, new_translator(E), client, index_name, filters, exclude_fields);
  }
  static py::object apply_filter_query_to_search(py::object search, py::object main_query, py::object filters) {
    return apply_filter_query(new_translator(E), search, main_query, filters);
  }
  // The trailing underscore matters: a member named delete_by_query would hide the namespace
  // function of that name inside the struct, and the call below would find the member instead. The
  // parameters are taken by value because this is a coroutine: its frame must own the references
  // across suspension, when the caller's arguments may be gone.
  static pyrt::Task delete_by_query_(py::object client, py::object index_name, py::object filters,
                                     py::kwargs kwargs) {
    co_return co_await delete_by_query(E, new_translator(E), client, index_name, filters, py::dict(kwargs));
  }
  static pyrt::Task delete_by_id_(py::object client, py::object index_name, py::object ids, py::kwargs kwargs) {
    // No translator is made here, since ids need no filter translation. Passing kwargs as py::dict
    // shares the same Python dictionary rather than copying its entries.
    co_return co_await delete_by_id(E, client, index_name, ids, py::dict(kwargs));
  }
};

// `search_type` and `query_type` annotate the library's search and query
// objects; `all_six` adds translate_filter and apply_filters_and_options.
template <const Engine& E>
void define_query_helpers(py::module_& m, const char* client_type, const char* search_type, const char* query_type,
                          bool all_six) {
  using H = QueryHelpers<E>;
  using pyrt::arg;
  // Serves as the default value that makes a parameter optional; parameters declared without it
  // must be given by the caller.
  const py::object none = py::none();
  // When false, just the four functions registered after this block are defined on the module.
  if (all_six) {
    // The return annotation is built at run time, so a query_type of "Query" gives "Query | None".
    // The joined string is a temporary, and its character pointer is valid just until this
    // statement ends.
    pyrt::def(m, "translate_filter", &H::translate_filter, arg("filters", "QueryFilter | None"),
              pyrt::result_type{(std::string(query_type) + " | None").c_str()}, "The engine query of the filter, or None when it constrains nothing.");
    pyrt::def(m, "apply_filters_and_options", &H::apply_filters_and_options, arg("search", search_type),
              arg("filters", "QueryFilter | None") = none, arg("options", "QueryOptions | None") = none,
              pyrt::result_type{search_type},
              "The search with the translated filter as (part of) its query, then the options'\n"
              "window, source fields and order.");
  }
  pyrt::def(m, "create_search_with_filters", &H::create_search_with_filters, arg("client", client_type),
            arg("index_name", "str"), arg("filters", "QueryFilter | None") = none,
            arg("exclude_fields", "list[str] | None") = none, pyrt::result_type{search_type},
            "A search on the index, with the translated filter as its query and the source\n"
            "fields ``exclude_fields`` left out.");
  // Unlike the filters, main_query has no default, so a caller with nothing but a filter uses
  // create_search_with_filters instead.
  pyrt::def(m, "apply_filter_query_to_search", &H::apply_filter_query_to_search, arg("search", search_type),
            arg("main_query", query_type), arg("filters", "QueryFilter | None") = none,
            pyrt::result_type{search_type},
            "The search with ``main_query`` as its query and the translated filter beside it as\n"
            "a non-scoring filter.");
  pyrt::def(m, "delete_by_query", &H::delete_by_query_, arg("client", client_type), arg("index_name", "str"),
            arg("filters", "QueryFilter | None") = none, arg("kwargs", "Any"), pyrt::result_type{"Any"},
            "Delete the documents matching the filter by one delete by query (refresh true\n"
            "unless given) and return the engine's answer; nothing is sent and None returned\n"
            "when the filter constrains nothing.");
  // Here ids is required, whereas delete_by_query lets its filters default to None.
  pyrt::def(m, "delete_by_id", &H::delete_by_id_, arg("client", client_type), arg("index_name", "str"),
            arg("ids", "str | list[str]"), arg("kwargs", "Any"), pyrt::result_type{"None"},
            "Delete the documents with these ids by one delete by query; keywords become\n"
            "request parameters (no refresh of its own).");
}

}  // namespace vorn::datastore::elastic
