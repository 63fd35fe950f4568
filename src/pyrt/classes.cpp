/*
 * Collects the parts of a Python class in dictionaries and lists, then builds the class by
 * following the steps of a class statement: resolve bases, choose the metaclass, prepare the
 * namespace, call the metaclass. The chained builder calls only record state; finish() does the
 * work and must come last. Wrappers for methods and abstract hooks are made while recording, and
 * finish() gives native functions their final qualified names. Two process-wide registries, filled
 * as modules are built, hold attribute docstrings and constructor input types, which Python code
 * reads through functions bound by bind_classes.
 */
#include "pyrt/classes.hpp"

#include <map>

#include "pyrt/closure.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"

namespace pyrt {
namespace {

Lazy abc_ABCMeta{"abc", "ABCMeta"};
Lazy abc_ABC{"abc", "ABC"};
Lazy enum_module{"enum"};
using pyrt::stdlib::inspect_Signature;
using pyrt::stdlib::inspect_Parameter;
Lazy functools_update_wrapper{"functools", "update_wrapper"};
Lazy typing_TypeVar{"typing", "TypeVar"};
Lazy typing_ParamSpec{"typing", "ParamSpec"};

}  // namespace

// Built-in function objects are not descriptors, so one stored directly in a class would be called
// without self. The instancemethod wrapper adds the binding and exposes the callable as __func__,
// which states_difference and adopt_functions rely on.
py::object instance_method(py::object callable) {
  PyObject* m = PyInstanceMethod_New(callable.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

ClassBuilder::ClassBuilder(py::module_ module, std::string name, std::string doc)
    : module_(std::move(module)), name_(std::move(name)), qualname_(name_), doc_(std::move(doc)) {}
ClassBuilder::ClassBuilder(ClassBuilder&&) noexcept = default;
ClassBuilder& ClassBuilder::operator=(ClassBuilder&&) noexcept = default;
ClassBuilder::~ClassBuilder() = default;

ClassBuilder& ClassBuilder::base(py::handle cls) {
  bases_.append(cls);
  return *this;
}
// finish() recognises this exact metaclass by identity and may add abc.ABC to the bases. A
// subclass of ABCMeta given through metaclass() does not get that treatment.
ClassBuilder& ClassBuilder::abc() { return metaclass(abc_ABCMeta()); }
ClassBuilder& ClassBuilder::metaclass(py::handle meta) {
  metaclass_ = py::reinterpret_borrow<py::object>(meta);
  return *this;
}
ClassBuilder& ClassBuilder::qualname(std::string q) {
  qualname_ = std::move(q);
  return *this;
}
ClassBuilder& ClassBuilder::kwarg(const char* name, py::object value) {
  kwargs_[name] = std::move(value);
  return *this;
}
// Setting a name twice keeps the last value but the first position, since the namespace is an
// ordinary dict.
ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}
ClassBuilder& ClassBuilder::attr(const char* name, py::object value, const char* annotation, const char* doc) {
  annotate(name, annotation, doc);
  return attr(name, std::move(value));
}
ClassBuilder& ClassBuilder::annotate(const char* name, const char* annotation, const char* doc) {
  annotations_[name] = py::str(annotation);
  // Only the two pointers are stored, not the text, so both strings must stay alive until finish()
  // has run. String literals do.
  if (doc) docs_.emplace_back(name, doc);
  return *this;
}
void module_attr(py::module_& m, const char* name, py::object value, const char* annotation, const char* doc) {
  m.attr(name) = std::move(value);
  if (!py::hasattr(m, "__annotations__")) m.attr("__annotations__") = py::dict();
  m.attr("__annotations__")[name] = py::str(annotation);
  if (doc) document(m, name, doc);
}

py::object type_var(py::module_& m, const char* name, py::handle bound) {
  py::object variable = bound ? typing_TypeVar()(name, py::arg("bound") = bound) : typing_TypeVar()(name);
  // typing derives __module__ from the calling Python frame, which is not this module when the
  // call comes from C++, so it is set by hand.
  variable.attr("__module__") = m.attr("__name__");
  m.attr(name) = variable;
  return variable;
}

py::object param_spec(py::module_& m, const char* name) {
  py::object variable = typing_ParamSpec()(name);
  variable.attr("__module__") = m.attr("__name__");
  m.attr(name) = variable;
  return variable;
}

void type_alias(py::module_& m, const char* name, py::object alias, const char* doc) {
  m.attr(name) = std::move(alias);
  if (doc) document(m, name, doc);
}

namespace {
// "module.Class.attr" / "module.attr" -> docstring; filled as modules are built.
std::map<std::string, std::string>& attribute_docs() {
  static auto* docs = new std::map<std::string, std::string>;  // never destroyed: read at any time
  return *docs;
}
// "module.Record.field" -> the type its constructor takes; filled as modules are built.
std::map<std::string, std::string>& declared_inputs() {
  static auto* inputs = new std::map<std::string, std::string>;  // never destroyed: read at any time
  return *inputs;
}
// "module.Class.name" / "module.name"
std::string dotted_name(py::handle owner, const char* name) {
  // A module contributes its name, a class its module plus qualified name. For a class Outer.Inner
  // in module a.b, the attribute x gives "a.b.Outer.Inner.x".
  std::string key = PyModule_Check(owner.ptr())
                        ? py::str(owner.attr("__name__")).cast<std::string>()
                        : py::str(owner.attr("__module__")).cast<std::string>() + "." +
                              py::str(owner.attr("__qualname__")).cast<std::string>();
  return key + "." + name;
}
py::cpp_function registry_reader(std::map<std::string, std::string>& (*registry)(), const char* name,
                                 const char* doc) {
  // The registry is looked up on each call, so entries added after binding show up. The result is
  // a new dict, and changing it does not touch the registry.
  return py::cpp_function(
      [registry] {
        py::dict out;
        for (const auto& [key, text] : registry()) out[py::str(key)] = py::str(text);
        return out;
      },
      py::name(name), py::doc(doc));
}
}  // namespace

void document(py::handle owner, const char* name, const char* doc) { attribute_docs()[dotted_name(owner, name)] = doc; }

void declare_input(py::handle owner, const char* name, const char* annotation) {
  declared_inputs()[dotted_name(owner, name)] = annotation;
}

py::object super_(py::handle cls, py::handle self) {
  PyObject* args[] = {cls.ptr(), self.ptr()};
  // No PY_VECTORCALL_ARGUMENTS_OFFSET here: the array has no spare slot before its first element
  // for the callee to overwrite.
  PyObject* s = PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), args, 2, nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}
ClassBuilder& ClassBuilder::raw(const char* name, py::object value) { return attr(name, std::move(value)); }

ClassBuilder& ClassBuilder::add_method(const char* name, py::object fn) {
  ns_[name] = instance_method(std::move(fn));
  return *this;
}
ClassBuilder& ClassBuilder::states_difference(const char* name, const char* what) {
  // The method must already be registered under this name; otherwise the lookup raises KeyError.
  py::object fn = ns_[name];
  py::object func = py::getattr(fn, "__func__", fn);
  py::tuple stated = py::getattr(func, "__override_differences__", py::tuple());
  // The note goes on the inner function, not on its binding wrapper, and is appended to the
  // existing tuple, so repeated calls for one method add up.
  func.attr("__override_differences__") = stated + py::make_tuple(py::str(what));
  return *this;
}
ClassBuilder& ClassBuilder::add_abstract(const char* name, py::object fn) {
  // The pyrt:: qualifier is needed because the member template abstract_method hides the free
  // function of the same name.
  ns_[name] = pyrt::abstract_method(std::move(fn));
  return *this;
}
ClassBuilder& ClassBuilder::add_wrapped(const char* name, const char* wrapper, py::object fn) {
  ns_[name] = py::module_::import("builtins").attr(wrapper)(std::move(fn));
  return *this;
}
ClassBuilder& ClassBuilder::add_property(const char* name, py::object get, py::object set, const char* doc) {
  // None as the setter makes the property read-only. The deleter is None in either case.
  ns_[name] = py::module_::import("builtins").attr("property")(get, set, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
  return *this;
}

py::object ClassBuilder::finish() {
  ns_["__module__"] = module_.attr("__name__");
  ns_["__qualname__"] = qualname_;
  if (py::len(annotations_) > 0) ns_["__annotations__"] = annotations_;
  // Runs once all members are recorded, because the qualified name may be set at any point in the
  // chain before finish().
  detail::adopt_functions(ns_, qualname_, ns_["__module__"]);
  if (!doc_.empty()) ns_["__doc__"] = doc_;
  // Bases that are not classes (typing.Generic[T], ...) supply their real
  // bases through __mro_entries__, as in a class statement.
  py::tuple given_bases(bases_);
  py::tuple resolved = py::module_::import("types").attr("resolve_bases")(given_bases);
  // For a base such as typing.Generic[T], resolution yields Generic, the tuples differ, and the
  // original is kept for code that inspects type arguments. Plain classes resolve to an equal
  // tuple and add nothing.
  if (!resolved.equal(given_bases)) ns_["__orig_bases__"] = given_bases;
  py::list class_bases(resolved);
  // An abstract class with no abstract base derives from abc.ABC, as
  // `class X(ABC)` does, not from object with ABCMeta as its metaclass.
  if (metaclass_ && metaclass_.is(abc_ABCMeta())) {
    bool has_abc = false;
    for (auto b : class_bases) {
      const int r = PyObject_IsSubclass(b.ptr(), abc_ABC().ptr());
      if (r < 0) throw py::error_already_set();
      has_abc = has_abc || r != 0;
    }
    // Appended last, so the given bases stay ahead of ABC in the method resolution order. A lone
    // non-abstract base B becomes (B, ABC); with no base the result is (ABC,).
    if (!has_abc) class_bases.append(abc_ABC());
  }
  py::object meta = metaclass_;
  if (!meta) {
    // the metaclass of the bases, like a class statement
    meta = class_bases.empty() ? py::object(py::module_::import("builtins").attr("type"))
                               : py::object(py::type::of(class_bases[0]));
    // Moves to a base's metaclass when it is the same as or derived from the current choice. For
    // bases with metaclasses type and ABCMeta the result is ABCMeta in either order. Unrelated
    // metaclasses are not reconciled here; type itself raises TypeError for such a conflict when
    // the class is created.
    for (auto b : class_bases) {
      py::object mb = py::type::of(b);
      if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(mb.ptr()), reinterpret_cast<PyTypeObject*>(meta.ptr())))
        meta = mb;
    }
  }
  py::tuple bases = class_bases.empty() ? py::make_tuple(py::module_::import("builtins").attr("object"))
                                       : py::tuple(class_bases);
  // __prepare__ lets metaclasses that need a special namespace have it.
  py::object ns = meta.attr("__prepare__")(name_, bases, **kwargs_);
  // Copied item by item because __prepare__ may return a special mapping that reacts to each
  // assignment. Members arrive in the order they were recorded.
  for (auto item : ns_) ns[item.first] = item.second;
  // The class keywords go to both __prepare__ and the metaclass call, as in a class statement.
  py::object cls = meta(name_, bases, ns, **kwargs_);
  // Kept where the metaclass drops the given bases (a typed dictionary's
  // bases become `dict`), as Python 3.12 keeps them.
  if (!given_bases.empty() && !py::tuple(cls.attr("__bases__")).equal(given_bases) &&
      !ns.contains("__orig_bases__"))
    cls.attr("__orig_bases__") = given_bases;
  // A qualified name different from the plain name marks a nested class. It is not bound in the
  // module, so the caller has to attach the returned class to its owner.
  if (qualname_ == name_) module_.attr(name_.c_str()) = cls;
  // Must follow creation: the registry key is built from the finished class's __module__ and
  // __qualname__.
  for (const auto& [attr_name, doc] : docs_) document(cls, attr_name, doc);
  return cls;
}

