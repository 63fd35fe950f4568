/*
 * Resolves Python modules and attributes on demand. A handle's call imports its module, follows
 * the attribute path and caches the result; available() makes the same call and turns ImportError
 * into false. Handles with an extra go through import_optional, which swaps an ImportError for one
 * carrying the install hint.
 */
#include "pyrt/imports.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace pyrt {

py::object missing_optional_error(const char* package, const char* extra) {
  std::string msg = std::string("The optional package '") + package +
                    "' is required for this feature. Install it with: pip install \"vorn-datastore[" + extra + "]\"";
  return py::module_::import("builtins").attr("ImportError")(msg, py::arg("name") = package);
}

py::module_ import_optional(const char* module, const char* extra) {
  try {
    return py::module_::import(module);
  } catch (py::error_already_set& e) {
    // ModuleNotFoundError matches too, being a subclass; other exceptions pass unchanged.
    if (!e.matches(PyExc_ImportError) || extra == nullptr) throw;
    py::object err = missing_optional_error(module, extra);
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    // chain the original failure as the cause
    py::error_already_set raised;
    // PyException_SetCause steals a reference, hence the inc_ref.
    PyException_SetCause(raised.value().ptr(), e.value().inc_ref().ptr());
    throw raised;
  }
}

py::handle Lazy::operator()() const {
  if (cached_) return cached_;
  py::object obj = extra_ ? py::object(import_optional(module_, extra_)) : py::object(py::module_::import(module_));
  if (attr_) {
    // a dotted path: attributes, or submodules not imported by their package
    std::string module = module_;
    std::string_view path(attr_);
    // "exceptions.InvalidHeader" yields "exceptions", then "InvalidHeader": with no dot left,
    // min() clamps dot to the length and the path empties.
    while (!path.empty()) {
      const size_t dot = std::min(path.find('.'), path.size());
      std::string part(path.substr(0, dot));
      path.remove_prefix(std::min(dot + 1, path.size()));
      module += "." + part;
      if (!py::hasattr(obj, part.c_str()) && PyModule_Check(obj.ptr()))
        obj = extra_ ? py::object(import_optional(module.c_str(), extra_)) : py::object(py::module_::import(module.c_str()));
      else
        obj = obj.attr(part.c_str());
    }
  }
  // Reached only on success, so a failed import is tried again on the next call.
  cached_ = obj.release().ptr();
  return cached_;
}

bool Lazy::available() const {
  if (cached_) return true;
  try {
    (*this)();
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return false;
    throw;
  }
}

}  // namespace pyrt
