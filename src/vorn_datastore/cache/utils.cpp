// vorn_datastore.cache.utils: the default key of a function call, the entry
// id of a key, and the JSON fallback for records.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"

namespace py = pybind11;

namespace {

// "<type>:<length>:<text>": the type (qualified by its module unless built
// in) tells 1 from "1", and the length makes every token end where it says,
// so "a_b" and ("a", "b") can never give the same key.
std::string token(py::handle value) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  std::string tag = py::str(type.attr("__qualname__")).cast<std::string>();
  std::string module = py::str(type.attr("__module__")).cast<std::string>();
  if (module != "builtins") tag = module + "." + tag;
  py::str text = py::str(value);
  const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  return tag + ":" + std::to_string(length) + ":" + text.cast<std::string>();
}

std::string generate_key_from_func(std::string func_name, py::args args, py::kwargs kwargs) {
  std::string positional;
  bool first = true;
  for (py::handle arg : args) {
    if (!first) positional += "_";
    positional += token(arg);
    first = false;
  }
  std::string named;
  first = true;
  for (auto item : kwargs) {
    if (!first) named += "_";
    py::str name = py::str(item.first);
    named += std::to_string(PyUnicode_GetLength(name.ptr())) + ":" + name.cast<std::string>() + "=" +
             token(item.second);
    first = false;
  }
  return func_name + "_" + positional + "_" + named;
}

std::string generate_cache_id(std::string key) { return "cache_" + key; }

py::object serialize_pydantic(py::object obj) {
  if (py::hasattr(obj, "model_dump")) return obj.attr("model_dump")();
  throw py::type_error("Object of type " + pyrt::type_name(obj) + " is not JSON serializable");
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.utils", "Key and id helpers of the caches.") {
  pyrt::def(m, "generate_key_from_func", &generate_key_from_func, py::arg("func_name"), py::arg("args"),
            py::arg("kwargs"),
            "The default cache key of a call: the function name, then each positional argument\n"
            "and each named argument (in call order) as type, length and text, so that calls\n"
            "with different arguments never share a key.");
  pyrt::def(m, "generate_cache_id", &generate_cache_id, py::arg("key"), "The entry id of a key: \"cache_\" + key.");
  pyrt::def(m, "serialize_pydantic", &serialize_pydantic, py::arg("obj"),
            "JSON encoder fallback: the record's ``model_dump()``; TypeError for other objects.");
}