py::object make_enum(py::module_ module, const char* name, const char* kind,
                     const std::vector<std::pair<std::string, py::object>>& members, const char* doc) {
  py::list items;
  for (const auto& [k, v] : members) items.append(py::make_tuple(k, v));
  // Module and qualified name are passed explicitly because enum would otherwise guess the module
  // from the calling Python frame, and pickling finds members through these names.
  py::object cls = enum_module().attr(kind)(name, items, py::arg("module") = module.attr("__name__"),
                                              py::arg("qualname") = name);
  if (doc) cls.attr("__doc__") = doc;
  module.attr(name) = cls;
  return cls;
}

py::object make_str_enum(py::module_ module, const char* name,
                         const std::vector<std::pair<std::string, std::string>>& members, const char* doc) {
  std::vector<std::pair<std::string, py::object>> items;
  items.reserve(members.size());
  for (const auto& [k, v] : members) items.emplace_back(k, py::str(v));
  return make_enum(module, name, "StrEnum", items, doc);
}

void detail::adopt_functions(py::dict ns, const std::string& class_qualname, py::handle module_name) {
  for (auto item : ns) {
    py::handle member = item.second;
    py::object fn = py::reinterpret_borrow<py::object>(member);
    // Looks one level inside wrappers such as classmethod. A property has no __func__, so its
    // accessors are not reached and keep their names.
    if (!is_native_function(fn) && py::hasattr(fn, "__func__")) fn = fn.attr("__func__");
    if (!is_native_function(fn)) continue;
    // The namespace key decides the name: class "Cache" with key "store" gives "Cache.store",
    // whatever name the function was made with.
    py::str qualname(class_qualname + "." + py::str(item.first).cast<std::string>());
    fn.attr("__qualname__") = qualname;
    fn.attr("__module__") = module_name;
    if (!member.is(fn)) {  // classmethod, staticmethod and abstract hooks keep a copy of both
      member.attr("__qualname__") = qualname;
      member.attr("__module__") = module_name;
    }
  }
}

