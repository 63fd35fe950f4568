// vorn_datastore.cache.hybrid_cache.key_matcher.fuzzy_key_matcher: a lookup
// key is answered by the cached key at the smallest edit distance, within a
// bound relative to the lookup key's length.
//
// The scan is native: the lookup key's match masks are built once and every
// cached key is measured with the bit-parallel Levenshtein of core/fuzzy.
#include <cstddef>
#include <limits>
#include <string>

#include <pybind11/pybind11.h>

#include "core/fuzzy/fuzzy.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/cache/hybrid_cache/_support/key_distance.hpp"
#include "vorn_datastore/cache/hybrid_cache/key_matcher/key_matcher.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace cache = vorn::datastore::cache;

namespace {

void init(py::object self, py::object max_distance_ratio) {
  cache::check_ratio(max_distance_ratio);
  self.attr("max_distance_ratio") = max_distance_ratio;
}

pyrt::Task nothing_at_all(py::object) { co_return py::none(); }
pyrt::Task nothing_for(py::object, py::object) { co_return py::none(); }

// The first key met at the smallest distance, when that distance is within
// the bound; an identical key ends the scan at once. A key whose length
// differs from the lookup key's by at least the best distance so far cannot
// beat it and is not measured.
py::object nearest(py::handle self, py::handle key, py::handle cached_keys) {
  std::u32string lookup, candidate;
  cache::code_points(key, lookup);
  const vorn::core::fuzzy::LevenshteinPattern pattern(lookup);
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  py::object best = py::none();
  py::iterator it = py::iter(cached_keys);
  for (PyObject* raw; (raw = PyIter_Next(it.ptr())) != nullptr;) {
    py::object cached = py::reinterpret_steal<py::object>(raw);
    cache::code_points(cached, candidate);
    const std::size_t gap =
        candidate.size() > lookup.size() ? candidate.size() - lookup.size() : lookup.size() - candidate.size();
    if (gap >= best_distance) continue;
    const std::size_t distance = pattern.distance(candidate);
    if (distance == 0) return cached;
    if (distance < best_distance) {
      best_distance = distance;
      best = std::move(cached);
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  if (best.is_none()) return best;
  py::object ratio = py::reinterpret_borrow<py::object>(self).attr("max_distance_ratio");
  return cache::within_bound(ratio, best_distance, key) ? best : py::object(py::none());
}

pyrt::Task retrieve(py::object self, py::object key, py::object cached_keys) {
  co_return nearest(self, key, cached_keys);
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.key_matcher.fuzzy_key_matcher",
            "The key matcher that answers a lookup key with the nearest cached key by edit distance.") {
  pyrt::ClassBuilder cls(m, "FuzzyKeyMatcher",
                         "Matches a lookup key to the cached key at the smallest Levenshtein distance,\n"
                         "when that distance is at most ``max_distance_ratio`` times the lookup key's\n"
                         "length (ties go to the key met first). Suited to plain-text keys, not to\n"
                         "hashed ones.");
  cls.base(cache::base_key_matcher_class())
      .annotate("max_distance_ratio", "float",
                "Largest accepted edit distance as a fraction of the lookup key's length;\n"
                "read at every lookup.")
      .method("__init__", &init, pyrt::arg("max_distance_ratio", "float") = py::float_(0.05), pyrt::result_type{"None"},
              py::doc("``max_distance_ratio`` must lie between 0 and 1, both included (ValueError)."))
      .override(hooks::key_matcher::store, &nothing_for, "Nothing to record.")
      .override(hooks::key_matcher::retrieve, &retrieve,
                "The nearest member of ``cached_keys`` within the bound, or None.")
      .override(hooks::key_matcher::delete_, &nothing_for, "Nothing to forget.")
      .override(hooks::key_matcher::clear, &nothing_at_all, "Nothing to forget.");
  cls.finish();
}
