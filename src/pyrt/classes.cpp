#include "pyrt/classes.hpp"

#include <cstddef>

#include <structmember.h>

#include "pyrt/imports.hpp"

namespace pyrt {
namespace {

Lazy abc_ABCMeta{"abc", "ABCMeta"};
Lazy abc_ABC{"abc", "ABC"};
Lazy enum_module{"enum"};
Lazy inspect_Signature{"inspect", "Signature"};
Lazy inspect_signature{"inspect", "signature"};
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

// Callable with an explicit __signature__. Record validators go through it on
// every validation, so it is a C type that forwards the call by vectorcall
// without repacking the arguments.
struct SignedCallable {
  PyObject_HEAD
  PyObject* func;
  PyObject* signature;
  PyObject* dict;
  vectorcallfunc vectorcall;
};

PyObject* signed_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(reinterpret_cast<SignedCallable*>(self)->func, args, nargsf, kwnames);
}

int signed_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* s = reinterpret_cast<SignedCallable*>(self);
  Py_VISIT(s->func);
  Py_VISIT(s->signature);
  Py_VISIT(s->dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int signed_clear(PyObject* self) {
  auto* s = reinterpret_cast<SignedCallable*>(self);
  Py_CLEAR(s->func);
  Py_CLEAR(s->signature);
  Py_CLEAR(s->dict);
  return 0;
}

void signed_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  signed_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef signed_members[] = {
    {"__signature__", T_OBJECT, offsetof(SignedCallable, signature), READONLY, nullptr},
    {"__wrapped__", T_OBJECT, offsetof(SignedCallable, func), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(SignedCallable, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(SignedCallable, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef signed_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot signed_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(signed_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(signed_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(signed_dealloc)},
    {Py_tp_members, signed_members},
    {Py_tp_getset, signed_getset},
    {0, nullptr},
};

PyType_Spec signed_spec = {
    "_vorn_native._SignedCallable",
    sizeof(SignedCallable),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    signed_slots,
};

PyTypeObject* signed_type = nullptr;  // created by bind_classes, kept for the interpreter's life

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
ClassBuilder& ClassBuilder::attr(const char* name, py::object value, const char* annotation) {
  annotate(name, annotation);
  return attr(name, std::move(value));
}
ClassBuilder& ClassBuilder::annotate(const char* name, const char* annotation) {
  annotations_[name] = py::str(annotation);
  return *this;
}
py::object super_(py::handle cls, py::handle self) {
  PyObject* args[] = {cls.ptr(), self.ptr()};
  PyObject* s = PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), args, 2, nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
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
  if (py::len(annotations_) > 0) ns_["__annotations__"] = annotations_;
  detail::adopt_functions(ns_, qualname_, ns_["__module__"]);
  if (!doc_.empty()) ns_["__doc__"] = doc_;
  // Bases that are not classes (typing.Generic[T], ...) supply their real
  // bases through __mro_entries__, as in a class statement.
  py::tuple given_bases(bases_);
  py::tuple resolved = py::module_::import("types").attr("resolve_bases")(given_bases);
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
    if (!has_abc) class_bases.append(abc_ABC());
  }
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

void detail::adopt_functions(py::dict ns, const std::string& class_qualname, py::handle module_name) {
  for (auto item : ns) {
    py::handle member = item.second;
    py::object fn = py::reinterpret_borrow<py::object>(member);
    if (!is_native_function(fn) && py::hasattr(fn, "__func__")) fn = fn.attr("__func__");
    if (!is_native_function(fn)) continue;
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
      .def_property_readonly("__func__", [](const AbstractHook& h) { return h.func; })
      .def_property_readonly("__signature__",
                             [](const AbstractHook& h) { return inspect_signature()(h.func); });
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
  PyObject* type = PyType_FromSpec(&signed_spec);
  if (!type) throw py::error_already_set();
  signed_type = reinterpret_cast<PyTypeObject*>(type);
  native.attr("_SignedCallable") = py::reinterpret_borrow<py::object>(type);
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
  auto* obj = PyObject_GC_New(SignedCallable, signed_type);
  if (!obj) throw py::error_already_set();
  obj->func = callable.inc_ref().ptr();
  obj->signature = sig.release().ptr();
  obj->dict = nullptr;
  obj->vectorcall = signed_call;
  PyObject_GC_Track(obj);
  py::object wrapped = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
  copy_identity(wrapped, callable);
  return wrapped;
}

}  // namespace pyrt
