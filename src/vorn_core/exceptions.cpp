// vorn_core.exceptions: the root of coded errors and its debug record.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/exceptions.hpp"

namespace py = pybind11;

namespace {

using pyrt::stdlib::builtins_super;
pyrt::Lazy typing_TypedDict{"typing", "TypedDict"};
// An alias of the header's slot, read by a call at run time, so the hooks below can be compiled
// before the class exists.
pyrt::Exported& vorn_core_BaseError = vorn::core_lib::base_error_class;

// Flag kept in each error class's own namespace by __init_subclass__.
constexpr const char* kAbstractFlag = "_abstract";

// Looks the name up with None as the default, so a missing attribute and one of another type fail
// alike with TypeError. The lookup follows inheritance: a subclass of a concrete error may reuse
// its parent's texts. An empty text passes.
void require_text_attribute(const py::object& cls, const char* name) {
  py::object value = py::getattr(cls, name, py::none());
  if (!py::isinstance<py::str>(value))
    throw py::type_error(pyrt::shown(py::str("{} must define the class attribute '{}' as a text, or be declared with "
                                 "abstract=True.")
                             .format(cls.attr("__qualname__"), name)));
}

void init_subclass(py::object cls, bool abstract, py::kwargs kwargs) {
  // The remaining keywords go up the chain without `abstract`, which the signature has already
  // taken; object's own hook would reject it.
  builtins_super()(vorn_core_BaseError(), cls).attr("__init_subclass__")(**kwargs);
  // Written on every new class, not inherited: a concrete child of an abstract error gets False
  // here although its parent holds True.
  cls.attr(kAbstractFlag) = py::bool_(abstract);
  if (!abstract) {
    // A failure here surfaces at the class statement itself. For example, a class with `code` but
    // no `default_message` passes this check and raises TypeError on the next.
    require_text_attribute(cls, "code");
    require_text_attribute(cls, "default_message");
  }
}

void init_error(py::object self, py::object message, py::object debug_info) {
  py::object cls = py::type::of(self);
  // Only None selects the default; an empty text given by the caller is kept. The fallback to an
  // empty text serves abstract classes, which may have no `default_message`.
  if (message.is_none()) message = py::getattr(cls, "default_message", py::str(""));
  // An empty dictionary passed in is kept as it is; only None leads to the record with the class
  // name.
  if (debug_info.is_none()) {
    py::dict info;
    info["class_name"] = cls.attr("__name__");
    debug_info = std::move(info);
  }
  // The next __init__ in line is that of the built-in category (Exception,
  // RuntimeError, ValueError, ...): it keeps the message as the only argument.
  builtins_super()(vorn_core_BaseError(), self).attr("__init__")(message);
  // `__str__` and `__reduce__` read this attribute, not `args`, so assigning a new message later
  // changes both the shown text and the pickled one.
  self.attr("message") = message;
  self.attr("debug_info") = debug_info;
}

}  // namespace

PYRT_MODULE("vorn_core.exceptions", "Base error with a stable code, a default message and structured debug detail.") {
  py::dict keys;
  py::object text = pyrt::t::builtin("str");
  for (const char* key : {"class_name", "error_type", "original_message", "traceback"}) keys[key] = text;
  // With total=False a record may hold any subset of the keys, which the one-key record made by
  // init_error relies on.
  py::object debug_info = typing_TypedDict()("DebugInfo", keys, py::arg("total") = false);
  // Set by hand, because the functional form of TypedDict takes the module name from the calling
  // Python frame, and the caller here is C++.
  debug_info.attr("__module__") = m.attr("__name__");
  debug_info.attr("__doc__") =
      "Structured detail attached to an error. A plain dictionary at run time; every key is optional.\n\n"
      "class_name: name of the error class (filled by BaseError when no record is given).\n"
      "error_type: type name of the original error, when one was caught.\n"
      "original_message: message of the original error, when one was caught.\n"
      "traceback: formatted traceback of the original error, when one was caught.";
  m.attr("DebugInfo") = debug_info;
  vorn::core_lib::debug_info_type.set(debug_info);

  pyrt::ClassBuilder error(m, "BaseError",
                           "Root of coded errors.\n\n"
                           "Concrete subclasses define the class-level texts ``code`` and ``default_message``;\n"
                           "a subclass declared with ``abstract=True`` may leave them out. The message is the\n"
                           "given text, or ``default_message`` when none is given.");
  // The flag is set directly because `__init_subclass__` runs for subclasses and not for the class
  // that defines it.
  error.base(PyExc_Exception)
      .attr(kAbstractFlag, py::bool_(true))
      .annotate("code", "ClassVar[str]", "The stable code of the error (concrete classes).")
      .annotate("default_message", "ClassVar[str]", "The message when none is given (concrete classes).")
      .annotate("message", "str", "The message of this error.")
      .annotate("debug_info", "DebugInfo", "Structured detail of this error.")
      .classmethod("__init_subclass__", &init_subclass, py::kw_only(), pyrt::arg("abstract", "bool") = false,
                   pyrt::arg("kwargs", "Any"),
                   py::doc("Checks a new error class: a concrete one must define ``code`` and ``default_message``."), pyrt::result_type{"None"})
      .method("__init__", &init_error, pyrt::arg("message", "str | None") = py::none(), py::kw_only(),
              pyrt::arg("debug_info", "DebugInfo | None") = py::none(),
              py::doc("Keep ``message`` (default: the class's ``default_message``) and ``debug_info`` (default: "
                      "a record holding ``class_name``)."), pyrt::result_type{"None"})
      .method("__str__", [](py::object self) { return py::str(self.attr("message")); }, pyrt::result_type{"str"})
      .method(
          "__reduce__",
          [](py::object self) {
            // Rebuilt from the message; the attribute dictionary (debug_info
            // and anything set later) is restored as the state.
            return py::make_tuple(py::type::of(self), py::make_tuple(self.attr("message")), self.attr("__dict__"));
          },
          py::doc("Pickle support: the class, the message and the attribute dictionary."), pyrt::result_type{"tuple[type[BaseError], tuple[str], dict[str, Any]]"});
  // This slot is the one init_subclass and init_error read for their super() calls, so it has to
  // be filled before an error is created or subclassed.
  error.finish(vorn::core_lib::base_error_class);

  pyrt::set_exports(m, {"BaseError", "DebugInfo"});
}
