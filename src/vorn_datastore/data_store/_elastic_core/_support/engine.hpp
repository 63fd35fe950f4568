// What the Elasticsearch and OpenSearch back ends share beyond ElasticLikeCore:
// the query builders over the client library's query factory, the query
// helpers (search building, filters beside a main query, deletes by query and
// by id) and the bulk write. Each engine names its client library's classes
// once in an `Engine`; the code here never chooses an engine itself.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/task.hpp"

namespace vorn::datastore::elastic {

namespace py = pybind11;

struct Engine {
  const char* package;  // the client library's module, as the optional-package check names it
  const char* extra;    // its installation extra
  pyrt::Lazy& Q;        // the query factory: Q(name, **params)
  pyrt::Lazy& AsyncSearch;
  pyrt::Lazy& AsyncUpdateByQuery;
  pyrt::Lazy& MatchAll;
  pyrt::Lazy& ConflictError;
  pyrt::Lazy& BulkIndexError;
  pyrt::Exported& translator;  // the engine's query translator class (its module fills it)
};

// The optional-package check of the engine's client library.
void check_package(const Engine& e);

// --- the seven builders (and the ids query) over the query factory -------------------------
py::object term_query(const Engine& e, py::handle field, py::handle value);
py::object terms_query(const Engine& e, py::handle field, py::handle values);
py::object range_query(const Engine& e, py::handle field, py::handle gt, py::handle gte, py::handle lt,
                       py::handle lte);
py::object match_query(const Engine& e, py::handle field, py::handle value, py::handle op);
py::object fuzzy_query(const Engine& e, py::handle field, py::handle value);
py::object exists_query(const Engine& e, py::handle field);
py::object ids_query(const Engine& e, py::handle values);
py::object bool_query(const Engine& e, py::handle must, py::handle should, py::handle must_not, py::handle filter,
                      py::handle minimum_should_match);
// Q(name, **params) for any other query (multi_match, prefix, ...).
py::object query(const Engine& e, const char* name, const py::dict& params);

// --- query helpers; `translator` translates the filters ---------------------------------------
py::object new_translator(const Engine& e);
py::object translate_with(py::handle translator, py::handle filters);
py::object create_search(const Engine& e, py::handle translator, py::handle client, py::handle index_name,
                         py::handle filters, py::handle exclude_fields);
py::object apply_filter_query(py::handle translator, py::object search, py::handle main_query, py::handle filters);
pyrt::Task delete_by_query(const Engine& e, py::object translator, py::object client, py::object index_name,
                           py::object filters, py::dict kwargs);
pyrt::Task delete_by_id(const Engine& e, py::object client, py::object index_name, py::object ids,
                        py::dict kwargs);

// One bulk request of index actions for `chunks` (content under
// `query_field`, metadata under "metadata"), refresh true; per-item failures
// raise the library's BulkIndexError with the first reason.
pyrt::Task bulk_index(const Engine& e, py::object client, py::object index_name, py::object query_field,
                      py::object chunks, py::dict kwargs);

}  // namespace vorn::datastore::elastic
