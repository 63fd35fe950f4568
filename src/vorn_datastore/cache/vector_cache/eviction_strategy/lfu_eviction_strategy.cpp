// vorn_datastore.cache.vector_cache.eviction_strategy.lfu_eviction_strategy:
// eviction of the entries used least often.
#include "pyrt/module.hpp"
#include "vorn_datastore/cache/_support/capacity_strategy.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_strategy/classes.hpp"

// Defines least-frequently-used eviction by handing define_capacity_strategy the field name
// access_count, the texts and the class slot. By the stated sort key, two entries with 0 hits are
// ranked by last use, then by id.
PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_strategy.lfu_eviction_strategy",
            "Least-frequently-used eviction.") {
  vorn::datastore::cache::define_capacity_strategy(
      m, {"LFUEvictionStrategy", "Evicts the surplus entries used least often (then least recently, then by id).",
          "access_count", "\"access_count\": the number of hits of the entry.", true, "0.",
          "(hits or 0, last use or \"\", id)."},
      vorn::datastore::cache::lfu_eviction_strategy_class);
}
