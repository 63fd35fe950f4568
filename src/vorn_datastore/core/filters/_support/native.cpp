// The converter from the filter records to the native filter tree, and the
// private module vorn_datastore.core.filters._native that exposes it to tests.
#include "vorn_datastore/core/filters/_support/native.hpp"

#include <string>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"

namespace py = pybind11;

namespace vorn::datastore {
namespace {

pyrt::Lazy FilterClauseType{"vorn_datastore.core.filters.schema", "FilterClause"};
pyrt::Lazy QueryFilterType{"vorn_datastore.core.filters.schema", "QueryFilter"};

using pyrt::type_name;

bool is_instance(py::handle obj, py::handle type) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == type.ptr()) return true;
  int r = PyObject_IsInstance(obj.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string_view text_of(py::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr())) throw py::type_error(std::string(what) + " must be a string, got " + type_name(obj) + ".");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (!data) throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

core::FilterClause clause_from(py::handle obj) {
  py::object op = obj.attr(pyrt::name<"operator">());
  auto native_op = core::operator_from_symbol(text_of(op, "A filter operator"));
  if (!native_op) throw py::value_error("Unknown filter operator '" + py::str(op).cast<std::string>() + "'.");
  return core::FilterClause{std::string(text_of(obj.attr(pyrt::name<"key">()), "A filter key")),
                            pyrt::to_value(obj.attr(pyrt::name<"value">())), *native_op};
}

core::FilterTree tree_from(py::handle obj, py::handle clause_type, py::handle tree_type) {
  pyrt::RecursionGuard guard(" while converting a filter tree");
  py::object condition = obj.attr(pyrt::name<"condition">());
  auto native_condition = core::condition_from_symbol(text_of(condition, "A filter condition"));
  if (!native_condition)
    throw py::value_error("Unknown filter condition '" + py::str(condition).cast<std::string>() + "'.");
  core::FilterTree tree{*native_condition, {}};
  py::object children = obj.attr(pyrt::name<"filters">());
  if (!PyList_Check(children.ptr()) && !PyTuple_Check(children.ptr()))
    throw py::type_error("QueryFilter.filters must be a list, got " + type_name(children) + ".");
  tree.children.reserve(static_cast<size_t>(py::len(children)));
  for (py::handle child : children) {
    if (is_instance(child, clause_type))
      tree.children.emplace_back(clause_from(child));
    else if (is_instance(child, tree_type))
      tree.children.emplace_back(tree_from(child, clause_type, tree_type));
    else
      throw py::type_error("A filter must be a FilterClause or a QueryFilter, got " + type_name(child) + ".");
  }
  return tree;
}

}  // namespace

core::FilterTree to_native_filter(py::handle query_filter_or_clause) {
  py::handle clause_type = FilterClauseType();
  py::handle tree_type = QueryFilterType();
  if (is_instance(query_filter_or_clause, clause_type))
    return core::FilterTree{core::FilterCondition::And, {clause_from(query_filter_or_clause)}};
  if (is_instance(query_filter_or_clause, tree_type)) return tree_from(query_filter_or_clause, clause_type, tree_type);
  throw py::type_error("A filter must be a FilterClause or a QueryFilter, got " + type_name(query_filter_or_clause) +
                       ".");
}

}  // namespace vorn::datastore

PYRT_MODULE("vorn_datastore.core.filters._native", "Native filter tree hooks for tests (private).") {
  pyrt::def(
      m, "to_native_dict",
      [](py::handle filter) { return pyrt::from_value(vorn::core::to_value(vorn::datastore::to_native_filter(filter))); },
      py::arg("filter"), "Convert a filter record to the native tree and back to a plain mapping.");
}
