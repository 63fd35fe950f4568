// What other modules call of vorn_datastore.data_store.postgresql.utils in
// C++ (the module's functions of the same names).
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace vorn::datastore::postgresql {

namespace py = pybind11;

// The pgvector text of a vector ("[" + the numbers + "]").
std::string vector_to_pg_text(py::object vector);
// ValueError "Invalid <kind>: ..." for a name that is not a plain SQL identifier.
void validate_sql_identifier(py::object name, py::object kind);

}  // namespace vorn::datastore::postgresql
