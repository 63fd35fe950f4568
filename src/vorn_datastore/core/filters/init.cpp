// vorn_datastore.core.filters: the filter and query-option model.
#include "pyrt/module.hpp"

namespace {
constexpr const char* kSchema = "vorn_datastore.core.filters.schema";
constexpr const char* kFilter = "vorn_datastore.core.filters.filter";
}  // namespace

PYRT_MODULE("vorn_datastore.core.filters", "Metadata filter system for data stores and caches.") {
  for (const char* name : {"ARRAY_FILTER_OPERATORS", "COMPARISON_FILTER_OPERATORS", "FilterCondition",
                           "FilterOperator", "FilterClause", "OrderSpec", "QueryFeatureSupport", "QueryFilter",
                           "QueryOptionFeature", "QueryOptions"})
    pyrt::reexport(m, kSchema, name);
  for (const char* name : {"all_", "and_", "any_", "array_contains", "eq", "exists", "fuzzy", "gt", "gte", "in_", "lt",
                           "lte", "ne", "nin", "not_", "or_", "text_contains"})
    pyrt::reexport(m, kFilter, name);
  pyrt::import("vorn_datastore.core.filters.order");  // binds the submodule `order` on the package
  pyrt::set_exports(m, {"ARRAY_FILTER_OPERATORS", "COMPARISON_FILTER_OPERATORS", "FilterCondition", "FilterOperator",
                        "FilterClause", "OrderSpec", "QueryFeatureSupport", "QueryFilter", "QueryOptionFeature",
                        "QueryOptions", "all_", "and_", "any_", "array_contains", "eq", "exists", "fuzzy", "gt", "gte",
                        "in_", "lt", "lte", "ne", "nin", "not_", "or_", "order", "text_contains"});
}
