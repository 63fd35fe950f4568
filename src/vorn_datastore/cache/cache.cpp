// vorn_datastore.cache.cache: the cache that keeps its entries as chunks in a
// data store with the full-text capability.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"

namespace py = pybind11;

namespace {

pyrt::Lazy core_LoggerManager{"vorn_core.utils", "LoggerManager"};
pyrt::Lazy base_CapabilityType{"vorn_datastore.data_store.base", "CapabilityType"};
pyrt::Lazy base_MatchingStrategy{"vorn_datastore.cache.base", "MatchingStrategy"};
pyrt::Lazy asyncio_Lock{"asyncio", "Lock"};

bool registered(py::handle store, const char* capability) {
  py::object list = py::reinterpret_borrow<py::object>(store).attr("registered_capabilities");
  const int r = PySequence_Contains(list.ptr(), base_CapabilityType().attr(capability).ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

void init(py::object self, py::object data_store, py::object eviction_manager, py::object matching_strategy,
          py::object eviction_config, py::object max_locks) {
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")("vorn_datastore.cache.cache");
  if (!registered(data_store, "FULLTEXT")) throw py::value_error("Datastore must have fulltext capability registered.");
  const bool has_vector = registered(data_store, "VECTOR");
  if (matching_strategy.equal(base_MatchingStrategy().attr("SEMANTIC")) && !has_vector)
    throw py::value_error("Semantic matching requires vector capability.");
  self.attr("data_store") = data_store;
  self.attr("eviction_manager") = eviction_manager;
  self.attr("eviction_strategy") =
      eviction_manager.is_none() ? py::none() : py::object(eviction_manager.attr("eviction_strategy"));
  self.attr("matching_strategy") = matching_strategy;
  self.attr("eviction_config") =
      !eviction_config.is_none() && pyrt::truth(eviction_config) ? eviction_config : py::dict();
  self.attr("_max_locks") = max_locks;
  self.attr("_chunk_locks") = py::dict();
  self.attr("_is_started") = py::bool_(false);
  self.attr("_lifecycle_lock") = asyncio_Lock()();
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.cache", "The cache over data stores.") {
  py::object exact = py::module_::import("vorn_datastore.cache.base").attr("MatchingStrategy").attr("EXACT");
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "Cache",
                         "A cache whose entries are chunks in a data store with the full-text capability.");
  cls.method("__init__", &init, py::arg("data_store"), py::arg("eviction_manager") = none,
             py::arg("matching_strategy") = exact, py::arg("eviction_config") = none, py::arg("max_locks") = 100,
             py::doc("A cache over ``data_store``; the store needs the full-text capability registered,\n"
                     "and the vector capability for semantic matching. Nothing is started."));
  cls.finish();
}
