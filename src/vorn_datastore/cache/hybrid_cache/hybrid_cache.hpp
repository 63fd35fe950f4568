// What other modules use of vorn_datastore.cache.hybrid_cache.hybrid_cache in C++.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

// BaseHybridCache, the base of the key-value caches.
inline pyrt::Exported base_hybrid_cache_class{"vorn_datastore.cache.hybrid_cache.hybrid_cache"};

// `_lookup`'s answer for a hit: the 1-tuple (value,), so a stored None is a hit.
pybind11::object hit(pybind11::handle value);

// Whether the class of `self` still reads entries through the native
// `_retrieve` registered as `native`: then its native `_lookup` may answer
// for it; else `_lookup` must go through the overriding `_retrieve`.
bool reads_natively(pybind11::handle self, pybind11::handle native);

// A cached function's lookup served at once, on the caller's thread, where
// the key's own entry answers (the matcher needs no key list): `(value,)` for
// a live entry, None for a miss, or nothing when the general lookup must
// serve it (then nothing was done). Registered for a class exactly.
using LookupAtOnce = std::optional<pybind11::object> (*)(pybind11::handle self, pybind11::handle key);
void serve_lookup_at_once(pybind11::handle cls, LookupAtOnce serve);

}  // namespace vorn::datastore::cache
