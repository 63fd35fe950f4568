// vorn_datastore.cache.vector_cache.eviction_strategy.lru_eviction_strategy:
// eviction of the entries used longest ago.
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
  return py::make_tuple(metadata_value(chunk, py::str("last_used_at"), py::str("")), chunk.attr("id"));
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_strategy.lru_eviction_strategy",
            "Least-recently-used eviction.") {
  pyrt::ClassBuilder(m, "LRUEvictionStrategy",
                     "Evicts the surplus entries whose last use lies furthest back (then by id).")
      .base(strategy_Capacity())
      .property("primary_metadata_key", [](py::object) { return py::str("last_used_at"); },
                "\"last_used_at\": the time of the entry's last use.", pyrt::result_type{"str"})
      .property("primary_default", [](py::object) { return py::str(""); }, "The empty text (before every time).",
                pyrt::result_type{"str"})
      .method("_sort_key", &sort_key, pyrt::arg("chunk", "Chunk"), pyrt::result_type{"tuple[Any, ...]"},
              py::doc("(last use or \"\", id)."))
      .finish();
}
