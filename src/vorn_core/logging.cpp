// vorn_core.logging: the logger factory every module takes its logger from.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_core/logging.hpp"

namespace py = pybind11;

namespace {
// Looked up through the standard library, so loggers made here and by plain logging calls are
// shared.
pyrt::Lazy logging_getLogger{"logging", "getLogger"};
}  // namespace

PYRT_MODULE("vorn_core.logging", "Logger factory.") {
  pyrt::ClassBuilder manager(m, "LoggerManager",
                             "Hands out standard-library loggers by name.\n\n"
                             "It adds no handler and changes no level: where records go is the host\n"
                             "application's logging configuration.");
  // No state is kept on the instance: both methods ignore self, so any number of managers hand out
  // the same logger for the same name.
  manager
      .method("__init__", [](py::object /*self*/) {}, py::doc("Make a logger factory; it takes no arguments."), pyrt::result_type{"None"})
      .method(
          "get_logger", [](py::object /*self*/, py::str name) { return logging_getLogger()(name); }, pyrt::arg("name", "str"),
          py::doc("Return the ``logging.Logger`` named ``name`` (the same object on every call)."), pyrt::result_type{"logging.Logger"});
  // Finishing also passes the class to the slot declared in the header, for use from C++.
  manager.finish(vorn::core_lib::logger_manager_class);
  pyrt::set_exports(m, {"LoggerManager"});
}
