// Rows of the chunk table as chunks: what retrieval of the SQL capabilities
// returns.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::sql {

namespace py = pybind11;

// The chunk of one row: "id" and "content" (the empty text when the row lacks
// them) and "metadata" (NULL or text that is not JSON give {}; JSON text is
// decoded; another value is taken as it is). The score is not set.
py::object row_to_chunk(py::handle row);

// row_to_chunk of each row, in order. Rows of one result share their column
// layout: it is read once per result, and each row's values by position.
py::list rows_to_chunks(py::handle rows);

}  // namespace vorn::datastore::sql
