// The filter records in native form, for query translators and the
// in-memory evaluator: convert once per call, then walk the native tree.
//
//   vorn::core::FilterTree tree = vorn::datastore::to_native_filter(filters);
#pragma once

#include <pybind11/pybind11.h>

#include "core/filters/filter_tree.hpp"
#include "pyrt/convert.hpp"

namespace vorn::datastore {

// A QueryFilter becomes the same tree; a lone FilterClause becomes an AND tree
// holding it (as FilterClause.to_query_filter does). Subclasses of either
// record are accepted. Raises TypeError for anything else (None included:
// callers handle "no filter" before converting) and ValueError for a value
// the native form cannot hold: an integer beyond 64 bits, unless `integers`
// is pyrt::Integers::Any (the in-memory evaluator compares them exactly; the
// engine translators keep the default and refuse them).
core::FilterTree to_native_filter(pybind11::handle query_filter_or_clause,
                                  pyrt::Integers integers = pyrt::Integers::Int64);

}  // namespace vorn::datastore