namespace {
// Copies the wrapped function's name, docstring, typed forms and coroutine markers onto the wrapper
// object, so an abstract coroutine hook reads as a coroutine function, as `@abstractmethod async def` does.
void copy_identity(py::object wrapper, py::handle func) {
  // Attributes the function lacks are skipped, so the wrapper does not gain empty markers that
  // would change how inspection tools classify it.
  for (const char* a : {"__name__", "__qualname__", "__doc__", "__overloads__", "_is_coroutine", "_is_coroutine_marker",
                        "__code__", "__defaults__", "__kwdefaults__", "__hook__", "__hook_differences__"})
    if (py::hasattr(func, a)) wrapper.attr(a) = func.attr(a);
}
}  // namespace

void bind_closure(py::module_& native);
void bind_hooks(py::module_& native);

void bind_classes(py::module_& native) {
  bind_closure(native);
  bind_hooks(native);
  native.attr("_attribute_docs") = registry_reader(&attribute_docs, "_attribute_docs",
                                                   "Attribute docstrings given in C++: \"module.Class.attr\" -> text.");
  native.attr("_declared_inputs") = registry_reader(
      &declared_inputs, "_declared_inputs", "Types record constructors take: \"module.Record.field\" -> type text.");
}

py::object abstract_method(py::object callable) {
  py::object hook = closure(&forward_to_first, {callable}, ClosureKind::abstract);
  // The qualified name copied here is provisional. When the hook wraps a native function,
  // adopt_functions later rewrites it on both the hook and the function inside.
  copy_identity(hook, callable);
  return hook;
}

