// What other modules use of vorn_datastore.cache.hybrid_cache.hybrid_cache in C++.
#pragma once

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

}  // namespace vorn::datastore::cache
