// vorn_datastore.cache.hybrid_cache.key_matcher.exact_key_matcher: a lookup
// key is answered only by itself.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/cache/hybrid_cache/key_matcher/key_matcher.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;

namespace {

// Serves clear, which takes nothing but self. The matcher keeps no record of keys, so there is no
// state to reset.
pyrt::Task nothing_at_all(py::object) { co_return py::none(); }
pyrt::Task nothing_for(py::object, py::object) { co_return py::none(); }

// The container decides how the key is compared: a set looks it up by hash, a list is scanned with
// ==. With cached keys "a" and "b", the key "a" comes back as "a", while "c" gives None.
pyrt::Task retrieve(py::object, py::object key, py::object cached_keys) {
  const int found = PySequence_Contains(cached_keys.ptr(), key.ptr());
  // A result of -1 means a Python error is already set, such as an unhashable key tested against a
  // set. It must be raised before the next line, where -1 would count as found.
  if (found < 0) throw py::error_already_set();
  co_return found ? key : py::object(py::none());
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.key_matcher.exact_key_matcher",
            "The key matcher that answers a lookup key only with itself.") {
  pyrt::ClassBuilder cls(m, "ExactKeyMatcher",
                         "Matches a lookup key only to an identical cached key.\n\n"
                         "``requires_all_keys`` is false, so a cache reads the lookup key directly and\n"
                         "never lists its keys for this matcher.");
  // This false replaces the true inherited from the base. The in-memory cache's lookup_at_once
  // reads it, and leaves the lookup to the general path when it is true.
  cls.base(vorn::datastore::cache::base_key_matcher_class())
      .attr("requires_all_keys", py::bool_(false), "ClassVar[bool]",
            "False: the cache reads the lookup key directly.")
      .override(hooks::key_matcher::store, &nothing_for, "Nothing to record.")
      .override(hooks::key_matcher::retrieve, &retrieve, "``key`` when it is one of ``cached_keys``, else None.")
      .override(hooks::key_matcher::delete_, &nothing_for, "Nothing to forget.")
      .override(hooks::key_matcher::clear, &nothing_at_all, "Nothing to forget.");
  cls.finish(vorn::datastore::cache::exact_key_matcher_class);
}
