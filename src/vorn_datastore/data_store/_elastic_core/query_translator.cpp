// vorn_datastore.data_store._elastic_core.query_translator: the filter and
// query-option translation both engines share. The native core turns the
// whole filter tree into query JSON through one operator table
// (core/elastic/query_translator.hpp); the engine subclass's builders then
// wrap each JSON node in its client's query objects, innermost first.
//
// A Python subclass may replace the builders (always honoured) and the
// translation steps (_translate_query_filter, _translate_filter_clause, the
// three family operations and _get_field_name): when it replaces any step,
// `translate` walks the tree through those methods instead of natively.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/elastic/query_translator.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/filters/_support/native.hpp"

namespace py = pybind11;
namespace el = vorn::core::elastic;
using vorn::core::FilterOperator;
using vorn::core::Value;

namespace {

pyrt::Lazy core_LoggerManager{"vorn_core.utils", "LoggerManager"};
pyrt::Lazy schema_QueryFilter{"vorn_datastore.core.filters.schema", "QueryFilter"};
pyrt::Lazy schema_FilterClause{"vorn_datastore.core.filters.schema", "FilterClause"};

// The translation steps a subclass may replace, and the base's own functions
// (set when the class is built): the native walk runs only while a
// subclass's steps are all the base's.
constexpr std::array<const char*, 6> kStepNames{"_translate_query_filter", "_translate_filter_clause",
                                                "_create_comparison_query", "_create_array_query",
                                                "_create_text_contains_query", "_get_field_name"};
std::array<PyObject*, kStepNames.size()> base_steps{};
std::array<PyObject*, kStepNames.size()> step_names{};

bool steps_are_native(py::handle self) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  for (std::size_t i = 0; i < kStepNames.size(); ++i)
    if (_PyType_Lookup(type, step_names[i]) != base_steps[i]) return false;
  return true;
}

bool is_instance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

[[noreturn]] void raise_translation_error(const el::TranslationError& e) {
  switch (e.kind()) {
    case el::ErrorKind::Type:
      throw py::type_error(e.what());
    case el::ErrorKind::NotImplemented:
      PyErr_SetString(PyExc_NotImplementedError, e.what());
      throw py::error_already_set();
    default:
      throw py::value_error(e.what());
  }
}

std::string query_field_of(py::handle self) {
  PyObject* field = PyObject_GetAttr(self.ptr(), pyrt::name<"_query_field">().ptr());
  if (!field) {
    PyErr_Clear();
    return "text";
  }
  py::object value = py::reinterpret_steal<py::object>(field);
  return std::string(pyrt::utf8(value, "The query field"));
}

