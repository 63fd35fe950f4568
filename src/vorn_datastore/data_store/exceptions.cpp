// vorn_datastore.data_store.exceptions: the coded errors with which a data
// store refuses to hand out a capability handler.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/exceptions.hpp"
#include "vorn_datastore/exceptions.hpp"

namespace py = pybind11;

namespace {

using vorn::datastore::data_store::not_registered_class;
using vorn::datastore::data_store::not_supported_class;
using vorn::datastore::errors::base_datastore_error_class;

// The two classes are set when the module is built (super() needs the class
// that defines the method, not the instance's own class).
py::handle rebuild_function;

// Picks the error at compile time. The two errors share init_error, reduce and make_class; the
// kind decides the wording of a built message and the class from which super() starts.
enum class Kind { not_supported, not_registered };

// Shared __init__ of both errors: it fills in what the caller left as None, lets the base error
// take the message and debug information, then sets the attributes. For capability "graph" and a
// class named Store, the not_supported text is: Capability 'graph' is not supported by this
// datastore (Store).
template <Kind kind>
void init_error(py::object self, py::object capability, py::object class_obj, py::object message,
                py::object debug_info) {
  // The class name first and always: an instance in place of a class fails here.
  py::object class_name = class_obj.attr("__name__");
  // The test is for None, not for emptiness, so an empty message from the caller is kept.
  // Unpickling passes the stored message and so skips this branch too.
  if (message.is_none()) {
    py::str cap = pyrt::str_of(capability);
    py::str name = pyrt::str_of(class_name);
    if constexpr (kind == Kind::not_supported)
      message = pyrt::concat({py::str("Capability '"), cap, py::str("' is not supported by this datastore ("), name,
                              py::str(").")});
    else
      message = pyrt::concat({py::str("Capability '"), cap, py::str("' is supported in "), name,
                              py::str(" data store but not registered in this instance yet.")});
  }
  // A dictionary from the caller, even an empty one, goes through as it is; these three keys are
  // not merged into it.
  if (debug_info.is_none()) {
    py::dict info;
    // Taken from the instance, so a subclass is reported under its own name.
    info["class_name"] = py::type::of(self).attr("__name__");
    info["capability"] = capability;
    info["datastore_class"] = class_name;
    debug_info = std::move(info);
  }
  // With type(self) here, a subclass instance would find this same __init__ again and recurse
  // without end.
  py::handle own = kind == Kind::not_supported ? not_supported_class.get() : not_registered_class.get();
  pyrt::super_(own, self).attr("__init__")(message, py::arg("debug_info") = debug_info);
  // reduce reads capability and class_obj back by these names, so renaming one breaks pickling.
  self.attr("capability") = capability;
  self.attr("class_name") = class_name;
  self.attr("class_obj") = class_obj;
}

// Pickle hook for both classes. The instance's own type travels as the first argument, so a
// subclass comes back as itself.
py::tuple reduce(py::object self) {
  py::tuple args = py::make_tuple(py::type::of(self), self.attr("capability"), self.attr("class_obj"),
                                  self.attr("message"));
  // The third item is the pickled state: its entries are set on the new instance after rebuild
  // returns and so win over what the constructor stored there.
  return py::make_tuple(py::reinterpret_borrow<py::object>(rebuild_function), args, self.attr("__dict__"));
}

// Goes through the ordinary constructor with debug_info left out. A subclass must therefore still
// accept capability, class and message by position, or its pickles cannot be loaded.
py::object rebuild(py::object cls, py::object capability, py::object class_obj, py::object message) {
  return cls(capability, class_obj, message);
}

template <Kind kind>
void make_class(py::module_& m, pyrt::Exported& ref, const char* name, const char* code, const char* default_message,
                const char* doc) {
  pyrt::ClassBuilder cls(m, name, doc);
  cls.base(base_datastore_error_class())
      .attr("code", py::str(code), "ClassVar[str]")
      .attr("default_message", py::str(default_message), "ClassVar[str]")
      .annotate("capability", "str", "The capability as given (normally a CapabilityType member).")
      .annotate("class_name", "str", "The name of the data-store class.")
      .annotate("class_obj", "type", "The data-store class.")
      .method("__init__", &init_error<kind>, pyrt::arg("capability", "str"), pyrt::arg("class_obj", "type"),
              pyrt::arg("message", "str | None") = py::none(), py::kw_only(),
              pyrt::arg("debug_info", "DatastoreDebugInfo | None") = py::none(), pyrt::result_type{"None"},
              py::doc("Keep the capability and the data-store class; the message defaults to one built\n"
                      "from both, the debug information to the error class, capability and store class."))
      .method("__reduce__", &reduce, pyrt::result_type{"tuple[Any, ...]"},
              py::doc("Pickle support: rebuilt from class, capability, store class and message, then the\n"
                      "attribute dictionary restored."));
  cls.finish(ref);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.exceptions",
            "Errors raised when a data store cannot hand out a capability.") {
  // pickle stores the function by module and name, so renaming it makes existing pickles
  // unreadable.
  py::object rebuild_fn = pyrt::def(m, "_rebuild_capability_error", &rebuild, pyrt::arg("cls", "type[BaseError]"),
                                    pyrt::arg("capability", "str"), pyrt::arg("class_obj", "type"),
                                    pyrt::arg("message", "str"), pyrt::result_type{"BaseError"},
                                    "Rebuild a capability error of class ``cls`` (used when unpickling).");
  // The global handle owns nothing; releasing the object here leaves one reference behind for it,
  // so the function stays alive even if the module attribute is deleted.
  rebuild_function = rebuild_fn.release();
  make_class<Kind::not_supported>(m, not_supported_class, "NotSupportedException", "VORN-DS-CAPABILITY-NOT-SUPPORTED",
                                  "Capability is not supported by this datastore. Use a datastore that supports it.",
                                  "Raised when a data store does not offer the requested capability at all.");
  make_class<Kind::not_registered>(
      m, not_registered_class, "NotRegisteredException", "VORN-DS-CAPABILITY-NOT-REGISTERED",
      "Capability is not registered in this datastore instance. Register it before use.",
      "Raised when a data store offers the capability but this instance has not registered it yet.");
}
