// vorn_datastore.core.filters.filter: one builder per operator, and the
// logical builders and_, or_ and not_.
#include <map>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "pyrt/compat.hpp"
#include "pyrt/call.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_datastore/core/filters/filter.hpp"
#include "vorn_datastore/core/filters/schema.hpp"

namespace py = pybind11;

namespace {

// Builds filter records for Python and C++ callers. A table row gives a builder its name, operator
// and texts, and the module body turns the rows into functions that end in clause, while and_, or_
// and not_ call QueryFilter themselves. clause has two paths: the first plain clause goes through
// pydantic and direct_clause studies the result, after which later plain clauses may be assembled
// without validation. The state behind this lives in function-local statics, filled on first use
// and kept for the life of the process.
struct ClauseBuilder {
  const char* name;
  const char* op;     // member name of FilterOperator
  const char* param;  // "value" or "values"
  const char* type;   // its declared type
  const char* doc;
};

// The documented meaning of each builder, in the order of FilterOperator.
constexpr ClauseBuilder kClauseBuilders[] = {
    {"eq", "EQ", "value", "FilterValue",
     "Match when the field value is exactly equal to the specified value.\n\n"
     "Works with strings, numbers, booleans, and other scalar types."},
    {"ne", "NE", "value", "FilterValue",
     "Match when the field value is not equal to the specified value.\n\n"
     "Matches all values except this one."},
    {"gt", "GT", "value", "int | float | str",
     "Match when the field value is strictly greater than the specified value.\n\n"
     "Only works with numeric fields (int or float)."},
    {"lt", "LT", "value", "int | float | str",
     "Match when the field value is strictly less than the specified value.\n\n"
     "Only works with numeric fields (int or float)."},
    {"gte", "GTE", "value", "int | float | str",
     "Match when the field value is greater than or equal to the specified value.\n\n"
     "Only works with numeric fields (int or float)."},
    {"lte", "LTE", "value", "int | float | str",
     "Match when the field value is less than or equal to the specified value.\n\n"
     "Only works with numeric fields (int or float)."},
    {"in_", "IN", "values", "FilterValue",
     "Match when the field value is one of the values in the provided list (exact match).\n\n"
     "Works with scalar fields (string, number, boolean)."},
    {"nin", "NIN", "values", "FilterValue",
     "Match when the field value is not in the provided list: it matches none of the values.\n\n"
     "Works with scalar fields (string, number, boolean)."},
    {"any_", "ANY", "values", "FilterValue",
     "Match when an array field contains at least one of the values in the provided list.\n\n"
     "This is similar to checking if the arrays have any intersection."},
    {"all_", "ALL", "values", "FilterValue",
     "Match when an array field contains all of the values in the provided list.\n\n"
     "The array may contain additional elements."},
    {"array_contains", "ARRAY_CONTAINS", "value", "FilterValue",
     "Match when an array field contains the specified value as an element.\n\n"
     "Use this for checking array membership."},
    {"text_contains", "TEXT_CONTAINS", "value", "str",
     "Match when a text/string field contains the specified substring, anywhere in the text."},
};

constexpr const char* kExistsDoc =
    "Match when the field has an indexed value: the field exists in the back end.\n\n"
    "Negative existence is written as ``not_(exists(key))``.";
constexpr const char* kFuzzyDoc =
    "Match when the text field approximately matches the value by edit distance, with tolerance\n"
    "for typos and minor variations. How close a match must be is each back end's setting.\n\n"
    "Raises:\n    TypeError: when ``value`` is not a string.";

// Only None is dropped, by identity and not by truth, so the order and any repeated filter stay as
// given: (a, None, a) gives [a, a].
py::list filter_none(py::iterable filters) {
  py::list present;
  for (py::handle f : filters)
    if (!f.is_none()) present.append(f);
  return present;
}

}  // namespace

