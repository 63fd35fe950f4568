// vorn_core.concurrency: the sync/async adapters under a shorter path.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_core.concurrency", "Adapters between blocking and asynchronous code.") {
  pyrt::export_from(m, {{"vorn_core.utils.concurrency", "asyncify"}, {"vorn_core.utils.concurrency", "syncify"}});
}
