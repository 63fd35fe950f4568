// The classes of vorn_datastore.core.filters.schema, for C++ code of any
// module (filled when the module runs; see pyrt/exported.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"

namespace vorn::datastore::filters {

inline constexpr const char* kSchemaModule = "vorn_datastore.core.filters.schema";

inline pyrt::Exported filter_operator_enum{kSchemaModule};          // FilterOperator
inline pyrt::Exported filter_condition_enum{kSchemaModule};         // FilterCondition
inline pyrt::Exported filter_clause_class{kSchemaModule};           // FilterClause
inline pyrt::Exported query_filter_class{kSchemaModule};            // QueryFilter
inline pyrt::Exported order_spec_class{kSchemaModule};              // OrderSpec
inline pyrt::Exported query_options_class{kSchemaModule};           // QueryOptions
inline pyrt::Exported query_option_feature_enum{kSchemaModule};     // QueryOptionFeature
inline pyrt::Exported query_feature_support_class{kSchemaModule};   // QueryFeatureSupport

// features.validate_query_inputs(filters, options, operation): for a
// QueryFeatureSupport itself its own checks, run directly; for a subclass
// through its methods.
void validate_query_inputs(pybind11::handle features, pybind11::handle filters, pybind11::handle options,
                           pybind11::handle operation);

}  // namespace vorn::datastore::filters
