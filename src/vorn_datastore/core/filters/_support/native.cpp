// The converter from the filter records to the native filter tree, and the
// private module vorn_datastore.core.filters._native that exposes it to tests.
#include "vorn_datastore/core/filters/_support/native.hpp"

#include <string>

#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace py = pybind11;

namespace vorn::datastore {
namespace {

using vorn::datastore::handles::schema_FilterClause;
using vorn::datastore::handles::schema_QueryFilter;

using pyrt::type_name;


// Turns a filter record into a native tree by walking it from the top: to_native_filter fetches
// the two record classes, tree_from recurses through nested trees, and clause_from converts each
// leaf. Operators and conditions are read as text and looked up by symbol, so an unknown one ends
// the whole conversion with a ValueError. The integers setting travels unchanged down to the leaf
// values. The module at the end exposes the round trip to a plain mapping.
core::FilterClause clause_from(py::handle obj, pyrt::Integers integers) {
  py::object op = obj.attr(pyrt::name<"operator">());
  auto native_op = core::operator_from_symbol(pyrt::utf8(op, "A filter operator"));
  // The lookup result is empty for an unknown symbol and must be tested before clause_from
  // dereferences it below.
  if (!native_op) throw py::value_error("Unknown filter operator '" + pyrt::shown(op) + "'.");
  py::object key = obj.attr(pyrt::name<"key">());
  std::string native_key(pyrt::utf8(key, "A filter key"));
  core::Value value = pyrt::to_value(obj.attr(pyrt::name<"value">()), integers);
  return core::FilterClause{std::move(native_key), std::move(value), *native_op};
}

core::FilterTree tree_from(py::handle obj, py::handle clause_type, py::handle tree_type, pyrt::Integers integers) {
  // The depth of the recursion comes from the caller's data, so the guard is taken before a child
  // is visited.
  pyrt::RecursionGuard guard(" while converting a filter tree");
  py::object condition = obj.attr(pyrt::name<"condition">());
  auto native_condition = core::condition_from_symbol(pyrt::utf8(condition, "A filter condition"));
  if (!native_condition)
    throw py::value_error("Unknown filter condition '" + pyrt::shown(condition) + "'.");
  core::FilterTree tree{*native_condition, {}};
  py::object children = obj.attr(pyrt::name<"filters">());
  // Subclasses of list and tuple pass; a set or a generator is refused here instead of being
  // iterated.
  if (!PyList_Check(children.ptr()) && !PyTuple_Check(children.ptr()))
    throw py::type_error("QueryFilter.filters must be a list, got " + type_name(children) + ".");
  tree.children.reserve(static_cast<size_t>(py::len(children)));
  for (py::handle child : children) {
    if (pyrt::isinstance(child, clause_type))
      tree.children.emplace_back(clause_from(child, integers));
    else if (pyrt::isinstance(child, tree_type))
      tree.children.emplace_back(tree_from(child, clause_type, tree_type, integers));
    else
      throw py::type_error("A filter must be a FilterClause or a QueryFilter, got " + type_name(child) + ".");
  }
  return tree;
}

}  // namespace

core::FilterTree to_native_filter(py::handle query_filter_or_clause, pyrt::Integers integers) {
  // Both classes are fetched once here and handed down, so the recursion does not fetch them again
  // for each node.
  py::handle clause_type = schema_FilterClause();
  py::handle tree_type = schema_QueryFilter();
  if (pyrt::isinstance(query_filter_or_clause, clause_type))
    return core::FilterTree{core::FilterCondition::And, {clause_from(query_filter_or_clause, integers)}};
  if (pyrt::isinstance(query_filter_or_clause, tree_type)) return tree_from(query_filter_or_clause, clause_type, tree_type, integers);
  throw py::type_error("A filter must be a FilterClause or a QueryFilter, got " + type_name(query_filter_or_clause) +
                       ".");
}

}  // namespace vorn::datastore

PYRT_MODULE("vorn_datastore.core.filters._native", "Native filter tree hooks for tests (private).") {
  // The call leaves out the integers argument, so this hook converts under the default Int64
  // setting.
  pyrt::def(
      m, "to_native_dict",
      [](py::handle filter) { return pyrt::from_value(vorn::core::to_value(vorn::datastore::to_native_filter(filter))); },
      pyrt::arg("filter", "FilterClause | QueryFilter"), "Convert a filter record to the native tree and back to a plain mapping.",
      pyrt::result_type{"dict[str, Any]"});
}
