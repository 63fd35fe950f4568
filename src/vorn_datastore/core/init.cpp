// vorn_datastore.core: the core package's export list.
#include "pyrt/module.hpp"

// Runs as the module's body and defines nothing itself. It gives export_from one table of pairs, a
// source module and the name to take from it, so adding or dropping a public name means editing a
// row, and a wrong module path or name there breaks that export.
PYRT_MODULE("vorn_datastore.core", "Core abstractions and utilities for VORN Datastore.") {
  // The filter types are taken from the filters package itself, the functions that build filters
  // from its filter submodule.
  constexpr const char* filters = "vorn_datastore.core.filters";
  // Builder names such as and_, or_, not_ and in_ end in an underscore because the bare words are
  // Python keywords.
  constexpr const char* builders = "vorn_datastore.core.filters.filter";
  // The export list, in order.
  pyrt::export_from(m, {
                           {filters, "FilterCondition"},
                           {filters, "FilterOperator"},
                           {filters, "FilterClause"},
                           {filters, "QueryFilter"},
                           {filters, "QueryOptions"},
                           {"vorn_datastore.core.capabilities.fulltext_capability", "BaseFulltextCapability"},
                           {"vorn_datastore.core.capabilities.graph_capability", "BaseGraphCapability"},
                           {"vorn_datastore.core.capabilities.vector_capability", "BaseVectorCapability"},
                           {builders, "all_"},
                           {builders, "and_"},
                           {builders, "any_"},
                           {builders, "array_contains"},
                           {builders, "eq"},
                           {builders, "gt"},
                           {builders, "gte"},
                           {builders, "in_"},
                           {builders, "lt"},
                           {builders, "lte"},
                           {builders, "ne"},
                           {builders, "nin"},
                           {builders, "not_"},
                           {builders, "or_"},
                           {builders, "text_contains"},
                       });
}
