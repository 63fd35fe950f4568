// vorn_datastore.cache.vector_cache.eviction_strategy.lfu_eviction_strategy:
// eviction of the entries used least often.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/cache/_support/entry_fields.hpp"

namespace py = pybind11;

namespace {

pyrt::Lazy strategy_Capacity{"vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy",
                             "CapacityBasedEvictionStrategy"};

using vorn::datastore::cache::metadata_value;

py::tuple sort_key(py::object, py::object chunk) {
  return py::make_tuple(metadata_value(chunk, py::str("access_count"), py::int_(0)), metadata_value(chunk, py::str("last_used_at"), py::str("")),
                        chunk.attr("id"));
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_strategy.lfu_eviction_strategy",
            "Least-frequently-used eviction.") {
  pyrt::ClassBuilder(m, "LFUEvictionStrategy",
                     "Evicts the surplus entries used least often (then least recently, then by id).")
      .base(strategy_Capacity())
      .property("primary_metadata_key", [](py::object) { return py::str("access_count"); },
                "\"access_count\": the number of hits of the entry.", pyrt::result_type{"str"})
      .property("primary_default", [](py::object) { return py::int_(0); }, "0.",
                pyrt::result_type{"int"})
      .method("_sort_key", &sort_key, pyrt::arg("chunk", "Chunk"), pyrt::result_type{"tuple[Any, ...]"},
              py::doc("(hits or 0, last use or \"\", id)."))
      .finish();
}
