#include "pyrt/classes.hpp"

#include "pyrt/imports.hpp"

namespace pyrt {
namespace {

Lazy abc_ABCMeta{"abc", "ABCMeta"};
Lazy enum_module{"enum"};
Lazy inspect_Signature{"inspect", "Signature"};
Lazy inspect_Parameter{"inspect", "Parameter"};
Lazy functools_update_wrapper{"functools", "update_wrapper"};
Lazy types_MethodType{"types", "MethodType"};

// Descriptor for abstract hooks: binds like a function and carries
// __isabstractmethod__ so that abc.ABCMeta lists it.
struct AbstractHook {
  py::object func;
  py::object call(py::args args, py::kwargs kwargs) { return func(*args, **kwargs); }
};

// Function-like wrapper: calls through, binds as a method, takes attributes.
struct FunctionLike {
  py::object func;
  py::object call(py::args args, py::kwargs kwargs) { return func(*args, **kwargs); }
};

// Callable with an explicit __signature__.
struct SignedCallable {
  py::object func;
  py::object signature;
  py::object call(py::args args, py::kwargs kwargs) { return func(*args, **kwargs); }
};

}  // namespace

py::object instance_method(py::object callable) {
  PyObject* m = PyInstanceMethod_New(callable.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

ClassBuilder::ClassBuilder(py::module_ module, std::string name, std::string doc)
    : module_(std::move(module)), name_(std::move(name)), qualname_(name_), doc_(std::move(doc)) {}

ClassBuilder& ClassBuilder::base(py::handle cls) {
  bases_.append(cls);
  return *this;
}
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
ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}
ClassBuilder& ClassBuilder::raw(const char* name, py::object value) { return attr(name, std::move(value)); }

ClassBuilder& ClassBuilder::add_method(const char* name, py::object fn) {
  ns_[name] = instance_method(std::move(fn));
  return *this;
}
ClassBuilder& ClassBuilder::add_abstract(const char* name, py::object fn) {
  ns_[name] = pyrt::abstract_method(std::move(fn));
  return *this;
}
ClassBuilder& ClassBuilder::abstract_method(const char* name, const char* doc) {
  std::string cls = name_;
  std::string meth = name;
  py::cpp_function body(
      [cls, meth](py::args, py::kwargs) -> py::object {
        throw py::type_error(cls + "." + meth + " is abstract and must be implemented by a subclass.");
      },
      py::name(name), py::doc(doc ? doc : ""));
  return add_abstract(name, body);
}
ClassBuilder& ClassBuilder::add_wrapped(const char* name, const char* wrapper, py::object fn) {
  ns_[name] = py::module_::import("builtins").attr(wrapper)(std::move(fn));
  return *this;
}
ClassBuilder& ClassBuilder::add_property(const char* name, py::object get, py::object set, const char* doc) {
  ns_[name] = py::module_::import("builtins").attr("property")(get, set, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
  return *this;
}

py::object ClassBuilder::finish() {
  ns_["__module__"] = module_.attr("__name__");
  ns_["__qualname__"] = qualname_;
  if (!doc_.empty()) ns_["__doc__"] = doc_;
  // Bases that are not classes (typing.Generic[T], ...) supply their real
  // bases through __mro_entries__, as in a class statement.
  py::tuple given_bases(bases_);
  py::tuple resolved = py::module_::import("types").attr("resolve_bases")(given_bases);
  if (!resolved.equal(given_bases)) ns_["__orig_bases__"] = given_bases;
  py::list class_bases(resolved);
  py::object meta = metaclass_;
  if (!meta) {
    // the metaclass of the bases, like a class statement
    meta = class_bases.empty() ? py::object(py::module_::import("builtins").attr("type"))
                               : py::object(py::type::of(class_bases[0]));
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
  for (auto item : ns_) ns[item.first] = item.second;
  py::object cls = meta(name_, bases, ns, **kwargs_);
  if (qualname_ == name_) module_.attr(name_.c_str()) = cls;
  return cls;
}

py::object make_enum(py::module_ module, const char* name, const char* kind,
                     const std::vector<std::pair<std::string, py::object>>& members, const char* doc) {
  py::list items;
  for (const auto& [k, v] : members) items.append(py::make_tuple(k, v));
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

namespace {
// Copies the wrapped function's name and docstring onto the wrapper object.
void copy_identity(py::object wrapper, py::handle func) {
  for (const char* a : {"__name__", "__qualname__", "__doc__"})
    if (py::hasattr(func, a)) wrapper.attr(a) = func.attr(a);
}
}  // namespace

void bind_classes(py::module_& native) {
  py::class_<AbstractHook>(native, "_AbstractHook", py::dynamic_attr())
      .def(py::init([](py::object f) { return AbstractHook{std::move(f)}; }))
      .def(
          "__get__",
          [](py::object self, py::object instance, py::object /*owner*/) -> py::object {
            if (instance.is_none()) return self;
            return py::module_::import("types").attr("MethodType")(self.cast<AbstractHook&>().func, instance);
          },
          py::arg("instance"), py::arg("owner") = py::none())
      .def("__call__", &AbstractHook::call)
      .def_property_readonly("__isabstractmethod__", [](const AbstractHook&) { return true; })
      .def_property_readonly("__func__", [](const AbstractHook& h) { return h.func; });
  py::class_<FunctionLike>(native, "_Function", py::dynamic_attr())
      .def(py::init([](py::object f) { return FunctionLike{std::move(f)}; }))
      .def("__call__", &FunctionLike::call)
      .def(
          "__get__",
          [](py::object self, py::object instance, py::object /*owner*/) -> py::object {
            if (instance.is_none()) return self;
            return types_MethodType()(self, instance);
          },
          py::arg("instance"), py::arg("owner") = py::none());
  py::class_<SignedCallable>(native, "_SignedCallable", py::dynamic_attr())
      .def(py::init([](py::object f, py::object sig) { return SignedCallable{std::move(f), std::move(sig)}; }))
      .def("__call__", &SignedCallable::call)
      .def_property_readonly("__signature__", [](const SignedCallable& s) { return s.signature; })
      .def_property_readonly("__wrapped__", [](const SignedCallable& s) { return s.func; });
}

py::object abstract_method(py::object callable) {
  py::object hook = py::module_::import("_vorn_native").attr("_AbstractHook")(callable);
  copy_identity(hook, callable);
  return hook;
}

py::object function_like(py::object callable, py::handle identity_of) {
  py::object fn = py::module_::import("_vorn_native").attr("_Function")(std::move(callable));
  functools_update_wrapper()(fn, identity_of);
  return fn;
}

py::object with_signature(py::object callable, const std::vector<std::string>& params) {
  py::list ps;
  auto kind = inspect_Parameter().attr("POSITIONAL_OR_KEYWORD");
  for (const auto& p : params) ps.append(inspect_Parameter()(p, kind));
  auto sig = inspect_Signature()(ps);
  py::object wrapped = py::module_::import("_vorn_native").attr("_SignedCallable")(callable, sig);
  copy_identity(wrapped, callable);
  return wrapped;
}

}  // namespace pyrt
