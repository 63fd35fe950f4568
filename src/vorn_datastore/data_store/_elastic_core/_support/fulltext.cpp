// Small helpers of the shared full-text capability (fulltext.hpp).
#include "vorn_datastore/data_store/_elastic_core/_support/fulltext.hpp"

namespace vorn::datastore::elastic::fulltext_detail {

py::list suggestion_excludes() {
  py::list fields;
  fields.append("vector");
  fields.append("metadata");
  return fields;
}

// A value that is not a str, cannot be read as UTF-8 or names no known strategy gives "", which
// the retrieve dispatcher reports as unsupported.
std::string strategy_name(py::handle strategy) {
  if (!PyUnicode_Check(strategy.ptr()) || !pyrt::is_utf8(strategy)) return "";
  const std::string text(pyrt::utf8(strategy));
  for (const char* known : {kByField, kBm25, kAutocomplete, kAutosuggest, kShingles})
    if (text == known) return text;
  return "";
}

bool empty_query(py::handle query) {
  return query.is_none() || (PyUnicode_Check(query.ptr()) && PyUnicode_GET_LENGTH(query.ptr()) == 0);
}

// A dict is returned as it is; any other response except None must offer to_dict().
py::object plain(py::handle response) {
  if (response.is_none()) return py::none();
  if (PyDict_Check(response.ptr())) return py::reinterpret_borrow<py::object>(response);
  return py::reinterpret_borrow<py::object>(response).attr("to_dict")();
}

py::object hits_of(py::handle answer) {
  if (answer.is_none() || !PyDict_Check(answer.ptr())) return py::list();
  // PyDict_GetItemString gives a borrowed pointer, or null for a missing key, so each level of
  // answer["hits"]["hits"] is tested before it is used. The list found is borrowed into an owned
  // object that can outlive the answer.
  PyObject* hits = PyDict_GetItemString(answer.ptr(), "hits");
  if (!hits || !PyDict_Check(hits)) return py::list();
  PyObject* inner = PyDict_GetItemString(hits, "hits");
  if (!inner) return py::list();
  return py::reinterpret_borrow<py::object>(inner);
}

py::object logger(py::handle self) {
  return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"_logger">());
}

py::object normalize(py::handle self, py::handle filters) {
  return pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
}

}  // namespace vorn::datastore::elastic::fulltext_detail
