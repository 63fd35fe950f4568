// vorn_core.utils: the helpers, gathered from their modules.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_core.utils", "Helpers: logging, retry, sync/async adapters, optional packages, similarity.") {
  pyrt::reexport(m, "vorn_core.logging", "LoggerManager");
  pyrt::reexport(m, "vorn_core.utils.retry", "RetryConfig");
  pyrt::reexport(m, "vorn_core.utils.concurrency", "asyncify");
  pyrt::reexport(m, "vorn_core.utils.concurrency", "syncify");
  pyrt::reexport(m, "vorn_core.utils.imports", "check_optional_packages");
  pyrt::reexport(m, "vorn_core.utils.similarity", "cosine");
  pyrt::set_exports(m, {"LoggerManager", "RetryConfig", "asyncify", "check_optional_packages", "cosine", "syncify"});
}
