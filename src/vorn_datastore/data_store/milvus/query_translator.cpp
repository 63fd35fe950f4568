// vorn_datastore.data_store.milvus.query_translator: MilvusQueryTranslator,
// filters as Milvus boolean expressions. The walk and every fragment are
// native (core/milvus/expression.hpp); the step methods answer for one
// level each, on the same native functions.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/milvus/expression.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/filters/_support/native.hpp"
#include "vorn_datastore/data_store/milvus/_support/expression.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/milvus/classes.hpp"

namespace py = pybind11;
namespace mv = vorn::core::milvus;
using vorn::datastore::milvus::expression_of;
using vorn::datastore::milvus::raise_expression_error;

namespace {

using vorn::datastore::handles::schema_QueryFilter;
using vorn::datastore::handles::schema_FilterClause;
using vorn::datastore::handles::schema_FilterCondition;

// Turns the filter model into Milvus boolean expression text and offers each stage as a method of
// its own. translate and the group and clause methods pass a whole filter object to expression_of,
// while the other steps check their Python arguments and call one native function for a single
// level. An ExpressionError raised inside a guarded step is turned into a Python exception by this
// wrapper. The methods ignore their first argument, the instance, and share no state, so they can
// be called in any order.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  // Only ExpressionError is caught. Python errors raised while arguments are converted inside the
  // callable pass through unchanged.
  try {
    return f();
  } catch (const mv::ExpressionError& e) {
    // This call has to throw: coming back from it would run off the end of a function that owes
    // its caller a value.
    raise_expression_error(e);
  }
}

// Returns an owned copy, so the text stays valid whatever happens to the Python object afterwards.
std::string text(py::handle value, const char* what) { return std::string(pyrt::utf8(value, what)); }

// Accepts an enum member or its bare symbol. A value that is not text, or is text without a
// matching operator, ends in NotImplementedError.
vorn::core::FilterOperator native_operator(py::handle op) {
  py::object value = py::reinterpret_borrow<py::object>(op);
  // An enum member is unwrapped to its value; a plain string has no such attribute and is used as
  // it is.
  if (py::hasattr(op, "value")) value = op.attr("value");
  if (PyUnicode_Check(value.ptr()))
    if (auto found = vorn::core::operator_from_symbol(pyrt::utf8(value, "Operator"))) return *found;
  // The message shows the argument as passed, not the unwrapped value. The error must be set
  // before the throw below, since error_already_set takes over the Python error pending at that
  // moment.
  PyErr_SetString(PyExc_NotImplementedError, ("Operator " + pyrt::shown_repr(op) + " not implemented").c_str());
  throw py::error_already_set();
}

// The strict flag decides what an unknown condition means. With strict it is a ValueError; without
// it the answer is And, which for a single item means that the text stays unchanged.
vorn::core::FilterCondition native_condition(py::handle condition, bool strict) {
  py::object value = py::reinterpret_borrow<py::object>(condition);
  if (py::hasattr(condition, "value")) value = condition.attr("value");
  if (PyUnicode_Check(value.ptr()))
    if (auto found = vorn::core::condition_from_symbol(pyrt::utf8(value, "Condition"))) return *found;
  if (strict) throw py::value_error("Unknown condition: " + pyrt::shown(value));
  return vorn::core::FilterCondition::And;
}

// Keeps two empty outcomes apart: no value becomes None, while an empty text is returned as an
// empty string. Callers should therefore test for None and for emptiness separately.
py::object translate(py::object, py::object filters) {
  auto expression = expression_of(filters);
  if (!expression) return py::none();
  return py::str(*expression);
}

py::str translate_query_filter(py::object, py::object query_filter) {
  // Without this check None would come out as an empty text, just like a group in which nothing
  // survived.
  if (query_filter.is_none()) throw py::type_error("query_filter must be a QueryFilter, got None");
  // Here the two empty outcomes of translate are merged, because inside a larger expression a
  // group without entries and a group of empty groups both contribute nothing.
  return py::str(expression_of(query_filter).value_or(std::string()));
}

// The result may be shorter than the input, so the next step depends on the number of texts left,
// not on the number of items: one goes to _handle_single_filter, two or more to _combine_filters.
py::list translate_filter_items(py::object, py::object filter_items) {
  py::list out;
  for (py::handle item : filter_items) {
    std::string t;
    if (pyrt::isinstance(item, schema_QueryFilter())) {
      // A nested group may have no expression, hence the fallback to an empty text, which is
      // dropped below.
      t = expression_of(item).value_or(std::string());
    } else if (pyrt::isinstance(item, schema_FilterClause())) {
      // Dereferenced without a fallback: this relies on expression_of giving a text for every
      // clause.
      t = *expression_of(item);
    } else {
      // One item of another type fails the whole call, and the texts gathered so far are
      // discarded.
      throw py::value_error("Invalid filter type: " + pyrt::shown_repr(py::type::of(item)));
    }
    // An empty text must not get through, or it would later be joined as an empty pair of
    // brackets. An empty group followed by one clause thus gives a list of one.
    if (!t.empty()) out.append(py::str(t));
  }
  return out;
}

