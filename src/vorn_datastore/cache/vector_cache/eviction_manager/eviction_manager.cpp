// vorn_datastore.cache.vector_cache.eviction_manager.eviction_manager: the
// interface of the eviction managers.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_manager/classes.hpp"

namespace py = pybind11;

namespace {

// Defines the abstract base of the eviction managers: a constructor that keeps the store, the
// strategy and the interval as plain attributes, and `start` and `stop` bodies that only raise.
// The interval is not checked here; the two managers do that before they call this constructor.
void init(py::object self, py::object vector_store, py::object eviction_strategy, py::object check_interval) {
  self.attr("vector_store") = vector_store;
  self.attr("eviction_strategy") = eviction_strategy;
  self.attr("check_interval") = check_interval;
}

// Serves both abstract methods, so a subclass that overrides one and still calls the base version
// gets an error rather than a silent no-op.
void not_implemented(py::object) { pyrt::raise_not_implemented(); }

}  // namespace

PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_manager.eviction_manager",
            "The interface of the eviction managers.") {
  using pyrt::arg;
  // `close` is not part of this interface; both managers add it themselves.
  pyrt::ClassBuilder(m, "BaseEvictionManager",
                     "Runs one eviction strategy against one store, pass after pass, while started.")
      .abc()
      .annotate("vector_store", "Any")
      .annotate("eviction_strategy", "BaseEvictionStrategy")
      .annotate("check_interval", "float")
      .method("__init__", &init, arg("vector_store", "Any"), arg("eviction_strategy", "BaseEvictionStrategy"),
              arg("check_interval", "float") = 60, pyrt::result_type{"None"},
              py::doc("Keep the store, the strategy and the seconds between passes."))
      .abstract_method_body("start", &not_implemented, pyrt::result_type{"None"}, py::doc("Begin periodic eviction."))
      .abstract_method_body("stop", &not_implemented, pyrt::result_type{"None"}, py::doc("End periodic eviction."))
      .finish(vorn::datastore::cache::base_eviction_manager_class);
}
