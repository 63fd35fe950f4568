#include "pyrt/records.hpp"

#include <stdexcept>
#include <string_view>

#include "pyrt/classes.hpp"
#include "pyrt/closure.hpp"
#include "pyrt/helpers.hpp"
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
Lazy pydantic_ValidationError{"pydantic_core", "ValidationError"};
Lazy pydantic_PydanticCustomError{"pydantic_core", "PydanticCustomError"};
Lazy typing_module{"typing"};
Lazy builtins_module{"builtins"};

// What a refusal of a record that hides its input shows in place of the input.
constexpr const char* kHiddenInput = "[hidden]";

// One error line of `line` (an entry of errors()) with the input replaced:
// pydantic's own error type and context when it knows the type, otherwise
// a custom error carrying the rendered message.
py::dict hidden_line(py::handle line) {
  py::dict hidden;
  hidden["loc"] = line["loc"];
  hidden["input"] = py::str(kHiddenInput);
  py::dict known = hidden.attr("copy")();
  known["type"] = line["type"];
  if (line.contains("ctx")) known["ctx"] = line["ctx"];
  py::list probe;
  probe.append(known);
  try {
    pydantic_ValidationError().attr("from_exception_data")(py::str("probe"), probe);
    return known;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_TypeError)) throw;
  }
  hidden["type"] = pydantic_PydanticCustomError()(line["type"], line["msg"]);
  return hidden;
}

// `error` again, with every line's input hidden: errors(), json() and the
// text carry no value the caller gave.
py::object hidden_validation_error(py::handle error, const char* input_type) {
  py::list lines;
  for (py::handle line : error.attr("errors")(py::arg("include_url") = false)) lines.append(hidden_line(line));
  return pydantic_ValidationError().attr("from_exception_data")(error.attr("title"), lines,
                                                                 py::arg("input_type") = input_type,
                                                                 py::arg("hide_input") = true);
}

// A method of the validator in front of a record's own: captures[0] names
// the wrapped validator's method, captures[1] the input type ("python" or
// "json"); args[0] is the front validator, whose `_inner` is the record's.
PyObject* hiding_validation(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "validator method called without its validator");
    return nullptr;
  }
  PyObject* refusal_type;  // resolved while no error is set
  try {
    refusal_type = pydantic_ValidationError().ptr();
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  }
  PyObject* inner = PyObject_GetAttrString(args[0], "_inner");
  if (!inner) return nullptr;
  PyObject* method = PyObject_GetAttr(inner, captures[0]);
  Py_DECREF(inner);
  if (!method) return nullptr;
  PyObject* result = PyObject_Vectorcall(method, args + 1, static_cast<size_t>(nargs - 1), kwnames);
  Py_DECREF(method);
  if (result || !PyErr_ExceptionMatches(refusal_type)) return result;
  try {
    py::error_already_set refused;
    py::object hidden = hidden_validation_error(refused.value(), PyUnicode_AsUTF8(captures[1]));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(hidden.ptr())), hidden.ptr());
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

// Every other attribute is the wrapped validator's.
PyObject* forward_attribute(PyObject* const*, PyObject* const* args, size_t nargsf, PyObject*) {
  if (PyVectorcall_NARGS(nargsf) != 2) {
    PyErr_SetString(PyExc_TypeError, "__getattr__ takes one name");
    return nullptr;
  }
  if (PyUnicode_Check(args[1]) && PyUnicode_CompareWithASCIIString(args[1], "_inner") == 0) {
    PyErr_SetString(PyExc_AttributeError, "_inner");  // not set yet: no look-up through itself
    return nullptr;
  }
  PyObject* inner = PyObject_GetAttrString(args[0], "_inner");
  if (!inner) return nullptr;
  PyObject* found = PyObject_GetAttr(inner, args[1]);
  Py_DECREF(inner);
  return found;
}

// The class of the validators put in front of the records that hide their
// input in errors, made once.
py::object hiding_validator_class() {
  static PyObject* cls = nullptr;  // kept for the interpreter's life
  if (cls) return py::reinterpret_borrow<py::object>(cls);
  py::dict ns;
  ns["__slots__"] = py::make_tuple("_inner");
  ns["__module__"] = py::str("_vorn_native");
  ns["__doc__"] = py::str("A record's validator whose refusals carry no input of the caller's.");
  const std::pair<const char*, const char*> methods[] = {{"validate_python", "python"},
                                                         {"validate_json", "json"},
                                                         {"validate_strings", "python"},
                                                         {"validate_assignment", "python"}};
  for (const auto& [name, input_type] : methods)
    ns[name] = closure(&hiding_validation, {py::str(name), py::str(input_type)});
  ns["__getattr__"] = closure(&forward_attribute, {});
  cls = builtins_module().attr("type")(py::str("HidingValidator"), py::make_tuple(builtins_module().attr("object")), ns)
            .release()
            .ptr();
  return py::reinterpret_borrow<py::object>(cls);
}

bool hides_input(py::handle cls) {
  py::object config = cls.attr("model_config");
  return PyObject_IsTrue(config.attr("get")("hide_input_in_errors", false).ptr()) == 1;
}

// Puts the hiding validator in front of `cls`'s own when the record hides
// its input in errors (once: a validator already in front stays).
void hide_inputs_of(py::handle cls) {
  if (!hides_input(cls)) return;
  py::object validator = cls.attr("__dict__").attr("get")("__pydantic_validator__");
  py::object front = hiding_validator_class();
  if (validator.is_none() || pyrt::isinstance(validator, front)) return;
  py::object wrapped = front.attr("__new__")(front);
  wrapped.attr("_inner") = validator;
  cls.attr("__pydantic_validator__") = wrapped;
}

// A subclass of a hiding record hides its input too.
PyObject* init_hiding_subclass(PyObject* const*, PyObject* const* args, size_t nargsf, PyObject*) {
  if (PyVectorcall_NARGS(nargsf) < 1) {
    PyErr_SetString(PyExc_TypeError, "__pydantic_init_subclass__ takes the class");
    return nullptr;
  }
  try {
    hide_inputs_of(args[0]);
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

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
RecordBuilder::RecordBuilder(RecordBuilder&&) noexcept = default;
RecordBuilder& RecordBuilder::operator=(RecordBuilder&&) noexcept = default;
RecordBuilder::~RecordBuilder() = default;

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
  // A record that hides its input in errors hides it in errors() and json()
  // too, and so do its subclasses.
  const bool hides =
      config_.contains("hide_input_in_errors") && PyObject_IsTrue(config_["hide_input_in_errors"].ptr()) == 1;
  if (hides)
    ns["__pydantic_init_subclass__"] = builtins_module().attr("classmethod")(closure(&init_hiding_subclass, {}));
  py::object meta = py::type::of(base);
  py::object cls = meta(name_, py::make_tuple(base), ns);
  hide_inputs_of(cls);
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
