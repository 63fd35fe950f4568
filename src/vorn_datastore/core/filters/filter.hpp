// The filter builders of vorn_datastore.core.filters.filter, for C++ code of
// any module: eq(key, value) is clause(key, value, "EQ"), and_(a, b) is
// combine({a, b}, "AND").
#pragma once

#include <initializer_list>

#include <pybind11/pybind11.h>

namespace vorn::datastore::filters {

namespace py = pybind11;

// FilterClause(key=key, value=value, operator=FilterOperator.<op>), `op` a member name.
py::object clause(py::handle key, py::handle value, const char* op);
// QueryFilter(filters=<those of `filters` that are not None>, condition=FilterCondition.<condition>).
py::object combine(std::initializer_list<py::handle> filters, const char* condition);

}  // namespace vorn::datastore::filters