namespace vorn::datastore::filters {

namespace {
// A value validation keeps as it is: None or a text, integer, floating-point
// number or boolean of exactly that kind.
bool kept_as_is(PyObject* value) {
  // The boolean test is separate because True is an integer subclass and fails the exact integer
  // test. Lists and subclasses of text or numbers return false, since validation may change them.
  return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
         PyBool_Check(value);
}

// How a clause is made without validation, worked out once from one that
// validation made: its set of given fields (copied for each clause, so that
// it iterates as a validated clause's does), and whether a clause is only
// its field dict, that set and None as extra and private values.
struct DirectClause {
  // Stays false unless the inspected clause passes every test in direct_clause, so an unexpected
  // record layout leaves validation in use.
  bool direct = false;
  // An owned reference that is not given back, so the set outlives the clause it was read from.
  PyObject* given = nullptr;
};

// Only the first call looks at `made`; later calls return the stored answer, which is why clause
// may pass an empty handle once the form has been read.
const DirectClause& direct_clause(py::handle made) {
  static DirectClause known;
  static bool read = false;  // under the interpreter's lock
  if (read) return known;
  // Set before the inspection, so a failed test or an exception further down leaves the direct
  // form off for good instead of being tried again.
  read = true;
  auto* type = reinterpret_cast<PyTypeObject*>(filter_clause_class().ptr());
  // Direct allocation stands in for construction only if the class keeps object's own tp_new, and
  // the sample must be of exactly this class, not a subclass with more state.
  if (type->tp_new != PyBaseObject_Type.tp_new || !type->tp_alloc || Py_TYPE(made.ptr()) != type) return known;
  py::object given = py::getattr(made, "__pydantic_fields_set__", py::none());
  // The fallback is 0 rather than None, so a missing attribute fails the is_none test below and
  // rules the direct form out.
  py::object extra = py::getattr(made, "__pydantic_extra__", py::int_(0));
  py::object private_values = py::getattr(made, "__pydantic_private__", py::int_(0));
  py::object post_init = py::getattr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(made.ptr()))), "__pydantic_post_init__", py::int_(0));
  PyObject** fields = pyrt::compat::instance_dict_slot(made.ptr());
  // The three given fields are key, value and operator. Extra values, private values or a
  // post-init hook would be state or work that direct assembly leaves out, so any of them keeps
  // validation in use.
  if (!PySet_CheckExact(given.ptr()) || PySet_GET_SIZE(given.ptr()) != 3 || !extra.is_none() ||
      !private_values.is_none() || !post_init.is_none() || !fields || !*fields || !PyDict_CheckExact(*fields) ||
      PyDict_GET_SIZE(*fields) != 3)
    return known;
  // Ownership of the set moves to the static here, before direct is raised, so a true flag implies
  // a usable set.
  known.given = given.release().ptr();
  known.direct = true;
  return known;
}
}  // namespace

namespace {

// The member of an enumeration named `name`, read once per name (members
// never change; reading one through the enumeration's class is a Python
// attribute lookup on every call).
py::object enum_member(py::handle enumeration, std::map<std::string, PyObject*>& members, const char* name) {
  auto found = members.find(name);
  if (found == members.end()) {
    // A name that is not a member raises AttributeError here, before anything is stored in the
    // map.
    py::object member = py::reinterpret_borrow<py::object>(enumeration).attr(name);
    found = members.emplace(name, member.release().ptr()).first;
  }
  // The map keeps its own reference; the caller gets a new one.
  return py::reinterpret_borrow<py::object>(found->second);
}

}  // namespace

py::object clause(py::handle key, py::handle value, const char* op) {
  // The tuple is released from its owner, so it lives as long as the process and no destructor
  // touches it at exit.
  static py::handle fields = py::make_tuple("key", "value", "operator").release();
  static auto* operators = new std::map<std::string, PyObject*>();
  py::object member = enum_member(filter_operator_enum(), *operators, op);
  // Becomes true only after direct_clause has been given a validated clause, which makes the empty
  // handle below acceptable.
  static bool checked = false;
  // A text key and a value validation keeps: the clause validation would
  // make, made directly (its validators change none of these values and
  // refuse none but a value under EXISTS, which the direct form never has).
  if (checked && PyUnicode_CheckExact(key.ptr()) && kept_as_is(value.ptr()) &&
      (value.is_none() || std::string_view(op) != "EXISTS")) {
    // The argument is ignored at this point, because the form was read when `checked` was set.
    const DirectClause& form = direct_clause(py::handle());
    if (form.direct) {
      auto* type = reinterpret_cast<PyTypeObject*>(filter_clause_class().ptr());
      // tp_alloc returns a bare instance with no __init__ run, so the four attributes set below
      // are all the state the record gets.
      py::object made = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
      if (!made) throw py::error_already_set();
      py::dict values;
      // The keys go in as key, value, operator, the order in which FilterClause declares its
      // fields.
      values[pyrt::name<"key">()] = key;
      values[pyrt::name<"value">()] = value;
      values[pyrt::name<"operator">()] = member;
      // Each clause gets its own copy; sharing the set would let a change to one clause's given
      // fields show up in the others.
      py::object given = py::reinterpret_steal<py::object>(PySet_New(form.given));
      if (!given) throw py::error_already_set();
      // The generic setter is called directly, which bypasses any __setattr__ the record class
      // defines for ordinary assignment.
      if (PyObject_GenericSetAttr(made.ptr(), pyrt::name<"__dict__">().ptr(), values.ptr()) < 0 ||
          PyObject_GenericSetAttr(made.ptr(), pyrt::name<"__pydantic_fields_set__">().ptr(), given.ptr()) < 0 ||
          PyObject_GenericSetAttr(made.ptr(), pyrt::name<"__pydantic_extra__">().ptr(), Py_None) < 0 ||
          PyObject_GenericSetAttr(made.ptr(), pyrt::name<"__pydantic_private__">().ptr(), Py_None) < 0)
        throw py::error_already_set();
      return made;
    }
  }
  // This path takes the first clause, list values, subclassed texts and numbers, and EXISTS with a
  // value, which validation refuses.
  py::object made = pyrt::call_kw(filter_clause_class(), fields, key, value, member);
  // A list value does not serve as the sample. After clause("tags", ["x"], "IN") the form is still
  // unread; clause("name", "x", "EQ") then supplies it.
  if (!checked && PyUnicode_CheckExact(key.ptr()) && kept_as_is(value.ptr())) {
    direct_clause(made);  // the form is read from the first clause validation made
    checked = true;
  }
  return made;
}

