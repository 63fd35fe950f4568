// vorn_core.utils.logger_manager: where some callers import the logger factory from.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_core.utils.logger_manager", "Logger factory (the one of vorn_core.logging).") {
  pyrt::export_from(m, {{"vorn_core.logging", "LoggerManager"}});
}
