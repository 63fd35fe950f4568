// vorn_datastore.data_store._elastic_core.constants: the response keys, the
// update field-path rule and the filter and option support both engines
// declare.
#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/constants.hpp"

namespace py = pybind11;

// Builds the values shared by both engines when the module loads and publishes them as Python
// attributes and, apart from the response keys, through C++ handles as well. Operators and options
// come from the filter schema module, which must be importable at that point.
PYRT_MODULE("vorn_datastore.data_store._elastic_core.constants",
            "Constants shared by the Elasticsearch-like data stores.") {
  pyrt::ClassBuilder keys(m, "ELASTIC_RESPONSE_KEYS", "Keys of the engines' response dictionaries.");
  for (auto [name, value] : {std::pair{"SUGGEST", "suggest"},
                             {"AGGREGATIONS", "aggregations"},
                             {"HITS", "hits"},
                             {"HIGHLIGHT", "highlight"},
                             {"OPTIONS", "options"},
                             {"BUCKETS", "buckets"},
                             {"TEXT", "text"},
                             {"SOURCE", "_source"},
                             {"ID", "_id"},
                             {"COUNT", "count"},
                             {"INDEX", "_index"}})
    keys.attr(name, py::str(value));
  keys.finish();

  namespace el = vorn::datastore::elastic;
  // Segments of letters, digits and underscores joined by single dots: "meta.lang_1" matches,
  // while "a..b", ".a" and "a-b" do not.
  py::object field_path = py::module_::import("re").attr("compile")(R"(^[a-zA-Z0-9_]+(\.[a-zA-Z0-9_]+)*$)");
  el::valid_field_path.set(field_path);
  pyrt::module_attr(m, "VALID_FIELD_PATH", field_path, "re.Pattern[str]");

  py::module_ schema = py::module_::import("vorn_datastore.core.filters.schema");
  py::object frozenset = py::module_::import("builtins").attr("frozenset");
  py::object operators = schema.attr("FilterOperator");
  py::object features = schema.attr("QueryOptionFeature");
  // Iterating the class puts all its members in the set, so an operator added to FilterOperator is
  // declared here without a change.
  m.attr("ELASTIC_FILTER_OPERATORS") = frozenset(operators);
  el::filter_operators.set(m.attr("ELASTIC_FILTER_OPERATORS"));
  // Chosen by name, unlike the operators: a new feature stays undeclared until it is listed, and a
  // name the schema lacks raises AttributeError on load.
  py::list fulltext;
  for (const char* f : {"LIMIT", "OFFSET", "ORDER_BY", "ORDER", "ORDER_DESC", "INCLUDE_FIELDS"})
    fulltext.append(features.attr(f));
  py::object fulltext_set = frozenset(fulltext);
  m.attr("ELASTIC_FULLTEXT_QUERY_OPTIONS") = fulltext_set;
  // union makes a new frozenset, so the plain full-text set stays without SEARCH_FIELDS.
  m.attr("ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS") =
      fulltext_set.attr("union")(frozenset(py::make_tuple(features.attr("SEARCH_FIELDS"))));
  m.attr("ELASTIC_VECTOR_QUERY_OPTIONS") = frozenset(py::make_tuple(features.attr("LIMIT"), features.attr("OFFSET")));
  el::fulltext_query_options.set(fulltext_set);
  el::fulltext_bm25_query_options.set(m.attr("ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS"));
  el::vector_query_options.set(m.attr("ELASTIC_VECTOR_QUERY_OPTIONS"));
  pyrt::set_exports(m, {"ELASTIC_RESPONSE_KEYS", "VALID_FIELD_PATH", "ELASTIC_FILTER_OPERATORS",
                        "ELASTIC_FULLTEXT_QUERY_OPTIONS", "ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS",
                        "ELASTIC_VECTOR_QUERY_OPTIONS"});
}
