// What other modules call of vorn_datastore.data_store.sql.query in C++ (the
// module's functions of the same names; None for a translator left out).
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::sql_query {

namespace py = pybind11;

pyrt::Task execute_delete(py::object session, py::object table, py::object rows);
pyrt::Task execute_update_with_filters(py::object session, py::object table, py::object update_values,
                                       py::object filters, py::object translator);
pyrt::Task execute_delete_with_filters(py::object session, py::object table, py::object filters,
                                       py::object translator);
pyrt::Task execute_raw_query(py::object session, py::object query, py::object params, py::object max_rows);

}  // namespace vorn::datastore::sql_query
