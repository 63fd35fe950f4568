// vorn_datastore.cache: the cache over data stores.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.cache", "Caches over data stores.") {
  pyrt::reexport(m, "vorn_datastore.cache.base", "MatchingStrategy");
  pyrt::reexport(m, "vorn_datastore.cache.cache", "Cache");
}
