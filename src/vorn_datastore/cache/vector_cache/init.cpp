// vorn_datastore.cache.vector_cache: the package of the vector cache and of its eviction
// strategies and managers; it imports and exports nothing.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.cache.vector_cache", "Vector cache module for VORN Datastore.") {}