// obj.<name>(*args, **{kwnames: values}) by vectorcall.
py::object call_method_kw(py::handle obj, py::handle name, std::vector<py::object>& args, py::handle kwnames) {
  std::vector<PyObject*> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(obj.ptr());
  for (auto& a : args) argv.push_back(a.ptr());
  const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
  PyObject* result = PyObject_VectorcallMethod(name.ptr(), argv.data(), argv.size() - nkw, kwnames.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// --- wrapping query JSON in the engine's query objects ---------------------------------

py::object wrap(py::handle self, const Value& query);

py::list wrap_list(py::handle self, const Value& queries) {
  py::list out(queries.as_array().size());
  std::size_t i = 0;
  for (const Value& q : queries.as_array()) out[i++] = wrap(self, q);
  return out;
}

const std::pair<std::string, Value>& only_member(const Value& v) { return v.as_object().front(); }

py::object wrap(py::handle self, const Value& query) {
  pyrt::RecursionGuard guard(" while building a filter query");
  const auto& [kind, body] = only_member(query);
  if (kind == "term" || kind == "terms") {
    const auto& [field, value] = only_member(body);
    py::handle name = kind == "term" ? pyrt::name<"_create_term_query">() : pyrt::name<"_create_terms_query">();
    return pyrt::call_method(self, name, py::str(field), pyrt::from_value(value));
  }
  if (kind == "range") {
    const auto& [field, bounds] = only_member(body);
    const auto& [bound, value] = only_member(bounds);
    std::vector<py::object> args{py::str(field), pyrt::from_value(value)};
    return call_method_kw(self, pyrt::name<"_create_range_query">(), args, py::make_tuple(bound));
  }
  if (kind == "match") {
    const auto& [field, params] = only_member(body);
    const Value* text = params.find("query");
    if (const Value* op = params.find("operator"))
      return pyrt::call_method(self, pyrt::name<"_create_match_query">(), py::str(field), pyrt::from_value(*text),
                               py::str(op->as_string()));
    return pyrt::call_method(self, pyrt::name<"_create_fuzzy_query">(), py::str(field), pyrt::from_value(*text));
  }
  if (kind == "exists")
    return pyrt::call_method(self, pyrt::name<"_create_exists_query">(), py::str(body.find("field")->as_string()));
  if (kind == "ids")
    return pyrt::call_method(self, pyrt::name<"_create_ids_query">(), pyrt::from_value(*body.find("values")));
  // bool: the children first, then the one builder call of this level
  std::vector<py::object> args;
  py::list names;
  for (const auto& [part, value] : body.as_object()) {
    names.append(py::str(part));
    args.push_back(part == "minimum_should_match" ? pyrt::from_value(value) : py::object(wrap_list(self, value)));
  }
  return call_method_kw(self, pyrt::name<"_create_bool_query">(), args, py::tuple(names));
}

// --- the translation steps as methods ------------------------------------------------------

FilterOperator operator_of(py::handle op) {
  if (PyUnicode_Check(op.ptr())) {
    if (pyrt::is_utf8(op))
      if (auto native = vorn::core::operator_from_symbol(std::string(pyrt::utf8(op)))) return *native;
  }
  throw py::value_error("Unknown operator: " + pyrt::shown(op));
}

// Keys and field names as UTF-8 (refusing what has none); values in messages shown.
std::string key_of(py::handle obj) { return std::string(pyrt::utf8(obj, "A filter key")); }
std::string text_of(py::handle obj) { return pyrt::shown(obj); }

el::FieldNamer python_namer(py::handle self) {
  return [self](const std::string& key, const Value& value) {
    return key_of(pyrt::call_method(self, pyrt::name<"_get_field_name">(), py::str(key), pyrt::from_value(value)));
  };
}

template <class F>
py::object run_family(py::handle self, F&& build) {
  try {
    return wrap(self, build());
  } catch (const el::TranslationError& e) {
    raise_translation_error(e);
  }
}

py::object create_comparison_query(py::object self, py::object key, py::object value, py::object op) {
  Value v = pyrt::to_value(value);
  const FilterOperator native = operator_of(op);
  return run_family(self, [&] { return el::comparison_query(key_of(key), v, native, python_namer(self)); });
}

py::object create_array_query(py::object self, py::object key, py::object value, py::object op) {
  Value v = pyrt::to_value(value);
  const FilterOperator native = operator_of(op);
  return run_family(self, [&] { return el::array_query(key_of(key), v, native, python_namer(self)); });
}

py::object create_text_contains_query(py::object self, py::object key, py::object value) {
  Value v = pyrt::to_value(value);
  return run_family(self, [&] { return el::text_contains_query(key_of(key), v); });
}

std::string get_field_name(py::object, py::object key, py::object value) {
  return PyUnicode_Check(value.ptr()) ? key_of(key) + ".keyword" : key_of(key);
}

py::object translate_filter_clause(py::object self, py::object clause) {
  py::object op = clause.attr(pyrt::name<"operator">());
  const FilterOperator native = operator_of(op);
  std::string key = key_of(clause.attr(pyrt::name<"key">()));
  py::object value = clause.attr(pyrt::name<"value">());
  if (native != FilterOperator::Exists && value.is_none())
    throw py::value_error("Filter value cannot be None for operator " + std::string(vorn::core::symbol(native)));
  if (key == el::kIdKey) {
    Value v = pyrt::to_value(value);
    return run_family(self, [&] { return el::id_query(v, native); });
  }
  if (key == el::kContentKey) key = query_field_of(self);
  py::str k(key);
  if (native == FilterOperator::Exists) return pyrt::call_method(self, pyrt::name<"_create_exists_query">(), k);
  if (vorn::core::is_comparison(native))
    return pyrt::call_method(self, pyrt::name<"_create_comparison_query">(), k, value, op);
  if (vorn::core::is_array_operator(native))
    return pyrt::call_method(self, pyrt::name<"_create_array_query">(), k, value, op);
  if (native == FilterOperator::TextContains)
    return pyrt::call_method(self, pyrt::name<"_create_text_contains_query">(), k, value);
  if (!PyUnicode_Check(value.ptr()))
    throw py::type_error("FUZZY operator requires string value, got " + pyrt::type_name(value));
  return pyrt::call_method(self, pyrt::name<"_create_fuzzy_query">(), k, value);
}

py::object translate_query_filter(py::object self, py::object query_filter) {
  pyrt::RecursionGuard guard(" while translating a filter");
  py::list parts;
  for (py::handle child : query_filter.attr(pyrt::name<"filters">())) {
    if (is_instance(child, schema_QueryFilter())) {
      py::object sub = pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), child);
      if (!sub.is_none()) parts.append(sub);
    } else if (is_instance(child, schema_FilterClause())) {
      parts.append(pyrt::call_method(self, pyrt::name<"_translate_filter_clause">(), child));
    } else {
      throw py::value_error("Invalid filter type: " + text_of(py::repr(py::type::of(child))));
    }
  }
  if (parts.empty()) return py::none();
  py::object condition = query_filter.attr(pyrt::name<"condition">());
  const auto native = PyUnicode_Check(condition.ptr()) && pyrt::is_utf8(condition)
                          ? vorn::core::condition_from_symbol(std::string(pyrt::utf8(condition)))
                          : std::nullopt;
  if (!native) throw py::value_error("Unknown condition: " + text_of(condition));
  const std::size_t n = parts.size();
  switch (*native) {
    case vorn::core::FilterCondition::And: {
      if (n == 1) return parts[0];
      std::vector<py::object> args{parts};
      return call_method_kw(self, pyrt::name<"_create_bool_query">(), args, py::make_tuple("must"));
    }
    case vorn::core::FilterCondition::Or: {
      if (n == 1) return parts[0];
      std::vector<py::object> args{parts, py::int_(1)};
      return call_method_kw(self, pyrt::name<"_create_bool_query">(), args,
                            py::make_tuple("should", "minimum_should_match"));
    }
    default: {
      if (n != 1) throw py::value_error("NOT condition must have exactly one filter, got " + std::to_string(n));
      std::vector<py::object> args{parts};
      return call_method_kw(self, pyrt::name<"_create_bool_query">(), args, py::make_tuple("must_not"));
    }
  }
}

