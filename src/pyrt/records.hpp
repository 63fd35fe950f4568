// Records: pydantic v2 models built from C++ through pydantic.create_model,
// with validators written in C++.
//
//   pyrt::RecordBuilder r(m, "QueryOptions", "Doc.");
//   r.field("limit", pyrt::t::optional(pyrt::t::builtin("int")), py::none(), "The maximum ...", {{"ge", py::int_(0)}})
//    .model_validator_after("validate_offset_limit", [](py::object self) { ...; return self; })
//    .config("extra", py::str("ignore"));
//   py::object QueryOptions = r.finish();
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"

namespace pyrt {

namespace py = pybind11;

// Building type annotations from C++.
namespace t {
py::object builtin(const char* name);                  // int, str, float, bool, dict, list, object
py::object typing(const char* name);                   // typing.Any, ...
py::object optional(py::object tp);                    // tp | None
py::object list_of(py::object tp);                     // list[tp]
py::object dict_of(py::object key, py::object value);  // dict[key, value]
py::object union_of(std::vector<py::object> tps);      // typing.Union[...]
py::object literal(std::vector<py::object> values);    // typing.Literal[...]
}  // namespace t

// record.<name>. When `exact` (the caller knows `record` is an instance of
// exactly one of its record classes, no subclass), read by the standard
// attribute look-up: the model base defines __getattr__, which makes CPython
// send every attribute read through a slower hook that only matters when the
// standard look-up fails. Then, and otherwise, through getattr.
inline py::object record_attr(py::handle record, py::handle name, bool exact) {
  if (exact) {
    if (PyObject* found = PyObject_GenericGetAttr(record.ptr(), name.ptr())) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return record.attr(name);
}

class RecordBuilder {
 public:
  RecordBuilder(py::module_ module, std::string name, std::string doc = {});
  RecordBuilder(RecordBuilder&&) noexcept;
  RecordBuilder& operator=(RecordBuilder&&) noexcept;
  ~RecordBuilder();  // out of line, as the moves: compiled once, not in every unit that builds one

  RecordBuilder& base(py::handle cls);  // default pydantic.BaseModel
  // A field with a default (pass `required()` for a required field).
  RecordBuilder& field(const char* name, py::object annotation, py::object default_value, const char* description = nullptr,
                       std::vector<std::pair<const char*, py::object>> constraints = {});
  // A field whose default is made fresh for each record.
  RecordBuilder& field_factory(const char* name, py::object annotation, py::object factory,
                               const char* description = nullptr);
  RecordBuilder& config(const char* key, py::object value);
  // The type the constructor takes for `field` where its validators accept
  // more than the field's type ("FilterOperator | str"); the stub then
  // declares the record's keyword constructor (see declare_input).
  RecordBuilder& accepts(const char* field, const char* annotation);

  // Validators. Bodies receive exactly the arguments pydantic passes; their
  // signatures carry the types (a field validator's value has the type of
  // its field, the value pydantic has not validated yet is Any) and `doc`
  // is their docstring.
  //  after-model: (self) -> Self        before-model: (cls, data) -> data
  //  field (after/before/plain/wrap): (cls, value) -> value   [wrap: (cls, value, handler)]
  template <typename F>
  RecordBuilder& model_validator_after(const char* name, F&& f, const char* doc = nullptr) {
    return add_validator(name, "model_after", validator_function(name, std::forward<F>(f)), {}, doc);
  }
  template <typename F>
  RecordBuilder& model_validator_before(const char* name, F&& f, const char* doc = nullptr) {
    return add_validator(name, "model_before", validator_function(name, std::forward<F>(f)), {}, doc);
  }
  template <typename F>
  RecordBuilder& field_validator(const char* name, std::vector<std::string> fields, const char* mode, F&& f,
                                 const char* doc = nullptr) {
    return add_validator(name, mode, validator_function(name, std::forward<F>(f)), std::move(fields), doc);
  }
  // A plain field serializer: (self, value) -> serialised value, used for
  // both the mapping and the JSON form.
  template <typename F>
  RecordBuilder& field_serializer(const char* name, std::vector<std::string> fields, F&& f,
                                  const char* doc = nullptr) {
    return add_validator(name, "serializer", validator_function(name, std::forward<F>(f)), std::move(fields), doc);
  }
  // Plain methods, properties and class attributes on the model. Methods,
  // class methods and static methods are native functions (functions.hpp)
  // when the callable qualifies, as in ClassBuilder.
  template <typename F, typename... Extra>
  RecordBuilder& method(const char* name, F&& f, const Extra&... extra) {
    if constexpr (supports_native_function<F, Extra...>)
      return add_member(name, detail::make_function(name, "self", std::forward<F>(f), extra...), "method");
    else
      return add_member(name, instance_method(detail::method_function(name, std::forward<F>(f), extra...)), "method");
  }
  template <typename F, typename... Extra>
  RecordBuilder& classmethod(const char* name, F&& f, const Extra&... extra) {
    if constexpr (supports_native_function<F, Extra...>)
      return add_member(name, detail::make_function(name, "cls", std::forward<F>(f), extra...), "classmethod");
    else
      return add_member(name, detail::method_function(name, std::forward<F>(f), extra...), "classmethod");
  }
  template <typename F, typename... Extra>
  RecordBuilder& staticmethod(const char* name, F&& f, const Extra&... extra) {
    if constexpr (supports_native_function<F, Extra...>)
      return add_member(name, detail::make_function(name, nullptr, std::forward<F>(f), extra...), "staticmethod");
    else
      return add_member(name, py::cpp_function(std::forward<F>(f), py::name(name), extra...), "staticmethod");
  }
  template <typename G>
  RecordBuilder& property(const char* name, G&& getter, const char* doc = nullptr) {
    return add_property(name, detail::accessor_function(name, std::forward<G>(getter)), doc);
  }
  // Any ready-made object in the class namespace (a descriptor, a ClassVar value, ...).
  RecordBuilder& raw(const char* name, py::object value);

  py::object finish();  // creates the model, binds it in the module, returns it

  static py::object required();  // marker for required fields

 private:
  template <typename F>
  static py::object validator_function(const char* name, F&& f) {
    return py::cpp_function(std::forward<F>(f), py::name(name));
  }
  RecordBuilder& add_validator(const char* name, const char* mode, py::object fn, std::vector<std::string> fields,
                               const char* doc);
  // The declared type of a field of this record (typing.Any when it is not one).
  py::object field_type(const std::string& field) const;
  RecordBuilder& add_member(const char* name, py::object fn, const char* kind);
  RecordBuilder& add_property(const char* name, py::object getter, const char* doc);

  py::module_ module_;
  std::string name_;
  std::string doc_;
  py::object base_;
  py::dict fields_;
  py::dict validators_;
  py::dict config_;
  std::vector<std::pair<std::string, py::object>> members_;
  std::vector<std::pair<const char*, const char*>> inputs_;  // field -> type its constructor takes
};

}  // namespace pyrt
