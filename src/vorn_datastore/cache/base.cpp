// vorn_datastore.cache.base: the interface every cache of the package
// implements, and the ways a requested key is matched against stored keys.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/cache/base.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;

namespace {

py::handle exact_member;

py::object base_cache(py::object, py::object, py::object, py::object, py::object, py::kwargs) {
  pyrt::raise_not_implemented();
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.base", "The cache interface and the key-matching strategies.") {
  using vorn::datastore::capabilities::not_implemented;
  using O = py::object;
  py::object strategy =
      pyrt::make_str_enum(m, "MatchingStrategy", {{"EXACT", "exact"}, {"FUZZY", "fuzzy"}, {"SEMANTIC", "semantic"}},
                          "How a requested key is matched against the stored keys.");
  vorn::datastore::cache::matching_strategy_enum.set(strategy);
  exact_member = py::object(strategy.attr("EXACT")).release();
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "BaseCache",
                         "Interface of the caches: values under text keys, found again by exact, fuzzy\n"
                         "or semantic key matching, and a decorator that caches function results.");
  cls.abc()
      .abstract_method_body("cache", &base_cache, pyrt::arg("key_func", "Callable[..., str] | None") = none, pyrt::arg("name", "str") = py::str(""),
                            pyrt::arg("matching_strategy", "MatchingStrategy") = py::reinterpret_borrow<py::object>(exact_member),
                            pyrt::arg("matching_config", "dict[str, Any] | None") = none,
                            py::doc("A decorator that caches the results of the function it wraps."), pyrt::result_type{"Callable[[Callable[..., Any]], Callable[..., Any]]"})
      .abstract_method_body("retrieve", &not_implemented<O, py::kwargs>, pyrt::arg("key", "str"),
                            py::doc("The value cached under a key matching ``key``, or None."), pyrt::result_type{"Any"})
      .abstract_method_body("store", &not_implemented<O, O, py::kwargs>, pyrt::arg("key", "str"), pyrt::arg("value", "Any"),
                            py::doc("Cache ``value`` under ``key``."), pyrt::result_type{"None"})
      .abstract_method_body("delete", &not_implemented<O>, pyrt::arg("key", "str | list[str]"),
                            py::doc("Remove the entry of a key, or of each key of a list."), pyrt::result_type{"None"})
      .abstract_method_body("clear", &not_implemented<>, py::doc("Remove every entry."), pyrt::result_type{"None"});
  cls.finish();
}
