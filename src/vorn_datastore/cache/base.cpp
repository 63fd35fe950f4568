// vorn_datastore.cache.base: the interface every cache of the package
// implements, and the ways a requested key is matched against stored keys.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/cache/base.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;

namespace {

py::object base_cache(py::object, py::object, py::object, py::object, py::object, py::kwargs) {
  // This call must throw: the function has no return statement, so coming back here would be
  // undefined behaviour.
  pyrt::raise_not_implemented();
}

}  // namespace

// cache.cpp imports this module first, then takes `MatchingStrategy.EXACT` as a default argument
// and `BaseCache` as its base, so both names must be in `m` when the body ends.
PYRT_MODULE("vorn_datastore.cache.base", "The cache interface and the key-matching strategies.") {
  using vorn::datastore::capabilities::not_implemented;
  using O = py::object;
  py::object strategy =
      pyrt::make_str_enum(m, "MatchingStrategy", {{"EXACT", "exact"}, {"FUZZY", "fuzzy"}, {"SEMANTIC", "semantic"}},
                          "How a requested key is matched against the stored keys.");
  // Lookups in cache.cpp compare strategies with the members of this very object.
  vorn::datastore::cache::matching_strategy_enum.set(strategy);
  // `release()` gives up the reference without dropping it, so the raw pointer stays valid after
  // the temporary is gone.
  hooks::cache::exact_strategy = py::object(strategy.attr("EXACT")).release().ptr();  // kept for the process
  pyrt::ClassBuilder cls(m, "BaseCache",
                         "Interface of the caches: values under text keys, found again by exact, fuzzy\n"
                         "or semantic key matching, and a decorator that caches function results.");
  // `Cache` overrides these same hooks and lists only how its parameters differ, so a changed hook
  // signature has to be checked against those lists.
  cls.abc()
      .abstract_hook(hooks::cache::cache, &base_cache)
      .abstract_hook(hooks::cache::retrieve, &not_implemented<O, py::kwargs>)
      .abstract_hook(hooks::cache::store, &not_implemented<O, O, py::kwargs>)
      .abstract_hook(hooks::cache::delete_, &not_implemented<O>)
      .abstract_hook(hooks::cache::clear, &not_implemented<>);
  cls.finish(vorn::datastore::cache::base_cache_class);
}
