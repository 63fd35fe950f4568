// vorn_datastore.core: the core package's export list.
#include "pyrt/module.hpp"

namespace {
constexpr const char* kFilters = "vorn_datastore.core.filters";
constexpr const char* kBuilders = "vorn_datastore.core.filters.filter";
}  // namespace

PYRT_MODULE("vorn_datastore.core", "Core abstractions and utilities for VORN Datastore.") {
  for (const char* name : {"FilterClause", "FilterCondition", "FilterOperator", "QueryFilter", "QueryOptions"})
    pyrt::reexport(m, kFilters, name);
  for (const char* name : {"all_", "and_", "any_", "array_contains", "eq", "gt", "gte", "in_", "lt", "lte", "ne", "nin",
                           "not_", "or_", "text_contains"})
    pyrt::reexport(m, kBuilders, name);
  pyrt::set_exports(m, {"FilterCondition", "FilterOperator", "FilterClause", "QueryFilter", "QueryOptions", "all_",
                        "and_", "any_", "array_contains", "eq", "gt", "gte", "in_", "lt", "lte", "ne", "nin", "not_",
                        "or_", "text_contains"});
}
