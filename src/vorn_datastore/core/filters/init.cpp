// vorn_datastore.core.filters: the filter and query-option model.
#include "pyrt/module.hpp"

// Gathers the names of the schema and builder modules on the package, so that callers import them
// from one place. It defines nothing itself: the ordering module is imported first, and then a
// table of source module and name pairs is exported. A new public operator builder needs an entry
// in this table as well as its definition in the builder module.
PYRT_MODULE("vorn_datastore.core.filters", "Metadata filter system for data stores and caches.") {
  constexpr const char* schema = "vorn_datastore.core.filters.schema";
  constexpr const char* builders = "vorn_datastore.core.filters.filter";
  // `order` is the ordering module itself (callers write order.asc); importing
  // it binds it on this package.
  pyrt::import("vorn_datastore.core.filters.order");
  // The entry for `order` names this package as its own source, so it depends on the import above
  // having run; the other entries point at the schema or builder module.
  pyrt::export_from(m, {
                           {schema, "ARRAY_FILTER_OPERATORS"},
                           {schema, "COMPARISON_FILTER_OPERATORS"},
                           {schema, "FilterCondition"},
                           {schema, "FilterOperator"},
                           {schema, "FilterClause"},
                           {schema, "OrderSpec"},
                           {schema, "QueryFeatureSupport"},
                           {schema, "QueryFilter"},
                           {schema, "QueryOptionFeature"},
                           {schema, "QueryOptions"},
                           {builders, "all_"},
                           {builders, "and_"},
                           {builders, "any_"},
                           {builders, "array_contains"},
                           {builders, "eq"},
                           {builders, "exists"},
                           {builders, "fuzzy"},
                           {builders, "gt"},
                           {builders, "gte"},
                           {builders, "in_"},
                           {builders, "lt"},
                           {builders, "lte"},
                           {builders, "ne"},
                           {builders, "nin"},
                           {builders, "not_"},
                           {builders, "or_"},
                           {"vorn_datastore.core.filters", "order"},
                           {builders, "text_contains"},
                       });
}
