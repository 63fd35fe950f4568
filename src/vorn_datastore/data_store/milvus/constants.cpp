// vorn_datastore.data_store.milvus.constants: the filter operators and query
// options each Milvus capability declares.
#include "pyrt/module.hpp"

namespace py = pybind11;

PYRT_MODULE("vorn_datastore.data_store.milvus.constants", "Shared constants for Milvus data store capabilities.") {
  py::module_ schema = py::module_::import("vorn_datastore.core.filters.schema");
  py::object frozenset = py::module_::import("builtins").attr("frozenset");
  py::object ops = schema.attr("FilterOperator");
  py::object features = schema.attr("QueryOptionFeature");
  // Looks each name up as an attribute of the enum, so a name the enum lacks raises AttributeError
  // while the module is being imported.
  auto set_of = [&](py::object source, std::initializer_list<const char*> names) {
    py::list items;
    for (const char* n : names) items.append(source.attr(n));
    return frozenset(items);
  };
  // Full-text and hybrid share this one frozenset; being immutable, it cannot be changed through
  // either name.
  py::object fulltext_ops = set_of(ops, {"EQ", "NE", "GT", "LT", "GTE", "LTE", "IN", "NIN", "ANY", "ARRAY_CONTAINS",
                                         "TEXT_CONTAINS"});
  py::object vector_options = set_of(features, {"LIMIT", "OFFSET"});
  m.attr("MILVUS_FULLTEXT_FILTER_OPERATORS") = fulltext_ops;
  // Same operators as the full-text set except ANY, so an operator added to one list has to be
  // considered for the other.
  m.attr("MILVUS_VECTOR_FILTER_OPERATORS") =
      set_of(ops, {"EQ", "NE", "GT", "LT", "GTE", "LTE", "IN", "NIN", "ARRAY_CONTAINS", "TEXT_CONTAINS"});
  m.attr("MILVUS_HYBRID_FILTER_OPERATORS") = fulltext_ops;
  // Full-text declares ordering besides limit and offset, while vector and hybrid declare just
  // those two.
  m.attr("MILVUS_FULLTEXT_QUERY_OPTIONS") = set_of(features, {"LIMIT", "OFFSET", "ORDER_BY", "ORDER", "ORDER_DESC"});
  m.attr("MILVUS_VECTOR_QUERY_OPTIONS") = vector_options;
  m.attr("MILVUS_HYBRID_QUERY_OPTIONS") = vector_options;
  pyrt::set_exports(m, {"MILVUS_FULLTEXT_FILTER_OPERATORS", "MILVUS_VECTOR_FILTER_OPERATORS",
                        "MILVUS_HYBRID_FILTER_OPERATORS", "MILVUS_FULLTEXT_QUERY_OPTIONS",
                        "MILVUS_VECTOR_QUERY_OPTIONS", "MILVUS_HYBRID_QUERY_OPTIONS"});
}
