#include "pyrt/records.hpp"

#include <stdexcept>
#include <string_view>

#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"

namespace pyrt {
namespace {

Lazy pydantic_BaseModel{"pydantic", "BaseModel"};
Lazy pydantic_Field{"pydantic", "Field"};
Lazy pydantic_ConfigDict{"pydantic", "ConfigDict"};
Lazy pydantic_model_validator{"pydantic", "model_validator"};
Lazy pydantic_field_validator{"pydantic", "field_validator"};
Lazy pydantic_field_serializer{"pydantic", "field_serializer"};
Lazy pydantic_fields_PydanticUndefined{"pydantic_core", "PydanticUndefined"};
Lazy typing_module{"typing"};
Lazy builtins_module{"builtins"};

}  // namespace

namespace t {
py::object builtin(const char* name) { return builtins_module().attr(name); }
py::object typing(const char* name) { return typing_module().attr(name); }
py::object optional(py::object tp) { return typing("Optional")[tp]; }
py::object list_of(py::object tp) { return builtin("list")[tp]; }
py::object dict_of(py::object key, py::object value) { return builtin("dict")[py::make_tuple(key, value)]; }
py::object union_of(std::vector<py::object> tps) {
  py::tuple args(tps.size());
  for (size_t i = 0; i < tps.size(); ++i) args[i] = tps[i];
  return typing("Union")[args];
}
py::object literal(std::vector<py::object> values) {
  py::tuple args(values.size());
  for (size_t i = 0; i < values.size(); ++i) args[i] = values[i];
  return typing("Literal")[args];
}
}  // namespace t

RecordBuilder::RecordBuilder(py::module_ module, std::string name, std::string doc)
    : module_(std::move(module)), name_(std::move(name)), doc_(std::move(doc)) {}

py::object RecordBuilder::required() { return py::reinterpret_borrow<py::object>(pydantic_fields_PydanticUndefined()); }

RecordBuilder& RecordBuilder::base(py::handle cls) {
  base_ = py::reinterpret_borrow<py::object>(cls);
  return *this;
}

RecordBuilder& RecordBuilder::field(const char* name, py::object annotation, py::object default_value,
                                    const char* description,
                                    std::vector<std::pair<const char*, py::object>> constraints) {
  py::dict kw;
  if (description) kw["description"] = description;
  for (auto& [k, v] : constraints) kw[k] = v;
  py::object info = pydantic_Field()(default_value, **kw);
  fields_[name] = py::make_tuple(annotation, info);
  return *this;
}

RecordBuilder& RecordBuilder::field_factory(const char* name, py::object annotation, py::object factory,
                                            const char* description) {
  py::dict kw;
  kw["default_factory"] = factory;
  if (description) kw["description"] = description;
  fields_[name] = py::make_tuple(annotation, pydantic_Field()(**kw));
  return *this;
}

RecordBuilder& RecordBuilder::config(const char* key, py::object value) {
  config_[key] = std::move(value);
  return *this;
}

py::object RecordBuilder::field_type(const std::string& field) const {
  if (fields_.contains(field)) return fields_[py::str(field)].cast<py::tuple>()[0];
  return t::typing("Any");
}

RecordBuilder& RecordBuilder::add_validator(const char* name, const char* mode, py::object fn,
                                            std::vector<std::string> fields, const char* doc) {
  // The signature pydantic reads (it inspects the parameters) and stubs show.
  const std::string_view kind(mode);
  py::object any = t::typing("Any");
  py::object value_type = fields.size() == 1 ? field_type(fields[0]) : any;
  std::vector<SignedParam> params;
  py::object result;
  if (kind == "model_after") {
    params = {{"self", {}}};
    result = py::str(name_);
  } else if (kind == "model_before") {
    params = {{"cls", {}}, {"data", any}};
    result = any;
  } else if (kind == "serializer") {
    params = {{"self", {}}, {"value", value_type}};
    result = any;
  } else if (kind == "wrap") {
    params = {{"cls", {}}, {"value", any}, {"handler", py::str("ValidatorFunctionWrapHandler")}};
    result = value_type;
  } else {  // field validators: after sees the validated value, before and plain the raw input
    params = {{"cls", {}}, {"value", kind == "after" ? value_type : any}};
    result = kind == "before" ? any : value_type;
  }
  py::object signed_fn = with_signature(std::move(fn), params, result);
  // The identity a validator written in the class body has.
  signed_fn.attr("__qualname__") = py::str(name_ + "." + name);
  signed_fn.attr("__module__") = module_.attr("__name__");
  signed_fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::none();
  std::string m(mode);
  py::object decorated;
  if (m == "model_after") {
    decorated = pydantic_model_validator()(py::arg("mode") = "after")(instance_method(signed_fn));
  } else if (m == "model_before") {
    decorated = pydantic_model_validator()(py::arg("mode") = "before")(
        builtins_module().attr("classmethod")(signed_fn));
  } else if (m == "serializer") {
    py::tuple names(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) names[i] = fields[i];
    decorated = pydantic_field_serializer()(*names, py::arg("mode") = "plain")(instance_method(signed_fn));
  } else {
    py::tuple names(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) names[i] = fields[i];
    decorated = pydantic_field_validator()(*names, py::arg("mode") = mode)(
        builtins_module().attr("classmethod")(signed_fn));
  }
  validators_[name] = decorated;
  return *this;
}

// `fn` binds as a method by itself (a native function, or a pybind11
// function wrapped as an instance method) for kind "method".
RecordBuilder& RecordBuilder::add_member(const char* name, py::object fn, const char* kind) {
  std::string k(kind);
  py::object member = k == "method" ? std::move(fn) : builtins_module().attr(kind)(std::move(fn));
  if (k == "method") {
    // pydantic takes any attribute it does not know as a field missing its
    // annotation; native methods are of a type it must be told to ignore.
    py::object ignored = config_.contains("ignored_types") ? py::object(config_["ignored_types"]) : py::tuple();
    py::object method_type = py::type::of(member);
    if (!ignored.contains(method_type)) config_["ignored_types"] = ignored + py::make_tuple(method_type);
  }
  members_.emplace_back(name, member);
  return *this;
}

RecordBuilder& RecordBuilder::add_property(const char* name, py::object getter, const char* doc) {
  members_.emplace_back(name, builtins_module().attr("property")(getter, py::none(), py::none(),
                                                                    doc ? py::object(py::str(doc)) : py::none()));
  return *this;
}

RecordBuilder& RecordBuilder::raw(const char* name, py::object value) {
  members_.emplace_back(name, std::move(value));
  return *this;
}

py::object RecordBuilder::finish() {
  // Exactly what a class statement does: a namespace with annotations,
  // defaults, model_config and decorated validators, given to the metaclass.
  py::object base = base_ ? base_ : py::reinterpret_borrow<py::object>(pydantic_BaseModel());
  py::dict ns;
  ns["__module__"] = module_.attr("__name__");
  ns["__qualname__"] = name_;
  if (!doc_.empty()) ns["__doc__"] = doc_;
  py::dict annotations;
  for (auto item : fields_) {
    auto pair = item.second.cast<py::tuple>();
    annotations[item.first] = pair[0];
    ns[item.first] = pair[1];
  }
  ns["__annotations__"] = annotations;
  if (py::len(config_) > 0) ns["model_config"] = pydantic_ConfigDict()(**config_);
  for (auto item : validators_) ns[item.first] = item.second;
  for (auto& [n, v] : members_) ns[n.c_str()] = v;
  detail::adopt_functions(ns, name_, ns["__module__"]);
  py::object meta = py::type::of(base);
  py::object cls = meta(name_, py::make_tuple(base), ns);
  module_.attr(name_.c_str()) = cls;
  for (const auto& [field, annotation] : inputs_) declare_input(cls, field, annotation);
  return cls;
}

RecordBuilder& RecordBuilder::accepts(const char* field, const char* annotation) {
  if (!fields_.contains(field)) throw std::logic_error(name_ + ".accepts: no field " + field);
  inputs_.emplace_back(field, annotation);
  return *this;
}

}  // namespace pyrt
