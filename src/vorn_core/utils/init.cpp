// vorn_core.utils: the helpers, gathered from their modules.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_core.utils", "Helpers: logging, retry, sync/async adapters, optional packages, similarity.") {
  // Each pair gives the defining module and the name to publish, sorted by name with capitals
  // first. LoggerManager comes from outside this package, while RetryConfig and retry share one
  // module.
  pyrt::export_from(m, {{"vorn_core.logging", "LoggerManager"},
                        {"vorn_core.utils.retry", "RetryConfig"},
                        {"vorn_core.utils.concurrency", "asyncify"},
                        {"vorn_core.utils.imports", "check_optional_packages"},
                        {"vorn_core.utils.similarity", "cosine"},
                        {"vorn_core.utils.deprecation", "deprecated"},
                        {"vorn_core.utils.retry", "retry"},
                        {"vorn_core.utils.concurrency", "syncify"}});
}