// --- translate ------------------------------------------------------------------------------

bool empty_filter(py::handle filters) {
  if (filters.is_none()) return true;
  if (is_instance(filters, schema_FilterClause())) return false;
  PyObject* children = PyObject_GetAttr(filters.ptr(), pyrt::name<"filters">().ptr());
  if (!children) {
    PyErr_Clear();
    return false;
  }
  const int truth = PyObject_IsTrue(children);
  Py_DECREF(children);
  if (truth < 0) throw py::error_already_set();
  return truth == 0;
}

// The native walk, one guarded level at a time (the tree may be as deep as
// the caller made it); each level is the core's operator table and combine.
Value translate_level(const vorn::core::FilterTree& tree, const el::Settings& settings) {
  pyrt::RecursionGuard guard(" while translating a filter");
  std::vector<Value> children;
  children.reserve(tree.children.size());
  for (const vorn::core::FilterNode& child : tree.children)
    children.push_back(child.is_clause() ? el::clause_query(child.clause(), settings)
                                         : translate_level(child.tree(), settings));
  return el::combine(tree.condition, std::move(children));
}

py::object translate_natively(py::handle self, py::handle filters) {
  vorn::core::FilterTree tree;
  try {
    tree = vorn::datastore::to_native_filter(filters);
  } catch (py::builtin_exception&) {
    return py::object();
  } catch (py::error_already_set& e) {
    // A tree the conversion cannot hold (too deep) fails the same way here.
    if (e.matches(PyExc_RecursionError)) throw;
    // Records built without validation: the step-by-step walk reports
    // exactly what is wrong with them.
    return py::object();
  }
  el::Settings settings;
  settings.query_field = query_field_of(self);
  Value json;
  try {
    json = translate_level(tree, settings);
  } catch (const el::TranslationError& e) {
    raise_translation_error(e);
  }
  return json.is_null() ? py::none() : wrap(self, json);
}

