// The engine requests every Milvus capability shares: reading rows by
// expression (paged when no limit is given), reading the rows of an update,
// deleting by expression, by ids or by a selection, and clearing.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::milvus {

namespace py = pybind11;

// Rows per request of a paged read and of a clearing round.
inline constexpr long kClearBatchSize = 16384;
inline constexpr long kDefaultMaxClearIterations = 10000;

// The expression of `filters` through `translator` (None: the native
// translation; another translator object: its own `translate`). nullopt-like
// results (None) and the empty text both come back as the empty text.
std::string translate_with(py::handle translator, py::handle filters);

// client.query of `collection` for `expression`. With a `limit` (not None)
// one request. Without one the rows are read in pages of kClearBatchSize: by
// primary key while the engine answers in key order, else by offset; so the
// empty expression never goes out without a limit. `kwargs` (a dict or None)
// reach every request.
pyrt::Task fetch_rows(py::object client, py::object collection, std::string expression, py::object output_fields,
                      py::object limit, py::object kwargs);

// The update's rows, or None (with its log record on `logger`) when there is
// no filter, no expression or no match.
pyrt::Task query_update_records(py::object client, py::object collection, py::object filters, py::object translator,
                                py::object output_fields, py::object logger);

pyrt::Task delete_by_filter(py::object client, py::object collection, py::object filters, py::object translator,
                            py::object kwargs);
pyrt::Task delete_by_ids(py::object client, py::object collection, py::object chunks, py::object logger,
                         py::object kwargs);
pyrt::Task delete_with_options(py::object client, py::object collection, py::object query_field, py::object filters,
                               py::object options, py::object translator, py::object logger, py::object kwargs);
pyrt::Task clear_collection(py::object client, py::object collection, long long max_iterations, py::object kwargs);

// Rows to chunks, in row order.
py::list rows_to_chunks(py::handle rows, py::handle query_field);
// The update entities: id, the text field (new content when given) and the merged metadata.
py::list update_entities(py::handle rows, py::handle update_values, py::handle query_field);

// logger.<level>(message, extra={"collection": collection[, "error": error]}).
void log_collection(py::handle logger, const char* level, const char* message, py::handle collection,
                    py::handle error = py::handle());

}  // namespace vorn::datastore::milvus
