/*
 * Carries the translator's field descriptions from Python into native values, and native
 * translation failures back out as Python exceptions. translator_fields calls the translator and
 * passes the result to field_configs, which reads each item through entry. An empty object from
 * entry means "absent", so defaults are chosen by testing it, not by catching a KeyError.
 */
#include "vorn_datastore/data_store/redis/_support/native.hpp"

#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace vorn::datastore::redis {
namespace {

using vorn::datastore::handles::core_LoggerManager;

// A None stored in a dict comes back as None, while a None from another object's get() counts as
// absent.
py::object entry(py::handle mapping, const char* key) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    // A null result means either a missing key or a failed lookup; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  if (!PyObject_HasAttr(mapping.ptr(), pyrt::name<"get">().ptr())) return py::object();
  py::object found = pyrt::call_method(mapping, pyrt::name<"get">(), py::str(key));
  return found.is_none() ? py::object() : found;
}

}  // namespace

core::redis::FieldConfigs field_configs(py::handle list) {
  core::redis::FieldConfigs out;
  if (list.is_none()) return out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(list)) {
    core::redis::FieldConfig config;
    py::object name = entry(item, "name");
    if (name && PyUnicode_Check(name.ptr())) config.name = std::string(pyrt::utf8(name, "A field name"));
    py::object type = entry(item, "type");
    // a str enumeration member counts as its value text, as lower() reads it
    std::string type_text = !type                          ? std::string("text")
                            : PyUnicode_Check(type.ptr()) ? std::string(pyrt::utf8(type, "A field type"))
                                                          : pyrt::shown(type);
    // Lowers ASCII letters only, whatever the locale: "TAG" becomes "tag", and the bytes of
    // multi-byte UTF-8 characters stay as they are.
    for (char& c : type_text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    config.type = std::move(type_text);
    out.push_back(std::move(config));
  }
  return out;
}

void raise_translation_error(const core::redis::TranslationError& error) {
  switch (error.kind()) {
    case core::redis::ErrorKind::Type:
      throw py::type_error(error.what());
    case core::redis::ErrorKind::NotImplemented:
      // error_already_set takes over the pending Python error, so the indicator has to be set
      // before it is constructed.
      PyErr_SetString(PyExc_NotImplementedError, error.what());
      throw py::error_already_set();
    default:
      throw py::value_error(error.what());
  }
}

py::object query_logger() {
  return pyrt::call_method(core_LoggerManager()(), pyrt::name<"get_logger">(), py::str("redis_query"));
}

core::redis::FieldConfigs translator_fields(py::handle translator) {
  py::object fields = pyrt::call_method(translator, pyrt::name<"_get_filterable_fields">());
  return field_configs(fields);
}

}  // namespace vorn::datastore::redis
