// vorn_datastore.core.capabilities.file_capability: the file store contract.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/core/capabilities/file_capability.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using vorn::datastore::capabilities::not_implemented;
using O = py::object;
using K = py::kwargs;

// Registers an abstract Python class whose operations are all declared as abstract hooks, with
// not_implemented instances as their C++ bodies. No storage logic or state lives here: a back end
// subclasses the class and supplies each operation. The finished class goes to the handle in the
// header, through which other C++ modules reach it.
PYRT_MODULE("vorn_datastore.core.capabilities.file_capability", "The file store contract of the data stores.") {
  py::module_ typing = py::module_::import("typing");
  // Subscripting the built-in dict yields the generic alias dict[str, Any], not a new class, so it
  // serves annotations while metadata values stay plain dicts.
  m.attr("FileMetadata") = py::module_::import("builtins").attr("dict")[py::make_tuple(
      py::module_::import("builtins").attr("str"), typing.attr("Any"))];

  pyrt::ClassBuilder cls(m, "BaseFileCapability",
                         "Asynchronous contract of a file store: payloads under text keys, each with\n"
                         "optional metadata, a time-to-live and a content type. Expired files count as\n"
                         "absent. Each operation takes further back-end-specific keyword arguments.");
  // The trailing K lets each operation take keyword arguments that only one back end understands.
  cls.abc()
      .abstract_hook(hooks::file::create, &not_implemented<O, O, O, O, O, K>)
      .abstract_hook(hooks::file::retrieve, &not_implemented<O, K>)
      .abstract_hook(hooks::file::update, &not_implemented<O, O, O, O, O, K>)
      .abstract_hook(hooks::file::delete_, &not_implemented<O, K>)
      .abstract_hook(hooks::file::clear, &not_implemented<O, K>)
      .abstract_hook(hooks::file::list, &not_implemented<O, O, K>)
      .abstract_hook(hooks::file::exists, &not_implemented<O, K>)
      .abstract_hook(hooks::file::retrieve_metadata, &not_implemented<O, K>);
  cls.finish(vorn::datastore::capabilities::file_capability_base);
}
