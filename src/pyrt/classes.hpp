// Class builder: public classes are real Python classes (made by `type` or a
// given metaclass such as abc.ABCMeta) whose method bodies are C++. Python's
// own rules for ABCs, MRO, mixins, overriding from Python and pickling hold.
//
//   pyrt::ClassBuilder cls(m, "Cache", "Doc.");
//   cls.base(BaseThing).abc()
//      .method("store", [](py::object self, py::object value) { ... }, py::arg("value"))
//      .abstract_method("_retrieve", "Back-end hook.")
//      .property("name", [](py::object self) { return ...; })
//      .attr("code", py::str("X"));
//   py::object Cache = cls.finish();   // also bound as m.Cache
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/functions.hpp"
#include "pyrt/hooks.hpp"

namespace pyrt {

namespace py = pybind11;

// Wrap a callable so that, placed in a class namespace, it binds as a method.
py::object instance_method(py::object callable);
// A descriptor that binds like a method and reports __isabstractmethod__.
py::object abstract_method(py::object callable);
// A function-like wrapper around `callable`: it binds as a method when placed
// in a class, accepts attributes (so functools.wraps works on it) and takes
// over the identity of `identity_of` as functools.update_wrapper does
// (__name__, __qualname__, __module__, __doc__, __dict__, __wrapped__).
py::object function_like(py::object callable, py::handle identity_of);
// A callable carrying an explicit inspect.Signature (for libraries that read
// signatures, e.g. pydantic validators). `params` are positional-or-keyword,
// each with its annotation (a null object: none); `result` is the return
// annotation (null: none).
struct SignedParam {
  std::string name;
  py::object annotation;
};
py::object with_signature(py::object callable, const std::vector<SignedParam>& params, py::object result = {});

namespace detail {
template <typename... Extra>
inline constexpr bool has_arg_annotations =
    (... || (std::is_same_v<Extra, py::arg> || std::is_same_v<Extra, py::arg_v> || std::is_same_v<Extra, pyrt::arg> ||
             std::is_same_v<Extra, pyrt::arg_v>));
// Methods are free functions whose first parameter is `self`; when the other
// parameters are annotated, `self` is annotated for them.
// pybind11 treats functions named __init__ / __setstate__ as constructors of
// its own classes; ours are plain functions, so they carry another name.
inline const char* native_name(const char* name) {
  std::string_view n(name);
  if (n == "__init__") return "initialize";
  if (n == "__setstate__") return "setstate";
  return name;
}
template <typename F, typename... Extra>
py::cpp_function method_function(const char* name, F&& f, const Extra&... extra) {
  name = native_name(name);
  if constexpr (has_arg_annotations<Extra...>)
    return py::cpp_function(std::forward<F>(f), py::name(name), py::arg("self"), extra...);
  else
    return py::cpp_function(std::forward<F>(f), py::name(name), extra...);
}
// A property accessor: a native function where the callable qualifies.
template <typename F>
py::object accessor_function(const char* name, F&& f) {
  if constexpr (supports_native_function<F>)
    return make_function(name, "self", std::forward<F>(f));
  else
    return py::cpp_function(std::forward<F>(f));
}
// A method body (self plus N parameters, all py::object) that raises TypeError.
template <size_t>
using object_param = py::object;
template <size_t... I>
auto raising_method(std::string message, std::index_sequence<I...>) {
  return [message](py::object, object_param<I>...) -> py::object { throw py::type_error(message); };
}
template <size_t N>
auto raising_method(std::string message) {
  return raising_method(std::move(message), std::make_index_sequence<N>{});
}
// Native functions in a class namespace (directly, or inside classmethod /
// staticmethod) take the class's qualified name and module, as `def` in a
// class body does.
void adopt_functions(py::dict ns, const std::string& class_qualname, py::handle module_name);
}  // namespace detail

// The body of an abstract method with no default: raises a bare
// NotImplementedError (no message), as `raise NotImplementedError` does.
[[noreturn]] inline void raise_not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

// The class a builder made, kept for method bodies that need it (super(),
// isinstance); filled by ClassBuilder::finish(ClassRef&).
class ClassRef {
 public:
  py::handle get() const { return cls_; }
  operator py::handle() const { return cls_; }
  void set(py::handle cls) {
    Py_XINCREF(cls.ptr());
    Py_XSETREF(cls_, cls.ptr());
  }

