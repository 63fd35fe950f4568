// What the vector capabilities of both engines share: index creation (the
// engine's mapping and checks handed in), the page a k-nearest-neighbour
// retrieval asks for and the chunks it keeps, and the update, delete and
// clear bodies over the shared core (the engine's module functions handed in).
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/engine.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace vorn::datastore::elastic {

namespace py = pybind11;

// A vector retrieval's request: `top_k` results after `offset` (top_k 0: ask
// nothing), `filter` the translated filters in dictionary form (or None).
// Options with ordering, projection or search fields are refused first.
// A coroutine keeps it across its await as pyrt::Held<VectorPage>.
struct VectorPage {
  long long top_k = 0;
  long long offset = 0;
  py::object filter;

  int visit_refs(visitproc visit, void* arg) const {
    Py_VISIT(filter.ptr());
    return 0;
  }
};
VectorPage vector_page(py::handle self, py::handle filters, py::handle options);

// One (chunk, vector) pair of a write, unpacked as Python unpacks two names
// (ValueError naming the count otherwise).
py::tuple chunk_vector_pair(py::handle item);

// The engine's k-nearest-neighbour request for a page: an awaitable of
// (document, score) pairs, `fetch_size` (offset + top_k) of them at most.
using VectorSearch = py::object (*)(py::object self, py::object vector, const VectorPage& page, py::int_ fetch_size);

// `_retrieve_by_vector`: the page the filters and options ask for, searched
// by `search`, as scored chunks ([] at once for a limit of 0).
pyrt::Task retrieve_vector_page(py::object self, py::object vector, py::object filters, py::object options,
                                VectorSearch search);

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

// What `ensure_index` needs of an engine.
struct IndexCreation {
  const char* engine_label;  // the engine's name in the log lines and the error
  // Whether the capability's index exists (a Python bool).
  pyrt::Task (*index_exists)(py::object self);
  // The engine's default mapping: `dimension` None asks the embedder;
  // `distance_strategy` None takes the capability's own.
  pyrt::Task (*default_mapping)(py::object self, py::object dimension, py::object distance_strategy);
  // Completes the index settings in place before they are sent, or nullptr.
  void (*complete_settings)(py::object settings);
};

// `ensure_index` of a vector capability: nothing when the index exists, else
// created through `client`'s indices with `mapping` (or the default mapping)
// and `index_settings`; a failure is logged and raised as RuntimeError
// "Failed to create <engine> index '<name>': <error>".
pyrt::Task ensure_vector_index(py::object self, py::object mapping, py::object index_settings, py::object dimension,
                               py::object distance_strategy, py::object client, const IndexCreation* how);

// (update-by-query request class, match-all query class, version-conflict
// error class) of the engine's client library.
py::tuple update_classes(const Engine& e);

// The bases (BaseVectorCapability, ElasticLikeCore), the query features and
// the field annotations of a vector capability; `store_type` annotates its
// `vector_store`.
pyrt::ClassBuilder& begin_vector_capability(pyrt::ClassBuilder& cls, const char* store_type);

// What a vector capability's update, delete and clear need of its engine:
// the client library, its query module's functions and the client the
// capability talks to.
struct VectorEngine {
  const Engine& engine;
  const IndexCreation& index;
  pyrt::Exported& delete_by_query;  // the engine's query module: delete_by_query
  pyrt::Exported& delete_by_id;     // delete_by_id
  pyrt::Exported& create_search_with_filters;
  py::object (*client)(py::handle self);  // the client deletes and clears go through
  const char* update_classes_doc;         // the docstring of _get_update_classes
};

template <const VectorEngine& V>
struct VectorWrites {
  static pyrt::Task ensure_index(py::object self, py::object mapping, py::object index_settings,
                                 py::object dimension, py::object distance_strategy, py::kwargs) {
    co_return co_await ensure_vector_index(self, mapping, index_settings, dimension, distance_strategy,
                                           V.client(self), &V.index);
  }

  static pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object,
                           py::kwargs kwargs) {
    co_return co_await update_vector_documents(self, update_values, filters, py::dict(kwargs));
  }

  static py::tuple get_update_classes(py::object) { return update_classes(V.engine); }

  static pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
    co_return co_await delete_documents(self, filters, options, py::dict(kwargs),
                                        py::reinterpret_borrow<py::object>(V.delete_by_query()),
                                        py::reinterpret_borrow<py::object>(V.create_search_with_filters()),
                                        py::none());
  }

  static pyrt::Task delete_by_id(py::object self, py::object ids, py::kwargs kwargs) {
    co_return co_await delete_ids(self, V.client(self), ids, py::dict(kwargs),
                                  py::reinterpret_borrow<py::object>(V.delete_by_id()));
  }

  static pyrt::Task clear(py::object self, py::kwargs kwargs) {
    co_return co_await clear_documents(self, V.client(self), py::dict(kwargs));
  }
};

// Registers ensure_index, with the engine's docstring.
template <const VectorEngine& V>
pyrt::ClassBuilder& add_ensure_index(pyrt::ClassBuilder& cls, const char* doc) {
  using pyrt::differ::insert;
  using pyrt::param;
  return cls.override(vorn::datastore::hooks::vector::ensure_index, &VectorWrites<V>::ensure_index, doc,
                      {insert(param("mapping", "dict[str, Any] | None", nullptr)),
                       insert(param("index_settings", "dict[str, Any] | None", nullptr)),
                       insert(param("dimension", "int | None", nullptr)),
                       insert(param("distance_strategy", "str | None", nullptr))});
}

// Registers _update, _get_update_classes, _delete, delete_by_id (its id
// parameter named `id_name`) and _clear, in that order.
template <const VectorEngine& V>
pyrt::ClassBuilder& add_vector_writes(pyrt::ClassBuilder& cls, const char* id_name) {
  using W = VectorWrites<V>;
  using pyrt::arg;
  const py::object none = py::none();
  return cls
      .override(vorn::datastore::hooks::data_store::update, &W::update,
                "Set the values on every matching document by one update by query; no filters,\n"
                "no update.")
      .method("_get_update_classes", &W::get_update_classes, V.update_classes_doc,
              pyrt::result_type{"tuple[type, type, type[Exception]]"})
      .override(vorn::datastore::hooks::data_store::delete_, &W::delete_,
                "Delete the documents the filters match (bounded by the options' limit).")
      .method("delete_by_id", &W::delete_by_id, arg(id_name, "str | list[str]"),
              py::doc("Delete documents by id (one or a list)."), arg("kwargs", "Any"), pyrt::result_type{"None"})
      .override(vorn::datastore::hooks::data_store::clear, &W::clear,
                "Delete every document of the index (the index stays).");
}

}  // namespace vorn::datastore::elastic
