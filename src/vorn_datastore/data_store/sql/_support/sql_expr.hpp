// What the SQL and PostgreSQL translators share: handles to SQLAlchemy,
// comparisons that build SQL expressions (a == b in Python), the messages
// naming a table's columns, and the filter model's names.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/imports.hpp"

namespace vorn::datastore::sql {

namespace py = pybind11;

// `a <op> b` as Python evaluates it: on SQLAlchemy columns, an expression.
py::object compare(py::handle a, py::handle b, int op);

// The table's column named `name`, or None.
py::object column_of(py::handle table, py::handle name);

// "Column 'x' does not exist in table 'chunks'"
[[noreturn]] void raise_missing_column(py::handle column_name, py::handle table);

// The condition of one operator on `left` with `value` (EQ to NIN and
// EXISTS); None for an operator without one. TEXT_CONTAINS and FUZZY are the
// caller's.
py::object comparison(py::handle op, py::handle left, py::handle value);

// isinstance(obj, cls); errors of the check propagate.
bool is_instance(py::handle obj, py::handle cls);

// The operator's value ("==", "text_contains", ...).
std::string operator_value(py::handle op);

// TEXT_CONTAINS's text of a value: str(value).
py::object text_form(py::handle value);

// The list with numbers and booleans as their JSON text (1 -> "1", True ->
// "true"), other items as they are: list operands compared with JSON text.
py::list json_texts(py::handle values);

}  // namespace vorn::datastore::sql

namespace vorn::datastore::sql {

// The chunk table under `name`: the model's own table for "chunks", else a
// copy of it under that name (made once per name, in its own metadata).
py::object chunk_table_for(py::handle name);

// The new value of the metadata column when an update names "metadata": the
// stored mapping with the given top-level keys set (a NULL column counts as
// {}), in one expression of the dialect. A value that is not a mapping, or a
// dialect without a JSON merge, replaces the stored value whole.
py::object merged_metadata(py::handle column, py::handle mapping, const std::string& dialect);
}  // namespace vorn::datastore::sql

namespace vorn::datastore::sql {

// Reflects `table_name` into `metadata` over a synchronous connection (the
// body a run_sync or a synchronous engine runs). On MariaDB, whose JSON type
// is LONGTEXT with a json_valid check, the columns under such a check are
// given SQLAlchemy's JSON type, so that paths inside them can be read.
void reflect_table(py::object connection, py::object metadata, py::object table_name);

// The native function of reflect_table, made once (for functools.partial).
py::object reflect_table_function();

}  // namespace vorn::datastore::sql

namespace vorn::datastore::sql {

// Refuses (ValueError, as the translator does) a NOT group of more than one
// entry anywhere in a filter, before any database work.
void check_not_groups(py::handle filters);

}  // namespace vorn::datastore::sql
