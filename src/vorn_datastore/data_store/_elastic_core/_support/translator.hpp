// The engine query translator, defined once for both engines: the shared
// ElasticLikeQueryTranslator with the seven builders (and the ids query) made
// through the engine's query factory. Each engine's query_translator module
// instantiates `define_query_translator` with its Engine.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/engine.hpp"
#include "vorn_datastore/data_store/_elastic_core/query_translator.hpp"

namespace vorn::datastore::elastic {

namespace translator_detail {

inline pyrt::Exported& ElasticLikeQueryTranslator = vorn::datastore::elastic::query_translator_class;

template <const Engine& E>
struct Builders {
  static void init(py::object self, py::object query_field) {
    check_package(E);
    ElasticLikeQueryTranslator().attr("__init__")(self, py::arg("query_field") = query_field);
  }
  static py::object term(py::object, py::object field, py::object value) { return term_query(E, field, value); }
  static py::object terms(py::object, py::object field, py::object values) { return terms_query(E, field, values); }
  static py::object range(py::object, py::object field, py::object gt, py::object gte, py::object lt,
                          py::object lte) {
    return range_query(E, field, gt, gte, lt, lte);
  }
  static py::object match(py::object, py::object field, py::object value, py::object op) {
    return match_query(E, field, value, op);
  }
  static py::object fuzzy(py::object, py::object field, py::object value) { return fuzzy_query(E, field, value); }
  static py::object exists(py::object, py::object field) { return exists_query(E, field); }
  static py::object ids(py::object, py::object values) { return ids_query(E, values); }
  static py::object boolean(py::object, py::object must, py::object should, py::object must_not, py::object filter,
                            py::object minimum_should_match) {
    return bool_query(E, must, should, must_not, filter, minimum_should_match);
  }
};

}  // namespace translator_detail

// Fills the engine's query_translator module `m`: the shared search
// protocol under the engine's name `search_alias`, and the class `name`
// (its only export); `query_class` is the annotation of the query objects it
// makes (the library's query base class).
template <const Engine& E>
void define_query_translator(py::module_& m, const char* search_alias, const char* name, const char* doc,
                             const char* query_class) {
  using B = translator_detail::Builders<E>;
  using pyrt::arg;
  py::module_ shared = pyrt::import("vorn_datastore.data_store._elastic_core.query_translator");
  // the search protocol the translator relies on, under this engine's name
  pyrt::module_attr(m, search_alias, shared.attr("ElasticLikeSearch"), "type[ElasticLikeSearch]");
  const py::object none = py::none();
  const pyrt::result_type made{query_class};
  pyrt::ClassBuilder cls(m, name, doc);
  // the generic base with its query and search types, which the engine's own
  // stubs leave open
  py::object any = pyrt::import("typing").attr("Any");
  py::object generic_base = translator_detail::ElasticLikeQueryTranslator()[py::make_tuple(any, any)];
  cls.base(generic_base)
      .method("__init__", &B::init, py::kw_only(), arg("query_field", "str") = py::str("text"),
              pyrt::result_type{"None"},
              "Check that the client library is installed (ImportError naming the installation\n"
              "extra otherwise). ``query_field`` is the document field that holds a chunk's\n"
              "content: filters on \"content\" address it.")
      .method("_create_term_query", &B::term, arg("field", "str"), arg("value", "Any"), made,
              "{\"term\": {field: value}}.")
      .method("_create_terms_query", &B::terms, arg("field", "str"), arg("values", "list[Any]"), made,
              "{\"terms\": {field: values}}.")
      .method("_create_range_query", &B::range, arg("field", "str"), arg("gt", "Any") = none,
              arg("gte", "Any") = none, arg("lt", "Any") = none, arg("lte", "Any") = none, made,
              "{\"range\": {field: {...}}} with the bounds that are given, in the order gt, gte, lt, lte.")
      .method("_create_match_query", &B::match, arg("field", "str"), arg("value", "str"),
              arg("operator", "str") = py::str("and"), made,
              "{\"match\": {field: {\"query\": value, \"operator\": operator}}}.")
      .method("_create_fuzzy_query", &B::fuzzy, arg("field", "str"), arg("value", "str"), made,
              "{\"match\": {field: {\"query\": value, \"fuzziness\": \"AUTO\"}}}.")
      .method("_create_exists_query", &B::exists, arg("field", "str"), made, "{\"exists\": {\"field\": field}}.")
      .method("_create_ids_query", &B::ids, arg("values", "list[Any]"), made,
              "{\"ids\": {\"values\": values}} (filters on the chunk id).")
      .method("_create_bool_query", &B::boolean, arg("must", "list[Any] | None") = none,
              arg("should", "list[Any] | None") = none, arg("must_not", "list[Any] | None") = none,
              arg("filter", "list[Any] | None") = none, arg("minimum_should_match", "int | None") = none, made,
              "A bool query of the clause lists that are given and not empty, and\n"
              "minimum_should_match when it is not None ({\"bool\": {}} matches everything).");
  cls.finish(E.translator);
  pyrt::set_exports(m, {name});
}

}  // namespace vorn::datastore::elastic
