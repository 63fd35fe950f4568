// vorn_datastore.cache.vector_cache.eviction_strategy.build_eviction_strategy:
// a strategy from a plain configuration.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_strategy/classes.hpp"

namespace py = pybind11;

namespace {

// These are references to shared class holders, not copies. The first call on one yields the
// Python class and the second constructs an instance, hence the doubled parentheses in build.
pyrt::Exported& ttl_Strategy = vorn::datastore::cache::ttl_eviction_strategy_class;
pyrt::Exported& lru_Strategy = vorn::datastore::cache::lru_eviction_strategy_class;
pyrt::Exported& lfu_Strategy = vorn::datastore::cache::lfu_eviction_strategy_class;
pyrt::Lazy builtins_int{"builtins", "int"};

// A bare handle does no reference counting, so no decref runs at static destruction, when the
// interpreter may be gone. It is null until the module body fills it.
py::handle strategy_type_enum;

// Goes through the mapping's own get method, so a missing key and a key stored as None both come
// back as None.
py::object get(py::handle mapping, const char* key) {
  return py::reinterpret_borrow<py::object>(mapping).attr("get")(key);
}

// The order of the names is their precedence, and a None entry is skipped: max_entries=None with
// capacity="10" gives 10. Zero is not None, so it is returned. A value that int() rejects raises
// from here.
py::object extract_capacity(py::object kwargs) {
  for (const char* key : {"max_entries", "max_capacity", "capacity"}) {
    py::object value = get(kwargs, key);
    if (!value.is_none()) return builtins_int()(value);
  }
  return py::none();
}

// An explicit strategy_type wins over the "type" key, which is then ignored.
py::object build(py::object strategy_type, py::kwargs kwargs) {
  py::object resolved = strategy_type.is_none() ? get(kwargs, "type") : strategy_type;
  if (resolved.is_none()) throw py::value_error("Eviction strategy requires a 'strategy_type' or 'type' parameter.");
  // A member is read through its value, so the match does not depend on how str() renders an enum.
  // Anything else is stringified, so "LRU" becomes "lru" and matches.
  const bool member = pyrt::isinstance(resolved, strategy_type_enum);
  py::object text = member ? py::object(resolved.attr("value")) : py::object(py::str(resolved));
  py::object lowered = text.attr("lower")();
  const bool is_ttl = lowered.equal(py::str("ttl"));
  const bool is_lru = lowered.equal(py::str("lru"));
  const bool is_lfu = lowered.equal(py::str("lfu"));
  if (is_ttl) {
    // Unlike a capacity, ttl is passed on without conversion.
    py::object ttl = get(kwargs, "ttl");
    if (ttl.is_none()) throw py::value_error("TTL eviction strategy requires a 'ttl' parameter.");
    return ttl_Strategy()(py::arg("ttl") = ttl);
  }
  if (is_lru || is_lfu) {
    py::object capacity = extract_capacity(kwargs);
    if (capacity.is_none())
      throw py::value_error(std::string(is_lru ? "LRU" : "LFU") +
                            " eviction strategy requires 'max_entries' or 'max_capacity' or 'capacity'.");
    return (is_lru ? lru_Strategy() : lfu_Strategy())(py::arg("max_entries") = capacity);
  }
  // Quotes the input before lowercasing, so "FIFO" is reported as 'FIFO'. The Python error must be
  // set before error_already_set is constructed, since that captures the pending error.
  py::str message = pyrt::concat({py::str("Unsupported eviction strategy type: '"), pyrt::str_of(resolved), py::str("'.")});
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_strategy.build_eviction_strategy",
            "Eviction strategies built from plain configuration.") {
  // release() hands the owned reference to the handle, keeping the enum alive after this temporary
  // dies.
  strategy_type_enum = pyrt::make_str_enum(m, "EvictionStrategyType", {{"TTL", "ttl"}, {"LRU", "lru"}, {"LFU", "lfu"}},
                                           "Kinds of eviction strategy.")
                           .release();
  pyrt::def(m, "_extract_capacity", &extract_capacity, pyrt::arg("kwargs", "dict[str, Any]"),
            "The first of \"max_entries\", \"max_capacity\", \"capacity\" that is set, as an int; None when none is.", pyrt::result_type{"int | None"});
  vorn::datastore::cache::build_eviction_strategy_function.set(pyrt::def(m, "build_eviction_strategy", &build, pyrt::arg("strategy_type", "EvictionStrategyType | str | None") = py::none(),
            "A TTL, LRU or LFU strategy from ``strategy_type`` (else the \"type\" key) and its\n"
            "value (\"ttl\"; \"max_entries\", \"max_capacity\" or \"capacity\").", pyrt::result_type{"BaseEvictionStrategy"}));
}