py::object translate(py::object self, py::object filters) {
  if (empty_filter(filters)) return py::none();
  try {
    try {
      if (steps_are_native(self)) {
        py::object query = translate_natively(self, filters);
        if (query) return query;
      }
      py::object tree = filters;
      if (is_instance(filters, schema_FilterClause())) tree = filters.attr("to_query_filter")();
      return pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), tree);
    } catch (py::builtin_exception& b) {
      // the native steps' errors, as the Python errors they stand for
      b.set_error();
      throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const std::string message = text_of(e.value());
    self.attr(pyrt::name<"_logger">()).attr("error")("Failed to translate filter: " + message);
    pyrt::raise_from(PyExc_ValueError, "Invalid filter structure: " + message, e);
  }
}

// --- options ----------------------------------------------------------------------------------

py::object apply_options(py::object, py::object search, py::object options) {
  if (options.is_none()) return search;
  py::object limit = options.attr(pyrt::name<"limit">());
  if (!limit.is_none()) {
    py::object offset = options.attr(pyrt::name<"offset">());
    py::object start = offset.is_none() ? py::int_(0) : offset;
    py::object stop = start + limit;
    py::object window = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!window) throw py::error_already_set();
    search = search[window];
  }
  py::object fields = options.attr(pyrt::name<"include_fields">());
  if (!fields.is_none() && pyrt::truth(fields)) {
    std::vector<py::object> args{py::list(fields)};
    search = call_method_kw(search, pyrt::name<"source">(), args, py::make_tuple("includes"));
  }
  py::object order = options.attr(pyrt::name<"order">());
  if (!order.is_none() && pyrt::truth(order)) {
    py::list specs;
    for (py::handle spec : order) {
      py::dict inner;
      inner["order"] = spec.attr("direction");
      py::object nulls = spec.attr("nulls");
      if (!nulls.is_none()) inner["missing"] = text_of(nulls) == "first" ? "_first" : "_last";
      py::dict one;
      one[spec.attr("field")] = inner;
      specs.append(one);
    }
    search = search.attr(pyrt::name<"sort">())(*specs);
  }
  return search;
}

py::object apply_filters_and_options(py::object self, py::object search, py::object filters, py::object options) {
  if (!filters.is_none()) {
    py::object query = pyrt::call_method(self, pyrt::name<"translate">(), filters);
    if (!query.is_none()) search = pyrt::call_method(search, pyrt::name<"query">(), query);
  }
  return pyrt::call_method(self, pyrt::name<"apply_options">(), search, options);
}

