// What other modules use of the eviction manager modules in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

// BaseEvictionManager
inline pyrt::Exported base_eviction_manager_class{"vorn_datastore.cache.vector_cache.eviction_manager.eviction_manager"};
// The tasks module itself: the Celery manager reads `evict_loop` from it on
// each start (a module attribute, so a replaced task is the one registered).
inline pyrt::Exported eviction_tasks_module{"vorn_datastore.cache.vector_cache.eviction_manager.tasks"};

}  // namespace vorn::datastore::cache
