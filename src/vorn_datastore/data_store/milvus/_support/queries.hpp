// The engine requests every Milvus capability shares: reading rows by
// expression (paged when no limit is given), reading the rows of an update,
// deleting by expression, by ids or by a selection, and clearing.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/imports.hpp"
#include "pyrt/task.hpp"

namespace pyrt {
class ClassBuilder;
}

namespace vorn::datastore::milvus {

namespace py = pybind11;

// The attributes every capability of the back end keeps on itself.
inline py::object client_of(py::handle self) { return self.attr(pyrt::name<"client">()); }
inline py::object collection_of(py::handle self) { return self.attr(pyrt::name<"collection_name">()); }
inline py::object field_of(py::handle self) { return self.attr(pyrt::name<"_query_field">()); }
inline py::object logger_of(py::handle self) { return self.attr(pyrt::name<"_logger">()); }
inline py::object translator_of(py::handle self) { return self.attr(pyrt::name<"_query_translator">()); }

// Begins a capability class on `base`: its `_query_features` class attribute
// (the filter operators and query options of milvus.constants for `kind`,
// "FULLTEXT", "VECTOR" or "HYBRID": MILVUS_<kind>_FILTER_OPERATORS and
// MILVUS_<kind>_QUERY_OPTIONS), then the `collection_name` and `client`
// annotations.
pyrt::ClassBuilder& begin_capability(pyrt::ClassBuilder& cls, py::handle base, const char* kind);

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

// A call's further named parameters as a dict, or None when there are none.
inline py::object kwargs_or_none(const py::kwargs& kwargs) {
  if (py::len(kwargs) == 0) return py::none();
  return py::dict(kwargs);
}

// Adds the caller's named parameters to a call's keywords; one that repeats a
// fixed name is refused as a repeated keyword of a call is (TypeError).
void add_kwargs(py::dict& call, py::handle kwargs, const char* function);

// One upsert of `entities` into the capability's collection, with the
// caller's further named parameters (a dict or None; see add_kwargs).
pyrt::Task upsert_entities(py::object self, py::object entities, py::object kwargs);

// Before a write: `ensure_index` when the capability's collection is missing.
pyrt::Task ensure_collection(py::object self);

// Partial upserts of `entities` in slices of `batch_size` (None: one slice),
// in order, each awaited before the next; the first failure ends the run.
pyrt::Task upsert_batches(py::object client, py::object collection, py::object entities, py::object batch_size,
                          py::object kwargs);

// The delete hook of the capabilities: nothing without a filter (logged with
// `no_filter_message`), the select-then-delete path for options that bound
// the selection, else a delete by the filter's expression.
pyrt::Task delete_hook(py::object self, py::object filters, py::object options, py::object kwargs,
                       const char* no_filter_message);
// The clear hook: `clear_collection` with `max_iterations` (None: the default).
pyrt::Task clear_hook(py::object self, py::object max_iterations, py::object kwargs);

// The `_delete` and `_clear` methods of the vector and hybrid capabilities
// (the full-text one logs its own line for a delete without filters).
pyrt::Task delete_method(py::object self, py::object filters, py::object options, py::kwargs kwargs);
pyrt::Task clear_method(py::object self, py::object max_iterations, py::kwargs kwargs);

// Registers `_delete` (with `delete_body`) and `_clear` (clear_method).
pyrt::ClassBuilder& add_delete_and_clear(pyrt::ClassBuilder& cls,
                                         pyrt::Task (*delete_body)(py::object self, py::object filters,
                                                                   py::object options, py::kwargs kwargs));

// The fields a row read returns: ["id", query_field, "metadata"].
py::list output_fields(py::handle query_field);
// Rows to chunks, in row order.
py::list rows_to_chunks(py::handle rows, py::handle query_field);
// The update entities: id, the text field (new content when given) and the merged metadata.
py::list update_entities(py::handle rows, py::handle update_values, py::handle query_field);

// logger.<level>(message, extra={"collection": collection[, "error": error]}).
void log_collection(py::handle logger, const char* level, const char* message, py::handle collection,
                    py::handle error = py::handle());

}  // namespace vorn::datastore::milvus