 private:
  PyObject* cls_ = nullptr;  // owned for the life of the process
};

class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, std::string name, std::string doc = {});
  ClassBuilder(ClassBuilder&&) noexcept;
  ClassBuilder& operator=(ClassBuilder&&) noexcept;
  ~ClassBuilder();  // out of line, as the moves: compiled once, not in every unit that builds one

  ClassBuilder& base(py::handle cls);
  ClassBuilder& abc();                       // metaclass abc.ABCMeta
  ClassBuilder& metaclass(py::handle meta);  // any metaclass
  ClassBuilder& qualname(std::string q);     // for nested classes
  ClassBuilder& kwarg(const char* name, py::object value);  // class keyword (e.g. abstract=True)

  ClassBuilder& attr(const char* name, py::object value);
  // A class attribute with its declared type ("ClassVar[int]"), or only the
  // declared type of an instance attribute (no value): both go to the class's
  // __annotations__, which the stub generator reads.
  ClassBuilder& attr(const char* name, py::object value, const char* annotation, const char* doc = nullptr);
  ClassBuilder& annotate(const char* name, const char* annotation, const char* doc = nullptr);

  // Methods, class methods and static methods are native functions (see
  // functions.hpp) when the callable qualifies, else pybind11 functions.
  template <typename F, typename... Extra>
  ClassBuilder& method(const char* name, F&& f, const Extra&... extra) {
    if constexpr (supports_native_function<F, Extra...>)
      return attr(name, detail::make_function(name, "self", std::forward<F>(f), extra...));
    else
      return add_method(name, detail::method_function(name, std::forward<F>(f), extra...));
  }
  // An abstract method whose body raises TypeError ("<Class>.<name> is
  // abstract ..."). Name its parameters after `self` with py::arg (defaults,
  // py::kw_only as for methods) to give it its real signature; without them
  // it is (self, *args, **kwargs).
  template <typename... Extra>
  ClassBuilder& abstract_method(const char* name, const char* doc = nullptr, const Extra&... extra) {
    std::string message = name_ + "." + name + " is abstract and must be implemented by a subclass.";
    const char* text = doc ? doc : "";
    if constexpr (detail::count_args<Extra...>() == 0)
      return add_abstract(name, detail::make_function(
                                    name, "self",
                                    [message](py::object, py::args, py::kwargs) -> py::object {
                                      throw py::type_error(message);
                                    },
                                    py::doc(text), extra...));
    else
      return add_abstract(name, detail::make_function(name, "self",
                                                      detail::raising_method<detail::count_args<Extra...>()>(message),
                                                      py::doc(text), extra...));
  }
  // An abstract method with a body (still abstract: subclasses must override it).
  template <typename F, typename... Extra>
  ClassBuilder& abstract_method_body(const char* name, F&& f, const Extra&... extra) {
    if constexpr (supports_native_function<F, Extra...>)
      return add_abstract(name, detail::make_function(name, "self", std::forward<F>(f), extra...));
    else
      return add_abstract(name, detail::method_function(name, std::forward<F>(f), extra...));
  }
  // Hooks declared once (hooks.hpp): the declaring base's abstract hook or its
  // default body, and a subclass's override, which may state differences from
  // the contract (pyrt::differ) and nothing else. `doc` replaces the
  // contract's docstring.
  template <size_t N, bool C, typename F>
  ClassBuilder& abstract_hook(const pyrt::hook<N, C>& contract, F&& body, const char* doc = nullptr) {
    const std::string name(contract.name());
    return add_abstract(name.c_str(), detail::hook_function(contract, std::forward<F>(body), doc, {}));
  }
  template <size_t N, bool C, typename F>
  ClassBuilder& hook_default(const pyrt::hook<N, C>& contract, F&& body, const char* doc = nullptr) {
    const std::string name(contract.name());
    return attr(name.c_str(), detail::hook_function(contract, std::forward<F>(body), doc, {}));
  }
  template <size_t N, bool C, typename F>
  ClassBuilder& override(const pyrt::hook<N, C>& contract, F&& body, const char* doc = nullptr,
                         std::initializer_list<difference> differences = {}) {
    const std::string name(contract.name());
    return attr(name.c_str(), detail::hook_function(contract, std::forward<F>(body), doc, differences));
  }
  template <typename F, typename... Extra>
  ClassBuilder& classmethod(const char* name, F&& f, const Extra&... extra) {
    if constexpr (supports_native_function<F, Extra...>)
      return add_wrapped(name, "classmethod", detail::make_function(name, "cls", std::forward<F>(f), extra...));
    else
      return add_wrapped(name, "classmethod", detail::method_function(name, std::forward<F>(f), extra...));
  }
  template <typename F, typename... Extra>
  ClassBuilder& staticmethod(const char* name, F&& f, const Extra&... extra) {
    if constexpr (supports_native_function<F, Extra...>)
      return add_wrapped(name, "staticmethod", detail::make_function(name, nullptr, std::forward<F>(f), extra...));
    else
      return add_wrapped(name, "staticmethod", py::cpp_function(std::forward<F>(f), py::name(name), extra...));
  }
  template <typename G>
  ClassBuilder& property(const char* name, G&& getter, const char* doc = nullptr) {
    return add_property(name, accessor_function(name, std::forward<G>(getter)), py::none(), doc);
  }
  // A read-only property declared with its type.
  template <typename G>
  ClassBuilder& property(const char* name, G&& getter, const char* doc, result_type type) {
    return add_property(name, detail::make_function(name, "self", std::forward<G>(getter), type), py::none(), doc);
  }
  // A read-write property declared with its type (the setter takes `value` of it).
  template <typename G, typename S>
  ClassBuilder& property(const char* name, G&& getter, S&& setter, const char* doc, result_type type) {
    return add_property(name, detail::make_function(name, "self", std::forward<G>(getter), type),
                        detail::make_function(name, "self", std::forward<S>(setter), pyrt::arg("value", type.annotation),
                                              result_type{"None"}),
                        doc);
  }
  template <typename G, typename S>
  ClassBuilder& property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
    return add_property(name, accessor_function(name, std::forward<G>(getter)),
                        accessor_function(name, std::forward<S>(setter)), doc);
  }

  // A method registered above (not a declared hook) whose parameters differ from
  // the method it overrides in a way a caller of the base could notice, as its
  // own contract gives it: `what` says how. The stub generator refuses such an
  // override unless it is stated (`__override_differences__`).
  ClassBuilder& states_difference(const char* name, const char* what);

  // Any ready-made object (a descriptor, a Python function, ...).
  ClassBuilder& raw(const char* name, py::object value);

  // Creates the class, binds it in the module and returns it.
  py::object finish();
  py::object finish(ClassRef& ref) {
    py::object cls = finish();
    ref.set(cls);
    return cls;
  }

 private:
  ClassBuilder& add_method(const char* name, py::object fn);
  ClassBuilder& add_abstract(const char* name, py::object fn);
  ClassBuilder& add_wrapped(const char* name, const char* wrapper, py::object fn);
  ClassBuilder& add_property(const char* name, py::object get, py::object set, const char* doc);
  template <typename F>
  static py::object accessor_function(const char* name, F&& f) {
    return detail::accessor_function(name, std::forward<F>(f));
  }

  py::module_ module_;
  std::string name_;
  std::string qualname_;
  std::string doc_;
  py::list bases_;
  py::object metaclass_;
  py::dict ns_;
  py::dict kwargs_;
  py::dict annotations_;
  std::vector<std::pair<const char*, const char*>> docs_;  // attribute docstrings (document())
};

