// What the vector capabilities of both engines share: the page a
// k-nearest-neighbour retrieval asks for and the chunks it keeps, and the
// update, delete and clear bodies over the shared core (the engine's module
// functions handed in).
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/engine.hpp"

namespace vorn::datastore::elastic {

namespace py = pybind11;

// A vector retrieval's request: `top_k` results after `offset` (top_k 0: ask
// nothing), `filter` the translated filters in dictionary form (or None).
// Options with ordering, projection or search fields are refused first.
struct VectorPage {
  long long top_k = 0;
  long long offset = 0;
  py::object filter;
};
VectorPage vector_page(py::handle self, py::handle filters, py::handle options);

// The kept page of (document, score) pairs as scored chunks, with the stored
// document id; an offset at or past the end logs its warning and gives [].
py::list vector_page_chunks(py::handle self, py::handle pairs, const VectorPage& page);

// `_update` of a vector capability: nothing without filters (warning); the
// text moved to the query field and "vector" to the vector field; one
// update by query through the shared core.
pyrt::Task update_vector_documents(py::object self, py::object update_values, py::object filters, py::dict kwargs);

// `_delete` through the shared core with the engine's module functions
// (`delete_by_id` None: the capability's own, for a bounded delete).
pyrt::Task delete_documents(py::object self, py::object filters, py::object options, py::dict kwargs,
                            py::object delete_by_query, py::object create_search, py::object delete_by_id);

// `delete_by_id` through the engine's module function, on `client` and the
// capability's index.
pyrt::Task delete_ids(py::object self, py::object client, py::object ids, py::dict kwargs, py::object delete_by_id);

// `_clear` through the shared core on `client`'s delete by query.
pyrt::Task clear_documents(py::object self, py::object client, py::dict kwargs);

// (update-by-query request class, match-all query class, version-conflict
// error class) of the engine's client library.
py::tuple update_classes(const Engine& e);

}  // namespace vorn::datastore::elastic