py::object function_like(py::object callable, py::handle identity_of) {
  py::object fn = closure(&forward_to_first, {callable}, ClosureKind::function);
  functools_update_wrapper()(fn, identity_of);
  return fn;
}

py::object with_signature(py::object callable, const std::vector<SignedParam>& params, py::object result) {
  py::list ps;
  // One kind serves all parameters. A parameter "v" annotated int, then "info" without annotation,
  // and a result of str give the signature (v: int, info) -> str.
  auto kind = inspect_Parameter().attr("POSITIONAL_OR_KEYWORD");
  for (const auto& p : params) {
    if (p.annotation)
      ps.append(inspect_Parameter()(p.name, kind, py::arg("annotation") = p.annotation));
    else
      ps.append(inspect_Parameter()(p.name, kind));
  }
  py::object wrapped = closure(&forward_to_first, {callable});
  // inspect.signature reads __signature__ before trying to work one out from the callable, so this
  // is what libraries see.
  wrapped.attr("__signature__") = result ? inspect_Signature()(ps, py::arg("return_annotation") = result)
                                         : inspect_Signature()(ps);
  // Only the name is taken over: a pybind11 function's qualified name, module
  // and docstring (its `(arg0: object, ...)` line) are not the callable's, and
  // no __wrapped__ leads to that unnamed signature. The caller gives the
  // qualified name, module and docstring where the callable lives.
  py::object name = callable.attr("__name__");
  wrapped.attr("__name__") = name;
  wrapped.attr("__qualname__") = name;
  wrapped.attr("__doc__") = py::none();
  return wrapped;
}

}  // namespace pyrt
