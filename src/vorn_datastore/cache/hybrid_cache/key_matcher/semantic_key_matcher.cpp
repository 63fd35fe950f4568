// vorn_datastore.cache.hybrid_cache.key_matcher.semantic_key_matcher: a
// lookup key is answered by its nearest stored key in an Elasticsearch vector
// data store, checked by edit distance and against the cache's live keys.
//
// Each stored key is one document whose id is the SHA-256 of the key, so a
// key stored again replaces its document instead of adding another, and
// delete removes keys by those ids whatever the analysis of the text field
// (a terms query on analysed text misses keys with spaces, capitals or
// punctuation, and their stale documents would keep winning the search).
#include <string>

#include <pybind11/pybind11.h>

#include "core/crypto/sha256.hpp"
#include "core/fuzzy/fuzzy.hpp"
#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/schema/chunk.hpp"
#include "vorn_datastore/cache/hybrid_cache/_support/key_distance.hpp"
#include "vorn_datastore/cache/hybrid_cache/key_matcher/key_matcher.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace cache = vorn::datastore::cache;

namespace {

// The declared type of the store; "BaseVectorDataStore" once the vector data
// store package is part of the build.
constexpr const char* kStoreType = "Any";

constexpr const char* kIncompatible =
    "SemanticKeyMatcher is currently only compatible with the `ElasticsearchVectorDataStore`.";

constexpr const char* kStorePackage = "vorn_datastore.vector_data_store";

// Whether `store` is an Elasticsearch vector data store, whose class is
// looked up when a matcher is made. Without the vector data store package in
// the build no store can be one.
bool is_elasticsearch_store(py::handle store) {
  py::object package;
  try {
    package = pyrt::import(kStorePackage);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ModuleNotFoundError)) throw;
    py::object missing = py::getattr(error.value(), "name", py::none());
    if (!missing.equal(py::str(kStorePackage))) throw;
    return false;
  }
  return pyrt::isinstance(store, package.attr("ElasticsearchVectorDataStore"));
}

void init(py::object self, py::object vector_data_store, py::object max_distance_ratio) {
  if (!is_elasticsearch_store(vector_data_store)) throw py::value_error(kIncompatible);
  cache::check_ratio(max_distance_ratio);
  self.attr("vector_data_store") = vector_data_store;
  self.attr("max_distance_ratio") = max_distance_ratio;
}

// The document id of a key: the SHA-256 of its UTF-8 form.
py::str document_id(py::handle key) {
  if (!PyUnicode_Check(key.ptr()))
    throw py::type_error("A cache key must be a str, got " + std::string(Py_TYPE(key.ptr())->tp_name) + ".");
  return py::str(vorn::core::crypto::sha256_hex(pyrt::utf8(key, "A cache key")));
}

py::object store_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("vector_data_store"); }

// store.add_chunks([Chunk(id=<id of key>, content=key)])
py::object add_call(py::handle self, py::handle key) {
  static py::handle names = py::make_tuple("id", "content").release();
  py::list chunks(1);
  chunks[0] = pyrt::call_kw(vorn::core_lib::chunk_class(), names, document_id(key), key);
  return pyrt::call_method(store_of(self), pyrt::name<"add_chunks">(), chunks);
}

pyrt::Task store(py::object self, py::object key) {
  py::object add = add_call(self, key);
  co_await pyrt::await_(std::move(add));
  co_return py::none();
}

// The nearest stored key, when it is within the edit-distance bound and
// still among the cache's keys.
py::object accepted(py::handle self, py::handle key, py::handle cached_keys, py::handle found) {
  if (!pyrt::truth(found)) return py::none();
  py::object first = py::reinterpret_borrow<py::object>(found)[py::int_(0)];
  py::object retrieved = first.attr("content");
  std::u32string a, b;
  cache::code_points(retrieved, a);
  cache::code_points(key, b);
  const std::size_t distance = vorn::core::fuzzy::levenshtein(a, b);
  py::object ratio = py::reinterpret_borrow<py::object>(self).attr("max_distance_ratio");
  if (!cache::within_bound(ratio, distance, key)) return py::none();
  const int cached = PySequence_Contains(cached_keys.ptr(), retrieved.ptr());
  if (cached < 0) throw py::error_already_set();
  return cached ? retrieved : py::object(py::none());
}

pyrt::Task retrieve(py::object self, py::object key, py::object cached_keys) {
  static py::handle names = py::make_tuple("top_k").release();
  py::object query = pyrt::call_kw(store_of(self).attr("query"), names, key, py::int_(1));
  pyrt::Held<> found = co_await pyrt::await_(std::move(query));
  co_return accepted(self, key, cached_keys, found);
}

// store.delete_chunks({"ids": {"values": [<id of each key>]}})
py::object delete_call(py::handle self, py::handle key) {
  py::list ids;
  if (PyUnicode_Check(key.ptr())) {
    ids.append(document_id(key));
  } else {
    for (py::handle one : key) ids.append(document_id(one));
  }
  py::dict values;
  values["values"] = ids;
  py::dict query;
  query["ids"] = values;
  return pyrt::call_method(store_of(self), pyrt::name<"delete_chunks">(), query);
}

pyrt::Task delete_(py::object self, py::object key) {
  py::object call = delete_call(self, key);
  co_await pyrt::await_(std::move(call));
  co_return py::none();
}

// store.delete_chunks({"match_all": {}}), a new mapping each time.
py::object clear_call(py::handle self) {
  py::dict query;
  query["match_all"] = py::dict();
  return pyrt::call_method(store_of(self), pyrt::name<"delete_chunks">(), query);
}

pyrt::Task clear(py::object self) {
  py::object call = clear_call(self);
  co_await pyrt::await_(std::move(call));
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.key_matcher.semantic_key_matcher",
            "Defines a key matcher for hybrid cache that performs semantic matching strategy.") {
  pyrt::ClassBuilder cls(m, "SemanticKeyMatcher",
                         "Matches a lookup key to its nearest stored key by embedding similarity in an\n"
                         "Elasticsearch vector data store, accepted only within the edit-distance bound\n"
                         "of ``max_distance_ratio`` and while the cache still holds it.\n\n"
                         "Each stored key is one document of the store's index, whose id is the\n"
                         "SHA-256 of the key: storing a key again replaces its document, and delete\n"
                         "removes documents by those ids. ``clear`` empties the whole index.");
  cls.base(cache::base_key_matcher_class())
      .annotate("vector_data_store", kStoreType, "The store holding one document per stored key.")
      .annotate("max_distance_ratio", "float",
                "Largest accepted edit distance as a fraction of the lookup key's length;\n"
                "read at every lookup.")
      .method("__init__", &init, pyrt::arg("vector_data_store", kStoreType),
              pyrt::arg("max_distance_ratio", "float") = py::float_(0.05), pyrt::result_type{"None"},
              py::doc("ValueError unless the store is an ``ElasticsearchVectorDataStore`` and the ratio\n"
                      "lies between 0 and 1, both included. Sends nothing to the store."))
      .override(hooks::key_matcher::store, &store, "Add (or replace) the document of ``key``.")
      .override(hooks::key_matcher::retrieve, &retrieve,
                "The nearest stored key, when within the bound and among ``cached_keys``, else None.")
      .override(hooks::key_matcher::delete_, &delete_, "Delete the documents of a key, or of each key of a list.")
      .override(hooks::key_matcher::clear, &clear, "Delete every document of the store's index.");
  cls.finish();
}