// m.<name> = value, with its declared type recorded in the module's
// __annotations__ (read by the stub generator) and its docstring.
void module_attr(py::module_& m, const char* name, py::object value, const char* annotation,
                 const char* doc = nullptr);

// m.<name> = typing.TypeVar(name[, bound=bound]) / typing.ParamSpec(name):
// the type variables a module's declared types name ("Callable[_P, _T]"),
// defined in the module as a Python module defines them.
py::object type_var(py::module_& m, const char* name, py::handle bound = {});
py::object param_spec(py::module_& m, const char* name);

// m.<name> = alias (a union or generic alias its declared types name), with
// its docstring.
void type_alias(py::module_& m, const char* name, py::object alias, const char* doc = nullptr);

// The docstring of an attribute of a module or class (a constant, a class
// attribute, an enum member, a typed dictionary's key), which Python keeps
// nowhere: the stub generator writes it under the attribute
// (`_vorn_native._attribute_docs()`).
void document(py::handle owner, const char* name, const char* doc);

// The type a record's constructor takes for a field whose validators accept
// more than the field's type (operator texts, mappings, tuples), which Python
// keeps nowhere: the stub generator declares the record's keyword constructor
// with it (`_vorn_native._declared_inputs()`, "module.Record.field" -> type).
void declare_input(py::handle owner, const char* name, const char* annotation);

// super(cls, self): cooperative calls from a method body of `cls` to the next
// class in the instance's method resolution order, as `super()` in a `def`.
//   pyrt::call_super(cls, self, pyrt::name<"__init__">(), encryption, batch_size);
py::object super_(py::handle cls, py::handle self);
template <typename... Args>
py::object call_super(py::handle cls, py::handle self, py::handle name, Args&&... args) {
  return super_(cls, self).attr(name)(std::forward<Args>(args)...);
}



// Python enum made through the `enum` module: kind is "Enum", "StrEnum",
// "IntEnum". Members keep the given order; a repeated value is an alias.
py::object make_enum(py::module_ module, const char* name, const char* kind,
                     const std::vector<std::pair<std::string, py::object>>& members, const char* doc = nullptr);

// Convenience for text-valued enums.
py::object make_str_enum(py::module_ module, const char* name,
                         const std::vector<std::pair<std::string, std::string>>& members, const char* doc = nullptr);

}  // namespace pyrt