void init(py::object self, py::object query_field) {
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  self.attr("_query_field") = query_field;
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store._elastic_core.query_translator",
            "Filter and query-option translation shared by the Elasticsearch-like engines.") {
  py::module_ typing = py::module_::import("typing");
  const py::object none = py::none();

  // The search objects of both engines' client libraries, as the translator uses them.
  py::object protocol_ns = py::dict();
  pyrt::ClassBuilder search(m, "ElasticLikeSearch",
                            "What the translator needs of an engine search object: slicing, ``source``,\n"
                            "``sort`` and ``query``, each returning a new search object.");
  search.base(typing.attr("Protocol"))
      .method("__getitem__", [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); },
              py::arg("item"), py::doc("The search restricted to a window of hits."))
      .method("source", [](py::object, py::kwargs) -> py::object { pyrt::raise_not_implemented(); },
              py::doc("The search returning only the given source fields."))
      .method("sort", [](py::object, py::args, py::kwargs) -> py::object { pyrt::raise_not_implemented(); },
              py::doc("The search ordered by the given specifications."))
      .method("query", [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); },
              py::arg("query"), py::doc("The search with the query added."));
  py::object ElasticLikeSearch = search.finish();

  py::object QueryT = typing.attr("TypeVar")("QueryT");
  py::object SearchT = typing.attr("TypeVar")("SearchT", py::arg("bound") = ElasticLikeSearch);
  m.attr("QueryT") = QueryT;
  m.attr("SearchT") = SearchT;
  py::object generic = typing.attr("Generic")[py::make_tuple(QueryT, SearchT)];

  pyrt::ClassBuilder cls(m, "ElasticLikeQueryTranslator",
                         "Translate filters and query options into an Elasticsearch-like engine's queries.\n\n"
                         "Engine subclasses supply the seven query builders (and ``_create_ids_query``\n"
                         "for filters on the chunk id) on top of their client library; everything\n"
                         "else (operators, field names, checks and messages) is shared.");
  cls.base(generic)
      .abc()
      .method("__init__", &init, py::kw_only(), py::arg("query_field") = "text",
              py::doc("``query_field`` is the document field that holds a chunk's content (what\n"
                      "filters on \"content\" address)."))
      .method("translate", &translate, py::arg("filters"),
              py::doc("The whole filter as one engine query, or None when there is nothing to filter on.\n\n"
                      "Raises:\n"
                      "    ValueError: \"Invalid filter structure: ...\" for any failure inside."))
      .method("_translate_query_filter", &translate_query_filter, py::arg("query_filter"),
              py::doc("One level of the filter tree (None when it is empty)."))
      .method("_translate_filter_clause", &translate_filter_clause, py::arg("clause"), py::doc("One clause."))
      .method("_create_comparison_query", &create_comparison_query, py::arg("key"), py::arg("value"),
              py::arg("operator"), py::doc("==, !=, >, <, >=, <=."))
      .method("_create_array_query", &create_array_query, py::arg("key"), py::arg("value"), py::arg("operator"),
              py::doc("in, nin, any, all, array_contains."))
      .method("_create_text_contains_query", &create_text_contains_query, py::arg("key"), py::arg("value"),
              py::doc("text_contains: a match query requiring every term."))
      .method("_get_field_name", &get_field_name, py::arg("key"), py::arg("value"),
              py::doc("The field a term query addresses: key + \".keyword\" for a text value."));
  const char* builder_doc = "Engine builder: implemented by the engine subclass.";
  auto nie2 = [](py::object, py::object, py::object) -> py::object { pyrt::raise_not_implemented(); };
  auto nie1 = [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); };
  auto nie3 = [](py::object, py::object, py::object, py::object) -> py::object { pyrt::raise_not_implemented(); };
  auto nie5 = [](py::object, py::object, py::object, py::object, py::object, py::object) -> py::object {
    pyrt::raise_not_implemented();
  };
  cls.abstract_method_body("_create_term_query", nie2, py::arg("field"), py::arg("value"), py::doc(builder_doc))
      .abstract_method_body("_create_terms_query", nie2, py::arg("field"), py::arg("values"), py::doc(builder_doc))
      .abstract_method_body("_create_range_query", nie5, py::arg("field"), py::arg("gt") = none,
                            py::arg("gte") = none, py::arg("lt") = none, py::arg("lte") = none, py::doc(builder_doc))
      .abstract_method_body("_create_match_query", nie3, py::arg("field"), py::arg("value"),
                            py::arg("operator") = "and", py::doc(builder_doc))
      .abstract_method_body("_create_fuzzy_query", nie2, py::arg("field"), py::arg("value"), py::doc(builder_doc))
      .abstract_method_body("_create_exists_query", nie1, py::arg("field"), py::doc(builder_doc))
      .abstract_method_body("_create_bool_query", nie5, py::arg("must") = none, py::arg("should") = none,
                            py::arg("must_not") = none, py::arg("filter") = none,
                            py::arg("minimum_should_match") = none, py::doc(builder_doc))
      .method("_create_ids_query", nie1, py::arg("values"),
              py::doc("Engine builder of the ids query on _id (filters on the chunk id)."))
      .method("apply_options", &apply_options, py::arg("search"), py::arg("options"),
              py::doc("The search with the options' window, source fields and order applied."))
      .method("apply_filters_and_options", &apply_filters_and_options, py::arg("search"),
              py::arg("filters") = none, py::arg("options") = none,
              py::doc("The search with the translated filter as its query, then the options applied."));
  py::object translator = cls.finish();
  for (std::size_t i = 0; i < kStepNames.size(); ++i) {
    step_names[i] = py::str(kStepNames[i]).release().ptr();
    PyUnicode_InternInPlace(&step_names[i]);
    base_steps[i] = py::object(translator.attr("__dict__")[kStepNames[i]]).release().ptr();
  }
  pyrt::set_exports(m, {"ElasticLikeQueryTranslator", "ElasticLikeSearch"});
}