// Uses the lenient condition lookup, since all that matters for one item is whether the condition
// is NOT.
py::str handle_single_filter(py::object, py::object expr, py::object condition) {
  return py::str(mv::single(text(expr, "Expression"), native_condition(condition, false)));
}

// For the texts a == 1 and b == 2 under the AND condition the result is ((a == 1) and (b == 2)).
// The inner brackets keep each item whole, and the outer pair lets the result be placed inside
// another expression.
py::str combine_filters(py::object, py::object translated, py::object condition) {
  std::vector<std::string> items;
  for (py::handle t : translated) items.push_back(text(t, "Expression"));
  // Strict here, because a silent fallback to And would change which rows match. The items are
  // converted first, so an item that is not text is reported before an unknown condition.
  const auto native = native_condition(condition, true);
  return py::str(guarded([&] { return mv::combine(items, native); }));
}

// Hands the complete clause, with its key, operator and value, to expression_of; it does not call
// the operator methods below.
py::str translate_filter_clause(py::object, py::object clause) { return py::str(*expression_of(clause)); }

// The operator arrives as symbol text and is passed on as such, without the native_operator lookup
// that the comparison and list steps use.
py::str equality_operator(py::object, py::object field_path, py::object value, py::object op) {
  const std::string symbol = text(op, "Operator");
  return py::str(guarded([&] { return mv::equality(text(field_path, "Field path"), pyrt::to_value(value), symbol); }));
}

// Two different errors are possible: an operator that is not known at all raises
// NotImplementedError from native_operator, while a known one that is not a bound, such as In,
// raises ValueError.
py::str comparison_operator(py::object, py::object field_path, py::object value, py::object op) {
  const auto native = native_operator(op);
  if (native != vorn::core::FilterOperator::Gt && native != vorn::core::FilterOperator::Gte &&
      native != vorn::core::FilterOperator::Lt && native != vorn::core::FilterOperator::Lte)
    throw py::value_error("Unsupported comparison operator: " + pyrt::shown(op));
  // The path and the value are converted as arguments of one call, whose order C++ leaves open. If
  // both are invalid, either error may be the one reported.
  return py::str(guarded([&] { return mv::comparison(text(field_path, "Field path"), pyrt::to_value(value), native); }));
}

py::str list_operator(py::object, py::object field_path, py::object value, py::object op) {
  auto native = native_operator(op);
  // Any known operator other than In is treated as Nin, so the caller has to choose this method
  // for list operators only.
  if (native != vorn::core::FilterOperator::In) native = vorn::core::FilterOperator::Nin;
  // A list or a subclass of it is accepted; a tuple such as (1, 2) or a set raises TypeError. The
  // message names the operator as settled on the line above.
  if (!PyList_Check(value.ptr()))
    throw py::type_error(std::string("Operator ") + std::string(mv::member_name(native)) +
                         " requires list value, got " + pyrt::type_name(value));
  return py::str(guarded([&] { return mv::list_operator(text(field_path, "Field path"), pyrt::to_value(value), native); }));
}

py::str text_contains(py::object, py::object field_path, py::object value) {
  // Checked before the conversion, so a number is refused rather than turned into a pattern.
  if (!PyUnicode_Check(value.ptr()))
    throw py::type_error("TEXT_CONTAINS operator requires string value, got " + pyrt::type_name(value));
  return py::str(guarded([&] { return mv::text_contains(text(field_path, "Field path"), pyrt::to_value(value)); }));
}

// The operator steps above hand on their field_path without calling this method, so a raw filter
// key should be formatted here first.
py::str format_field_path(py::object, py::object key) {
  return py::str(guarded([&] { return mv::field_path(text(key, "Filter key")); }));
}

// Backslashes have to be handled before quotes. The text a"b becomes a\"b; in the reverse order
// the backslash just added would be doubled, giving a\\"b, and the quote would end the string
// early.
py::str escape_field_name(py::object, py::object name) { return py::str(mv::escape(text(name, "Field name"))); }

// Takes any Python value and leaves the choice of literal to the native side; a value it refuses
// surfaces as a Python exception through guarded.
py::str format_value(py::object, py::object value) {
  return py::str(guarded([&] { return mv::literal(pyrt::to_value(value)); }));
}