// Drops absent filters as filter_none does, but from a C++ list: combine({a, None, b}, "OR") gives
// an OR tree over [a, b]. If every filter is None, the tree is still made, with an empty list.
py::object combine(std::initializer_list<py::handle> filters, const char* condition) {
  static py::handle fields = py::make_tuple("filters", "condition").release();
  py::list present;
  for (py::handle f : filters)
    if (!f.is_none()) present.append(f);
  // Conditions have a map of their own, since enum_member looks up by name alone and does not
  // record which enumeration a member came from.
  static auto* conditions = new std::map<std::string, PyObject*>();
  py::object member = enum_member(filter_condition_enum(), *conditions, condition);
  return pyrt::call_kw(query_filter_class(), fields, present, member);
}

}  // namespace vorn::datastore::filters

PYRT_MODULE("vorn_datastore.core.filters.filter", "Metadata filter builder convenience functions.") {
  // The schema module has to be loaded first, because its classes are captured by the functions
  // defined below.
  py::module_ schema = pyrt::import("vorn_datastore.core.filters.schema");
  py::object FilterClause = schema.attr("FilterClause");
  py::object QueryFilter = schema.attr("QueryFilter");
  py::object FilterCondition = schema.attr("FilterCondition");

  m.attr("FilterInput") = pyrt::t::union_of({FilterClause, QueryFilter});
  py::tuple tree_fields = py::make_tuple("filters", "condition");

  namespace filters = vorn::datastore::filters;
  // The lambda copies the pointer to the operator name, not the row reference. The name is a
  // string literal, so it stays valid for as long as the function exists. For the first row,
  // eq("a", 1) becomes clause("a", 1, "EQ").
  for (const auto& b : kClauseBuilders) {
    pyrt::def(
        m, b.name, [op = b.op](py::handle key, py::handle value) { return filters::clause(key, value, op); },
        pyrt::arg("key", "str"), pyrt::arg(b.param, b.type), b.doc, pyrt::result_type{"FilterClause"});
  }
  // Passing None is required here, since validation refuses an EXISTS clause that has a value.
  pyrt::def(
      m, "exists",
      [](py::handle key) { return filters::clause(key, py::none(), "EXISTS"); },
      pyrt::arg("key", "str"), kExistsDoc, pyrt::result_type{"FilterClause"});
  pyrt::def(
      m, "fuzzy",
      [](py::handle key, py::handle value) {
        // The record itself accepts numbers, booleans and lists under any operator but EXISTS, so
        // the text rule for FUZZY is enforced here. A text subclass passes this test and then
        // takes the validating path in clause.
        if (!PyUnicode_Check(value.ptr()))
          throw py::type_error("FUZZY operator requires a string filter value, got " + pyrt::type_name(value) + ".");
        return filters::clause(key, value, "FUZZY");
      },
      pyrt::arg("key", "str"), pyrt::arg("value", "str"), kFuzzyDoc, pyrt::result_type{"FilterClause"});

  pyrt::def(m, "_filter_none", &filter_none, pyrt::arg("filters", "tuple[FilterInput | None, ...] | list[FilterInput | None]"),
            "Return a new list of the given filters without the absent (None) ones, in order.", pyrt::result_type{"list[FilterInput]"});
  // The condition member is read once, when the function is defined, and each function keeps its
  // own reference to it and to QueryFilter.
  auto logical = [&](const char* name, const char* condition, const char* doc) {
    pyrt::def(
        m, name,
        [QueryFilter, tree_fields, cond = FilterCondition.attr(condition)](py::args filters) {
          // `filters` holds the positional arguments as a tuple; filter_none copies it to a new
          // list, which QueryFilter then validates.
          return pyrt::call_kw(QueryFilter, tree_fields, filter_none(filters), cond);
        },
        pyrt::arg("filters", "FilterInput | None"), doc, pyrt::result_type{"QueryFilter"});
  };
  logical("and_", "AND",
          "Combine filters with AND: a document matches only if it satisfies every filter.\n\n"
          "None arguments are dropped; with no filter left the result is an empty AND tree.");
  logical("or_", "OR",
          "Combine filters with OR: a document matches if it satisfies at least one filter.\n\n"
          "None arguments are dropped; with no filter left the result is an empty OR tree.");
  // Takes exactly one filter and, unlike and_ and or_, does not drop None: the value goes into the
  // list as given and QueryFilter's validation decides on it.
  pyrt::def(
      m, "not_",
      [QueryFilter, tree_fields, cond = FilterCondition.attr("NOT")](py::handle filter) {
        py::list filters;
        filters.append(filter);
        return pyrt::call_kw(QueryFilter, tree_fields, filters, cond);
      },
      pyrt::arg("filter", "FilterInput"),
      "Negate one filter (a clause or a tree): a document matches if it does not satisfy it.\n\n"
      "Multiple filters in NOT condition are not supported: negate their combination instead,\n"
      "``not_(or_(a, b))`` or ``not_(and_(a, b))``.", pyrt::result_type{"QueryFilter"});
}
