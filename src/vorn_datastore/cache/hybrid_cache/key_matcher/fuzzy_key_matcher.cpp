// vorn_datastore.cache.hybrid_cache.key_matcher.fuzzy_key_matcher: a lookup
// key is answered by the cached key at the smallest edit distance, within a
// bound relative to the lookup key's length.
//
// The scan is native: the keys are copied once, the lookup key's match masks
// are built once, and every cached key is measured with the bounded
// bit-parallel Levenshtein of core/fuzzy, no further than it could still be
// the answer. A long scan runs on a worker thread without the GIL.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The largest distance worth measuring exactly: at least every distance the
// bound ratio * len(key) accepts (one more than the float product, so a
// ratio that is no float rounds no accepted distance away; a ratio assigned
// after construction may exceed 1). The bound itself is checked exactly at
// the end.
std::size_t measure_limit(py::handle ratio, std::size_t length) {
  constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 4;
  const double product = PyFloat_AsDouble(ratio.ptr()) * static_cast<double>(length);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return kUnbounded;
  }
  if (!(product >= 0)) return 0;  // negative or NaN: only an identical key, met before
  if (product >= 1e18) return kUnbounded;
  return static_cast<std::size_t>(product) + 1;
}

// The lookup key and the cached keys as code points, copied on the calling
// thread so that the scan can run without the GIL.
struct Scan {
  Scan(std::u32string lookup_, std::vector<std::u32string> keys_, std::size_t limit_)
      : lookup(std::move(lookup_)), keys(std::move(keys_)), limit(limit_) {}
  std::u32string lookup;
  std::vector<std::u32string> keys;
  std::size_t limit;
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The position of the first key at the smallest distance, when that distance
// is at most `limit` (else kNone), and the distance. Each key is measured
// only as far as it could still beat the best so far.
std::pair<std::size_t, std::size_t> nearest_within(std::shared_ptr<Scan> scan) {
  const vorn::core::fuzzy::LevenshteinPattern pattern(scan->lookup);
  std::size_t best = kNone;
  std::size_t best_distance = scan->limit + 1;
  for (std::size_t i = 0; i < scan->keys.size(); ++i) {
    const std::u32string& candidate = scan->keys[i];
    const std::size_t m = scan->lookup.size();
    const std::size_t gap = candidate.size() > m ? candidate.size() - m : m - candidate.size();
    if (gap >= best_distance) continue;
    const std::size_t distance = pattern.distance(candidate, best_distance - 1);
    if (distance < best_distance) {
      best_distance = distance;
      best = i;
      if (distance == 0) break;
    }
  }
  return {best, best_distance};
}

// Scans of more than this many block-characters (the lookup key's length in
// 64-bit blocks times the cached keys' total length) run on a worker thread.
constexpr std::size_t kInlineScan = std::size_t{1} << 18;

// The short scan, on the loop thread: each key measured from one reused
// buffer as soon as it is read.
py::object nearest_inline(const std::u32string& lookup, py::handle cached_keys, std::size_t limit,
                          std::size_t& best_distance, bool& identical) {
  const vorn::core::fuzzy::LevenshteinPattern pattern(lookup);
  std::u32string candidate;
  best_distance = limit + 1;
  py::object best;
  py::iterator it = py::iter(cached_keys);
  for (PyObject* raw; (raw = PyIter_Next(it.ptr())) != nullptr;) {
    py::object cached = py::reinterpret_steal<py::object>(raw);
    cache::code_points(cached, candidate);
    const std::size_t gap =
        candidate.size() > lookup.size() ? candidate.size() - lookup.size() : lookup.size() - candidate.size();
    if (gap >= best_distance) continue;
    const std::size_t distance = pattern.distance(candidate, best_distance - 1);
    if (distance == 0) {
      identical = true;
      return cached;
    }
    if (distance < best_distance) {
      best_distance = distance;
      best = std::move(cached);
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return best;
}

// The first key met at the smallest distance, when that distance is within
// the bound; an identical key ends the scan at once. A scan that may be long
// (judged from the number of keys, or unknown) copies the keys and runs off
// the loop.
pyrt::Task retrieve(py::object self, py::object key, py::object cached_keys) {
  std::u32string lookup;
  cache::code_points(key, lookup);
  pyrt::Held<> ratio = self.attr("max_distance_ratio");
  const std::size_t limit = measure_limit(ratio, lookup.size());
  const std::size_t blocks = lookup.size() / 64 + 1;
  const Py_ssize_t count = PyObject_Length(cached_keys.ptr());
  if (count < 0) PyErr_Clear();
  if (count >= 0 && static_cast<std::size_t>(count) * (lookup.size() + 1) * blocks <= kInlineScan) {
    std::size_t best_distance = 0;
    bool identical = false;
    py::object best = nearest_inline(lookup, cached_keys, limit, best_distance, identical);
    if (!best) co_return py::none();
    if (identical) co_return best;
    co_return cache::within_bound(ratio, best_distance, key) ? best : py::object(py::none());
  }
  pyrt::Held<py::list> kept;
  std::vector<std::u32string> keys;
  {
    py::iterator it = py::iter(cached_keys);
    for (PyObject* raw; (raw = PyIter_Next(it.ptr())) != nullptr;) {
      py::object cached = py::reinterpret_steal<py::object>(raw);
      std::u32string points;
      cache::code_points(cached, points);
      if (points == lookup) co_return cached;  // identical: no later key is examined
      keys.push_back(std::move(points));
      kept.append(cached);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  auto scan = std::make_shared<Scan>(std::move(lookup), std::move(keys), limit);
  const std::pair<std::size_t, std::size_t> found = co_await pyrt::run_native(&nearest_within, scan);
  if (found.first == kNone) co_return py::none();
  py::object best = kept[found.first];
  co_return cache::within_bound(ratio, found.second, key) ? best : py::object(py::none());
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