py::str escape_string_value(py::object, py::object value, bool quote) {
  std::string escaped = mv::escape(text(value, "Value"));
  // The surrounding quotes are added after escaping, otherwise they would be escaped as well. The
  // text say "hi" becomes "say \"hi\"" with quote, and the same without the outer pair when quote
  // is false.
  if (quote) escaped = "\"" + escaped + "\"";
  return py::str(escaped);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.milvus.query_translator",
            "Translation of the filter model into Milvus boolean expressions.") {
  using pyrt::arg;
  const py::object none = py::none();
  // The steps with a leading underscore are registered like translate, so Python code can reach
  // them and their names and argument names must stay stable for such callers.
  pyrt::ClassBuilder cls(m, "MilvusQueryTranslator",
                         "Stateless translator from a ``QueryFilter`` to the text of a Milvus boolean\n"
                         "expression. Keys address \"id\", \"content\", another top-level field (a plain\n"
                         "name) or a path in the JSON field \"metadata\" (``metadata.a.b`` is\n"
                         "``metadata[\"a\"][\"b\"]``); any other key is refused, as is a value outside\n"
                         "null, booleans, numbers, texts and lists of them.");
  // The two constants are published as class attributes; the methods in this namespace do not read
  // them, so assigning new values in Python does not alter how these methods handle a key.
  cls.attr("METADATA_PREFIX", py::str("metadata."), "ClassVar[str]")
      .attr("MIN_METADATA_PARTS", py::int_(2), "ClassVar[int]")
      .method("translate", &translate, arg("filters", "QueryFilter | None") = none, pyrt::result_type{"str | None"},
              "The expression of the filter: None when there is no filter or it holds no entry;\n"
              "the empty text when only empty groups remain.")
      .method("_translate_query_filter", &translate_query_filter, arg("query_filter", "QueryFilter"),
              pyrt::result_type{"str"}, "The text of one group (empty when no entry survives).")
      .method("_translate_filter_items", &translate_filter_items, arg("filter_items", "list[QueryFilter | FilterClause]"),
              pyrt::result_type{"list[str]"}, "The non-empty texts of the items, in order.")
      .method("_handle_single_filter", &handle_single_filter, arg("expr", "str"), arg("condition", "FilterCondition"),
              pyrt::result_type{"str"}, "One surviving item: negated under NOT, else unchanged.")
      .method("_combine_filters", &combine_filters, arg("translated_filters", "list[str]"),
              arg("condition", "FilterCondition"), pyrt::result_type{"str"},
              "Two or more texts, each bracketed and joined by \" and \" or \" or \", the whole bracketed.")
      .method("_translate_filter_clause", &translate_filter_clause, arg("clause", "FilterClause"),
              pyrt::result_type{"str"}, "The fragment of one clause.")
      .method("_translate_equality_operator", &equality_operator, arg("field_path", "str"), arg("value", "Any"),
              arg("operator", "str"), pyrt::result_type{"str"}, "``path == literal`` or ``path != literal``.")
      .method("_translate_comparison_operator", &comparison_operator, arg("field_path", "str"), arg("value", "Any"),
              arg("operator", "FilterOperator"), pyrt::result_type{"str"}, "``path > literal`` and the other bounds.")
      .method("_translate_list_operator", &list_operator, arg("field_path", "str"), arg("value", "Any"),
              arg("operator", "FilterOperator"), pyrt::result_type{"str"}, "``path in [...]`` or ``path not in [...]``.")
      .method("_translate_text_contains", &text_contains, arg("field_path", "str"), arg("value", "Any"),
              pyrt::result_type{"str"},
              "``path like \"%text%\"``, with \"%\" and \"_\" of the text matched as themselves.")
      .method("_format_field_path", &format_field_path, arg("key", "str"), pyrt::result_type{"str"},
              "The expression path of a filter key.")
      .method("_escape_field_name", &escape_field_name, arg("field_name", "str"), pyrt::result_type{"str"},
              "Backslashes doubled, then double quotes escaped.")
      .method("_format_value", &format_value, arg("value", "Any"), pyrt::result_type{"str"},
              "The literal of a value.")
      .method("_escape_string_value", &escape_string_value, arg("value", "str"), arg("quote", "bool") = false,
              pyrt::result_type{"str"}, "The escaped text, in double quotes when ``quote``.");
  // Comes after the whole chain, once each attribute and method has been added to the builder.
  cls.finish(vorn::datastore::milvus::query_translator_class);
  pyrt::set_exports(m, {"MilvusQueryTranslator"});
}
