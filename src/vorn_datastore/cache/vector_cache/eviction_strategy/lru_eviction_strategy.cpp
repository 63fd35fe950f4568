// vorn_datastore.cache.vector_cache.eviction_strategy.lru_eviction_strategy:
// eviction of the entries used longest ago.
#include "pyrt/module.hpp"
#include "vorn_datastore/cache/_support/capacity_strategy.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_strategy/classes.hpp"

// Defines least-recently-used eviction through the same define_capacity_strategy call as its LFU
// sibling, with last_used_at as the field. By the stated sort key, an entry without a last use
// counts as "" and ranks before dated ones.
PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_strategy.lru_eviction_strategy",
            "Least-recently-used eviction.") {
  vorn::datastore::cache::define_capacity_strategy(
      m, {"LRUEvictionStrategy", "Evicts the surplus entries whose last use lies furthest back (then by id).",
          "last_used_at", "\"last_used_at\": the time of the entry's last use.", false,
          "The empty text (before every time).", "(last use or \"\", id)."},
      vorn::datastore::cache::lru_eviction_strategy_class);
}
