/*
 * Imports the defining module on first use, then rereads the handle that its body filled.
 */
#include "pyrt/exported.hpp"

#include <string>

#include "pyrt/module.hpp"

namespace pyrt {

py::handle Exported::resolve() const {
  import(module_);
  py::handle made = get();
  if (!made) throw py::import_error(std::string("module ") + module_ + " did not make the object its header hands out");
  return made;
}

}  // namespace pyrt
