/*
 * Builds the keyword dicts of get and delete in layers, where a later layer overwrites an earlier
 * one. start lays down the extra arguments and then the translated filter parts, and
 * build_get_kwargs sets include, limit and offset on top. matches_nothing reads the finished dict,
 * so it belongs between building a request and sending it.
 */
#include "vorn_datastore/data_store/chroma/_support/requests.hpp"

#include "pyrt/call.hpp"
#include "pyrt/imports.hpp"

namespace vorn::datastore::chroma {
namespace {

void set(py::dict& out, const char* key, py::handle value) {
  if (PyDict_SetItemString(out.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::dict start(py::handle filters, py::handle translator, py::handle extra) {
  py::object components = pyrt::call_method(translator, pyrt::name<"translate">(), filters);
  py::dict out;
  // Extra goes in first so the filter wins: extra {"where": A, "x": 1} with a translated condition
  // B ends as {"where": B, "x": 1}.
  if (extra && !extra.is_none())
    if (PyDict_Update(out.ptr(), extra.ptr()) < 0) throw py::error_already_set();
  if (components.is_none()) return out;
  py::object parts = components_to_dict(components);
  if (!parts.is_none())
    if (PyDict_Update(out.ptr(), parts.ptr()) < 0) throw py::error_already_set();
  return out;
}

}  // namespace

py::object components_to_dict(py::handle components) {
  py::object where = components.attr(pyrt::name<"where_condition">());
  py::object where_document = components.attr(pyrt::name<"where_document">());
  py::object ids = components.attr(pyrt::name<"id_values">());
  py::dict out;
  if (!where.is_none()) set(out, "where", where);
  if (!where_document.is_none()) set(out, "where_document", where_document);
  if (!ids.is_none()) set(out, "ids", ids);
  if (PyDict_GET_SIZE(out.ptr()) == 0) return py::none();
  return out;
}

py::dict build_get_kwargs(py::handle filters, py::handle translator, py::handle include, py::handle limit,
                          py::handle offset, py::handle extra) {
  py::dict out = start(filters, translator, extra);
  if (include && !include.is_none()) set(out, "include", include);
  // Only None leaves an argument out; a limit of 0 or an empty include list is still sent.
  if (limit && !limit.is_none()) set(out, "limit", limit);
  if (offset && !offset.is_none()) set(out, "offset", offset);
  return out;
}

py::dict build_delete_kwargs(py::handle filters, py::handle translator, py::handle extra) {
  return start(filters, translator, extra);
}

bool matches_nothing(py::handle kwargs) {
  PyObject* ids = PyDict_GetItemString(kwargs.ptr(), "ids");  // borrowed
  // No id list means no restriction by id, which is the opposite of an empty list.
  if (!ids || ids == Py_None) return false;
  const Py_ssize_t n = PyObject_Length(ids);
  if (n < 0) throw py::error_already_set();
  return n == 0;
}

}  // namespace vorn::datastore::chroma
