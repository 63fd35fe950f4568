// vorn_datastore.data_store._elastic_core.query_translator: the filter and
// query-option translation both engines share. The walk runs the core's one
// operator table (core/elastic/query_rules.hpp, whose JSON form GoogleTest
// checks) over the caller's records and values as they are, and hands each
// query, innermost first, to the engine subclass's builder, which makes its
// client's query object.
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

#include "core/elastic/query_rules.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/options.hpp"
#include "pyrt/call.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/_elastic_core/query_translator.hpp"

namespace py = pybind11;
namespace el = vorn::core::elastic;
using vorn::core::FilterOperator;

namespace {

using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::schema_QueryFilter;
using vorn::datastore::handles::schema_FilterClause;

// The translation steps a subclass may replace, and the base's own functions
// (set when the class is built): the native walk runs only while a
// subclass's steps are all the base's.
constexpr std::array<const char*, 6> kStepNames{"_translate_query_filter", "_translate_filter_clause",
                                                "_create_comparison_query", "_create_array_query",
                                                "_create_text_contains_query", "_get_field_name"};
// Slot i belongs to kStepNames[i], as in step_names. The module body fills both arrays with
// references it does not give back, so the pointers stay valid for the comparison in
// steps_are_native.
std::array<PyObject*, kStepNames.size()> base_steps{};
std::array<PyObject*, kStepNames.size()> step_names{};

// Looks at the type and not at the instance: a step assigned to a single object does not change
// the walk, while one replaced in any class ahead of the base does. One differing step is enough
// to leave the native walk.
bool steps_are_native(py::handle self) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  for (std::size_t i = 0; i < kStepNames.size(); ++i)
    if (pyrt::compat::type_lookup(type, step_names[i]) != base_steps[i]) return false;
  return true;
}


// Turns the table's error kinds into TypeError, NotImplementedError or, for the rest, ValueError.
// NotImplementedError is set through the C API and so leaves as error_already_set, while the other
// two are pybind11 builtin exceptions; translate catches both forms.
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

// Falls back to "text", the default of __init__, when the attribute cannot be read, for example in
// a subclass whose __init__ did not call the base's. The error has to be cleared, or it would stay
// pending during later Python calls.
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
  // These are borrowed pointers; args keeps the objects alive until the call returns.
  std::vector<PyObject*> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(obj.ptr());
  for (auto& a : args) argv.push_back(a.ptr());
  // The keyword values are the last nkw entries of args, and the count handed to the call covers
  // the object and the positional arguments. For a range query argv holds self, field and value
  // with one keyword name, so the count is 3 - 1 = 2.
  const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
  PyObject* result = PyObject_VectorcallMethod(name.ptr(), argv.data(), argv.size() - nkw, kwnames.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// --- the operator table over the caller's values ----------------------------------------------

// Keyword-name tuples of the builder calls, made once: one per range bound,
// one per combination of bool parts (bits: must, should, must_not, filter,
// minimum_should_match).
py::handle keyword_names(const char* bound) {
  // Built on the first call. The tuples are released from their owners and kept, so the handle
  // returned is borrowed and callers must not release it.
  static const std::array<std::pair<const char*, PyObject*>, 4> names = [] {
    std::array<std::pair<const char*, PyObject*>, 4> out{};
    const char* bounds[] = {"gt", "gte", "lt", "lte"};
    for (std::size_t i = 0; i < 4; ++i) out[i] = {bounds[i], py::make_tuple(bounds[i]).release().ptr()};
    return out;
  }();
  for (const auto& [name, tuple] : names)
    if (std::string_view(name) == bound) return tuple;
  throw std::logic_error("unknown range bound");
}

// mask is used directly as an index, so it must stay below 32, which the five bits guarantee. Each
// tuple is made when its combination first occurs and then kept.
py::handle bool_keyword_names(unsigned mask) {
  static std::array<PyObject*, 32> cache{};
  if (!cache[mask]) {
    const char* parts[] = {"must", "should", "must_not", "filter", "minimum_should_match"};
    py::list names;
    // Names go in from the lowest bit to the highest, and PyEmitter::boolean must push its values
    // in the same order. Mask 18 = 2 + 16 gives ("should", "minimum_should_match").
    for (unsigned bit = 0; bit < 5; ++bit)
      if (mask & (1u << bit)) names.append(parts[bit]);
    cache[mask] = py::tuple(names).release().ptr();
  }
  return cache[mask];
}

std::string key_of(py::handle obj) { return std::string(pyrt::utf8(obj, "A filter key")); }
std::string text_of(py::handle obj) { return pyrt::shown(obj); }

// Runs the core's operator table (core/elastic/query_rules.hpp) on the
// caller's Python values as they are, handing each query to the engine
// subclass's builder: no converted copy and no JSON in between.
struct PyEmitter {
  using Val = py::object;
  using Query = py::object;
  // Borrowed, so an emitter must not outlive the call that holds the translator.
  py::handle self;
  bool python_field_name;  // a subclass's _get_field_name, else the keyword rule natively
  py::handle key_object{};    // the clause's key, handed on as is when a query addresses it
  // A view of the key's text, not a copy: the string behind it must live as long as the emitter.
  // An unset key_object makes field() ignore it.
  std::string_view key_text{};

  // Reuses the caller's key object when the query addresses the key unchanged. A derived name such
  // as "lang.keyword", or the content field put in place of "content", differs from key_text and
  // gets a new string.
  py::object field(const std::string& f) const {
    if (key_object && f == key_text) return py::reinterpret_borrow<py::object>(key_object);
    return py::str(f);
  }

  el::ValueKind kind(const py::object& v) const {
    PyObject* o = v.ptr();
    if (o == Py_None) return el::ValueKind::Null;
    // Must come before the int test: Python's bool is a subclass of int, so True would otherwise
    // count as Int.
    if (PyBool_Check(o)) return el::ValueKind::Bool;
    if (PyLong_Check(o)) return el::ValueKind::Int;
    if (PyFloat_Check(o)) return el::ValueKind::Float;
    if (PyUnicode_Check(o)) return el::ValueKind::String;
    // Lists and their subclasses count as List; a tuple or a set ends up as Other.
    if (PyList_Check(o)) return el::ValueKind::List;
    return el::ValueKind::Other;
  }
  std::string kind_name(const py::object& v) const { return pyrt::type_name(v); }
  // Gives 0 for anything that is not a list, so a loop over size() does not reach item() for such
  // a value.
  std::size_t size(const py::object& list) const {
    return PyList_Check(list.ptr()) ? static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())) : 0;
  }
  // Python code (a builder) may change the list meanwhile: read each item
  // afresh, as a strong reference.
  py::object item(const py::object& list, std::size_t i) const {
    // PyList_GetItem checks the index, so if a builder shortened the list after size() was read,
    // this raises IndexError instead of reading past the end.
    PyObject* found = PyList_GetItem(list.ptr(), static_cast<Py_ssize_t>(i));
    if (!found) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
  }
  py::object empty_text() const { return py::str(""); }
  // Natively, key "lang" with value "en" gives "lang.keyword", and with value 3 gives "lang".
  // Otherwise the translator's _get_field_name decides, and its result must be text.
  std::string field_name(const std::string& key, const py::object& v) const {
    if (!python_field_name) return PyUnicode_Check(v.ptr()) ? key + ".keyword" : key;
    return key_of(pyrt::call_method(self, pyrt::name<"_get_field_name">(), py::str(key), v));
  }
  py::object term(const std::string& f, const py::object& v) const {
    return pyrt::call_method(self, pyrt::name<"_create_term_query">(), field(f), v);
  }
  py::object terms(const std::string& f, const py::object& v) const {
    return pyrt::call_method(self, pyrt::name<"_create_terms_query">(), field(f), v);
  }
  // Passes the value under the bound's own name, so the builder's other bounds keep their
  // defaults: "gt" with 2020 becomes _create_range_query(field, gt=2020).
  py::object range(const std::string& f, const char* bound, const py::object& v) const {
    std::vector<py::object> args{field(f), v};
    return call_method_kw(self, pyrt::name<"_create_range_query">(), args, keyword_names(bound));
  }
  // The "and" asks for every term of the text to match; it is passed by position as the builder's
  // third argument.
  py::object match(const std::string& f, const py::object& v) const {
    return pyrt::call_method(self, pyrt::name<"_create_match_query">(), field(f), v, pyrt::name<"and">());
  }
  py::object fuzzy(const std::string& f, const py::object& v) const {
    return pyrt::call_method(self, pyrt::name<"_create_fuzzy_query">(), field(f), v);
  }
  py::object exists(const std::string& f) const {
    return pyrt::call_method(self, pyrt::name<"_create_exists_query">(), field(f));
  }
  py::object ids(const py::object& list) const {
    return pyrt::call_method(self, pyrt::name<"_create_ids_query">(), list);
  }
  // The ids builder takes a list, so a single value is wrapped in one.
  py::object ids_of(const py::object& v) const {
    py::list one;
    one.append(v);
    return ids(one);
  }
  // Passes on just the parts that hold something, each under its keyword, so the builder sees its
  // defaults for the rest. parts is taken by value because its queries are moved out into the
  // Python lists.
  py::object boolean(el::BoolParts<py::object> parts) const {
    std::vector<py::object> args;
    unsigned mask = 0;
    auto add = [&](unsigned bit, std::vector<py::object>& queries) {
      if (queries.empty()) return;
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(queries.size()));
      if (!list) throw py::error_already_set();
      // PyList_SET_ITEM takes over the reference, hence the release(); the vector is left with
      // empty handles.
      for (std::size_t i = 0; i < queries.size(); ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), queries[i].release().ptr());
      mask |= bit;
      args.push_back(py::reinterpret_steal<py::object>(list));
    };
    // The calls must stay in bit order, because the keyword names are matched to args by position.
    // Two should queries with a minimum of 1 give mask 2 | 16 = 18 and args [list of two, 1].
    add(1, parts.must);
    add(2, parts.should);
    add(4, parts.must_not);
    add(8, parts.filter);
    // Tests whether a minimum was given, not its value, so a given 0 would be passed on too.
    if (parts.minimum_should_match) {
      mask |= 16;
      args.push_back(py::int_(*parts.minimum_should_match));
    }
    return call_method_kw(self, pyrt::name<"_create_bool_query">(), args, bool_keyword_names(mask));
  }
};

// Wraps each entry into the core's table, so that its TranslationError leaves as a Python error.
// Errors raised by the Python builders are not caught here and pass through as they are.
template <class F>
py::object run_table(F&& build) {
  try {
    return build();
  } catch (const el::TranslationError& e) {
    raise_translation_error(e);
  }
}

// The filter operators and conditions, by identity first (the enumeration's
// members), else by their text.
std::array<PyObject*, vorn::core::kFilterOperatorCount> operator_members{};
// As in operator_members, slot i must hold the member for native value i, since condition_of casts
// the index back to the enumeration.
std::array<PyObject*, vorn::core::kFilterConditionCount> condition_members{};

// The identity loop settles enumeration members without looking at their text. Other strings go
// through their symbol, and is_utf8 is tested first so that a string that cannot be encoded ends
// in the "Unknown operator" error instead of a conversion error.
FilterOperator operator_of(py::handle op) {
  for (std::size_t i = 0; i < operator_members.size(); ++i)
    if (op.ptr() == operator_members[i]) return static_cast<FilterOperator>(i);
  if (PyUnicode_Check(op.ptr()) && pyrt::is_utf8(op))
    if (auto native = vorn::core::operator_from_symbol(std::string(pyrt::utf8(op)))) return *native;
  throw py::value_error("Unknown operator: " + pyrt::shown(op));
}

// Resolves in the same two stages as operator_of, and likewise raises ValueError when neither
// finds a match.
vorn::core::FilterCondition condition_of(py::handle condition) {
  for (std::size_t i = 0; i < condition_members.size(); ++i)
    if (condition.ptr() == condition_members[i]) return static_cast<vorn::core::FilterCondition>(i);
  if (PyUnicode_Check(condition.ptr()) && pyrt::is_utf8(condition))
    if (auto native = vorn::core::condition_from_symbol(std::string(pyrt::utf8(condition)))) return *native;
  throw py::value_error("Unknown condition: " + text_of(condition));
}

// The exact type is compared first as a shortcut; the isinstance test then admits subclasses.
bool is_clause(py::handle obj) {
  return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(schema_FilterClause().ptr()) ||
         pyrt::isinstance(obj, schema_FilterClause());
}
bool is_tree(py::handle obj) {
  return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(schema_QueryFilter().ptr()) ||
         pyrt::isinstance(obj, schema_QueryFilter());
}

// One clause through the table ("id" and "content" mapped first).
py::object clause_query(const PyEmitter& e, py::handle clause, const std::string& query_field) {
  // Resolved before the key and value are read, so an unknown operator is the first thing reported
  // for a clause.
  const FilterOperator op = operator_of(clause.attr(pyrt::name<"operator">()));
  py::object key_object = clause.attr(pyrt::name<"key">());
  const std::string key = key_of(key_object);
  py::object value = clause.attr(pyrt::name<"value">());
  // Works on a copy, so that this clause's key does not carry over to the next clause translated
  // with e.
  PyEmitter emitter = e;
  // Just an exact str is handed on as is; for an instance of a str subclass, field() makes a plain
  // string. The handle and the view point at the locals key_object and key, which outlive the
  // emitter's use below.
  if (PyUnicode_CheckExact(key_object.ptr())) {
    emitter.key_object = key_object;
    emitter.key_text = key;
  }
  return run_table([&] { return el::clause_query(emitter, key, op, value, query_field); });
}

// The native walk, one guarded level at a time (the tree may be as deep as
// the caller made it).
py::object translate_level(const PyEmitter& e, py::handle query_filter, const std::string& query_field) {
  // Held until this level returns, its children included, so nested levels add up.
  pyrt::RecursionGuard guard(" while translating a filter");
  std::vector<py::object> parts;
  py::object children = query_filter.attr(pyrt::name<"filters">());
  for (py::handle child : children) {
    // Trees recurse and clauses go through the table; anything else is an error that names its
    // type.
    if (is_tree(child)) {
      py::object sub = translate_level(e, child, query_field);
      // A subtree with nothing in it yields None and is dropped: a level holding an empty tree and
      // one clause combines a single part.
      if (!sub.is_none()) parts.push_back(std::move(sub));
    } else if (is_clause(child)) {
      parts.push_back(clause_query(e, child, query_field));
    } else {
      throw py::value_error("Invalid filter type: " + text_of(py::repr(py::type::of(child))));
    }
  }
  // Read even when no part was collected, so an unknown condition raises ValueError on an empty
  // level too.
  const auto condition = condition_of(query_filter.attr(pyrt::name<"condition">()));
  PyEmitter emitter = e;
  // When combine has no query to give, the level becomes None, which the level above drops and
  // translate returns to its caller.
  auto query = run_table([&] { return el::combine(emitter, condition, std::move(parts)).value_or(py::none()); });
  return query;
}

// --- the translation steps as methods ------------------------------------------------------

py::object create_comparison_query(py::object self, py::object key, py::object value, py::object op) {
  const FilterOperator native = operator_of(op);
  // The methods set python_field_name to true, so a subclass's _get_field_name takes part when a
  // step runs as a method. The native walk sets it to false, which is sound there because
  // steps_are_native has checked that method too.
  PyEmitter e{self, true};
  return run_table([&] { return el::comparison_query(e, key_of(key), value, native); });
}

py::object create_array_query(py::object self, py::object key, py::object value, py::object op) {
  const FilterOperator native = operator_of(op);
  PyEmitter e{self, true};
  return run_table([&] { return el::array_query(e, key_of(key), value, native); });
}

py::object create_text_contains_query(py::object self, py::object key, py::object value) {
  PyEmitter e{self, true};
  // Takes no operator, as this step serves just one; the table does the checks on the value.
  return run_table([&] { return el::text_contains_query(e, key_of(key), value); });
}

// The same rule as the native branch of PyEmitter::field_name. Change both together, or the native
// walk and the method walk would address different fields.
std::string get_field_name(py::object, py::object key, py::object value) {
  return PyUnicode_Check(value.ptr()) ? key_of(key) + ".keyword" : key_of(key);
}

// The method form of clause_query: it picks the step itself and calls it on self, so each replaced
// step is honoured. The native walk does not come through here.
py::object translate_filter_clause(py::object self, py::object clause) {
  py::object op = clause.attr(pyrt::name<"operator">());
  const FilterOperator native = operator_of(op);
  std::string key = key_of(clause.attr(pyrt::name<"key">()));
  py::object value = clause.attr(pyrt::name<"value">());
  // Exists needs no value, so it alone may carry None; a comparison of "lang" with None stops here
  // with ValueError. This comes before the id branch, so it holds for id filters as well.
  if (native != FilterOperator::Exists && value.is_none())
    throw py::value_error("Filter value cannot be None for operator " + std::string(vorn::core::symbol(native)));
  // Id filters go straight to the table and from there to the ids builders, without passing
  // through the comparison or array step.
  if (key == el::kIdKey) {
    PyEmitter e{self, true};
    return run_table([&] { return el::id_query(e, value, native); });
  }
  // Must come before k is made, so that the steps and builders below receive the document field
  // and not "content".
  if (key == el::kContentKey) key = query_field_of(self);
  py::str k(key);
  if (native == FilterOperator::Exists) return pyrt::call_method(self, pyrt::name<"_create_exists_query">(), k);
  // The steps get the caller's own op object, not the native value, because a Python replacement
  // expects what the clause held.
  if (vorn::core::is_comparison(native))
    return pyrt::call_method(self, pyrt::name<"_create_comparison_query">(), k, value, op);
  if (vorn::core::is_array_operator(native))
    return pyrt::call_method(self, pyrt::name<"_create_array_query">(), k, value, op);
  if (native == FilterOperator::TextContains)
    return pyrt::call_method(self, pyrt::name<"_create_text_contains_query">(), k, value);
  // What remains is the fuzzy operator, which needs text: a value of 5 raises TypeError here,
  // before the builder is called.
  if (!PyUnicode_Check(value.ptr()))
    throw py::type_error("FUZZY operator requires string value, got " + pyrt::type_name(value));
  return pyrt::call_method(self, pyrt::name<"_create_fuzzy_query">(), k, value);
}

py::object translate_query_filter(py::object self, py::object query_filter) {
  // Covers the recursion that runs through Python: each nested tree comes back here by way of the
  // _translate_query_filter method, unless a subclass replaces it.
  pyrt::RecursionGuard guard(" while translating a filter");
  std::vector<py::object> parts;
  for (py::handle child : query_filter.attr(pyrt::name<"filters">())) {
    if (is_tree(child)) {
      // Called on self and not directly, so that a replaced step applies at every level and not
      // just at the root.
      py::object sub = pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), child);
      if (!sub.is_none()) parts.push_back(std::move(sub));
    } else if (is_clause(child)) {
      parts.push_back(pyrt::call_method(self, pyrt::name<"_translate_filter_clause">(), child));
    } else {
      throw py::value_error("Invalid filter type: " + pyrt::shown_repr(py::type::of(child)));
    }
  }
  // Returns before the condition is read, so a level without parts gives None whatever its
  // condition is.
  if (parts.empty()) return py::none();
  const auto condition = condition_of(query_filter.attr(pyrt::name<"condition">()));
  PyEmitter e{self, true};
  return run_table([&] { return el::combine(e, condition, std::move(parts)).value_or(py::none()); });
}

// --- translate ------------------------------------------------------------------------------

bool empty_filter(py::handle filters) {
  // Decides whether translate can stop early. It looks at the top level alone: a tree that holds
  // just an empty tree counts as filled here, and the walk then returns None for it.
  if (filters.is_none()) return true;
  if (is_clause(filters)) return false;
  PyObject* children = PyObject_GetAttr(filters.ptr(), pyrt::name<"filters">().ptr());
  if (!children) {
    // An object without a readable "filters" counts as not empty, so that translate goes on and
    // reports it as an invalid structure instead of silently filtering on nothing.
    PyErr_Clear();
    return false;
  }
  const int truth = PyObject_IsTrue(children);
  Py_DECREF(children);
  // A negative result means that the truth test itself raised; that error is passed on.
  if (truth < 0) throw py::error_already_set();
  return truth == 0;
}

py::object translate(py::object self, py::object filters) {
  if (empty_filter(filters)) return py::none();
  try {
    // Two nested try blocks, because an exception thrown in one handler is not seen by the other
    // handlers of the same try. The inner one turns pybind11's own exceptions into
    // error_already_set, and the outer one then deals with a single type.
    try {
      py::object tree = filters;
      // Wraps a lone clause in a tree, since both walks start from a tree.
      if (is_clause(filters)) tree = filters.attr("to_query_filter")();
      // The query field is read once here and passed down, whereas the method walk reads it for
      // each clause on "content".
      if (steps_are_native(self)) return translate_level(PyEmitter{self, false}, tree, query_field_of(self));
      return pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), tree);
    } catch (py::builtin_exception& b) {
      // the native steps' errors, as the Python errors they stand for
      b.set_error();
      throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    // Lets KeyboardInterrupt, SystemExit and the like through unchanged, without logging them or
    // turning them into ValueError.
    if (!e.matches(PyExc_Exception)) throw;
    const std::string message = text_of(e.value());
    self.attr(pyrt::name<"_logger">()).attr("error")("Failed to translate filter: " + message);
    // Keeps the original error as the cause, so the TypeError or NotImplementedError behind the
    // ValueError can still be found.
    pyrt::raise_from(PyExc_ValueError, "Invalid filter structure: " + message, e);
  }
}

// --- options ----------------------------------------------------------------------------------

py::object apply_options(py::object, py::object search, py::object options) {
  // Without options the caller's search object itself is returned. Below, each call's result
  // replaces search, because the engine calls return a new object and leave the old one as it was.
  if (options.is_none()) return search;
  py::object limit = options.attr(pyrt::name<"limit">());
  // The window depends on the limit: an offset without a limit leaves the search unsliced.
  if (!limit.is_none()) {
    py::object offset = options.attr(pyrt::name<"offset">());
    py::object start = offset.is_none() ? py::int_(0) : offset;
    // The slice's end is offset plus limit, not the limit: offset 20 with limit 10 gives
    // search[20:30], and no offset gives search[0:10].
    py::object stop = start + limit;
    py::object window = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!window) throw py::error_already_set();
    search = search[window];
  }
  py::object fields = options.attr(pyrt::name<"include_fields">());
  // None and an empty selection both leave the source fields unrestricted.
  if (!fields.is_none() && pyrt::truth(fields)) {
    // Becomes source(includes=[...]); the conversion accepts any iterable of names.
    std::vector<py::object> args{py::list(fields)};
    search = call_method_kw(search, pyrt::name<"source">(), args, py::make_tuple("includes"));
  }
  py::object order = options.attr(pyrt::name<"order">());
  // The entries are unpacked, so each one is a separate positional argument of sort().
  if (!order.is_none() && pyrt::truth(order))
    search = search.attr(pyrt::name<"sort">())(*vorn::datastore::elastic::sort_entries(order));
  return search;
}

py::object apply_filters_and_options(py::object self, py::object search, py::object filters, py::object options) {
  if (!filters.is_none()) {
    // Goes through the method so that a subclass's translate is used. A None result, as for an
    // empty tree, leaves the search without an added query.
    py::object query = pyrt::call_method(self, pyrt::name<"translate">(), filters);
    if (!query.is_none()) search = pyrt::call_method(search, pyrt::name<"query">(), query);
  }
  // Runs with or without a filter, and after the query, so the options apply to the filtered
  // search.
  return pyrt::call_method(self, pyrt::name<"apply_options">(), search, options);
}

void init(py::object self, py::object query_field) {
  // Named after the concrete class, so messages from an engine subclass carry that subclass's
  // name.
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
  // The bodies just raise NotImplementedError: the class describes the shape of a search object,
  // and the engines' own classes do the work.
  search.base(typing.attr("Protocol"))
      .method("__getitem__", [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); },
              pyrt::arg("item", "slice"), py::doc("The search restricted to a window of hits."), pyrt::result_type{"Any"})
      .method("source", [](py::object, py::kwargs) -> py::object { pyrt::raise_not_implemented(); },
              py::doc("The search returning only the given source fields."), pyrt::arg("kwargs", "Any"), pyrt::result_type{"Any"})
      .method("sort", [](py::object, py::args, py::kwargs) -> py::object { pyrt::raise_not_implemented(); },
              py::doc("The search ordered by the given order entries."), pyrt::arg("args", "Any"), pyrt::arg("kwargs", "Any"), pyrt::result_type{"Any"})
      .method("query", [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); },
              pyrt::arg("query", "Any"), py::doc("The search with the query added."), pyrt::result_type{"Any"});
  py::object ElasticLikeSearch = search.finish();

  py::object QueryT = typing.attr("TypeVar")("QueryT");
  // Needs the finished protocol class as its bound, so the class above has to be built first.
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
      .annotate("_logger", "logging.Logger")
      .annotate("_query_field", "str")
      .method("__init__", &init, py::kw_only(), pyrt::arg("query_field", "str") = "text",
              py::doc("``query_field`` is the document field that holds a chunk's content (what\n"
                      "filters on \"content\" address)."), pyrt::result_type{"None"})
      .method("translate", &translate, pyrt::arg("filters", "QueryFilter | FilterClause | None"),
              py::doc("The whole filter as one engine query, or None when there is nothing to filter on.\n\n"
                      "Raises:\n"
                      "    ValueError: \"Invalid filter structure: ...\" for any failure inside."), pyrt::result_type{"QueryT | None"})
      .method("_translate_query_filter", &translate_query_filter, pyrt::arg("query_filter", "QueryFilter"),
              py::doc("One level of the filter tree (None when it is empty)."), pyrt::result_type{"QueryT | None"})
      .method("_translate_filter_clause", &translate_filter_clause, pyrt::arg("clause", "FilterClause"), py::doc("One clause."), pyrt::result_type{"QueryT"})
      .method("_create_comparison_query", &create_comparison_query, pyrt::arg("key", "str"), pyrt::arg("value", "Any"),
              pyrt::arg("operator", "FilterOperator"), py::doc("==, !=, >, <, >=, <=."), pyrt::result_type{"QueryT"})
      .method("_create_array_query", &create_array_query, pyrt::arg("key", "str"), pyrt::arg("value", "Any"), pyrt::arg("operator", "FilterOperator"),
              py::doc("in, nin, any, all, array_contains."), pyrt::result_type{"QueryT"})
      .method("_create_text_contains_query", &create_text_contains_query, pyrt::arg("key", "str"), pyrt::arg("value", "Any"),
              py::doc("text_contains: a match query requiring every term."), pyrt::result_type{"QueryT"})
      .method("_get_field_name", &get_field_name, pyrt::arg("key", "str"), pyrt::arg("value", "Any"),
              py::doc("The field a term query addresses: key + \".keyword\" for a text value."), pyrt::result_type{"str"});
  const char* builder_doc = "Engine builder: implemented by the engine subclass.";
  // The digit is the number of arguments after self: two here, for field and value. The range
  // builder uses nie5 for its field and four bounds, the bool builder for its five parts.
  auto nie2 = [](py::object, py::object, py::object) -> py::object { pyrt::raise_not_implemented(); };
  auto nie1 = [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); };
  auto nie3 = [](py::object, py::object, py::object, py::object) -> py::object { pyrt::raise_not_implemented(); };
  auto nie5 = [](py::object, py::object, py::object, py::object, py::object, py::object) -> py::object {
    pyrt::raise_not_implemented();
  };
  // The parameter names gt, gte, lt, lte and must to minimum_should_match are the ones
  // keyword_names and bool_keyword_names pass, so a rename has to be made in both places and in
  // the engine subclasses. _create_ids_query is a plain method with a raising body, so an engine
  // without it fails when a filter on the id is translated.
  cls.abstract_method_body("_create_term_query", nie2, pyrt::arg("field", "str"), pyrt::arg("value", "Any"), py::doc(builder_doc), pyrt::result_type{"QueryT"})
      .abstract_method_body("_create_terms_query", nie2, pyrt::arg("field", "str"), pyrt::arg("values", "list[Any]"), py::doc(builder_doc), pyrt::result_type{"QueryT"})
      .abstract_method_body("_create_range_query", nie5, pyrt::arg("field", "str"), pyrt::arg("gt", "Any") = none,
                            pyrt::arg("gte", "Any") = none, pyrt::arg("lt", "Any") = none, pyrt::arg("lte", "Any") = none, py::doc(builder_doc), pyrt::result_type{"QueryT"})
      .abstract_method_body("_create_match_query", nie3, pyrt::arg("field", "str"), pyrt::arg("value", "str"),
                            pyrt::arg("operator", "str") = "and", py::doc(builder_doc), pyrt::result_type{"QueryT"})
      .abstract_method_body("_create_fuzzy_query", nie2, pyrt::arg("field", "str"), pyrt::arg("value", "str"), py::doc(builder_doc), pyrt::result_type{"QueryT"})
      .abstract_method_body("_create_exists_query", nie1, pyrt::arg("field", "str"), py::doc(builder_doc), pyrt::result_type{"QueryT"})
      .abstract_method_body("_create_bool_query", nie5, pyrt::arg("must", "list[QueryT] | None") = none, pyrt::arg("should", "list[QueryT] | None") = none,
                            pyrt::arg("must_not", "list[QueryT] | None") = none, pyrt::arg("filter", "list[QueryT] | None") = none,
                            pyrt::arg("minimum_should_match", "int | None") = none, py::doc(builder_doc), pyrt::result_type{"QueryT"})
      .method("_create_ids_query", nie1, pyrt::arg("values", "list[Any]"),
              py::doc("Engine builder of the ids query on _id (filters on the chunk id)."), pyrt::result_type{"QueryT"})
      .method("apply_options", &apply_options, pyrt::arg("search", "SearchT"), pyrt::arg("options", "QueryOptions | None"),
              py::doc("The search with the options' window, source fields and order applied."), pyrt::result_type{"SearchT"})
      .method("apply_filters_and_options", &apply_filters_and_options, pyrt::arg("search", "SearchT"),
              pyrt::arg("filters", "QueryFilter | None") = none, pyrt::arg("options", "QueryOptions | None") = none,
              py::doc("The search with the translated filter as its query, then the options applied."), pyrt::result_type{"SearchT"});
  py::object translator = cls.finish(vorn::datastore::elastic::query_translator_class);
  // Has to run after finish, when the class exists. Until these slots are filled, steps_are_native
  // has nothing valid to compare with.
  for (std::size_t i = 0; i < kStepNames.size(); ++i) {
    step_names[i] = py::str(kStepNames[i]).release().ptr();
    // May replace the pointer with an equal string that is already interned, which is why it gets
    // the address of the slot.
    PyUnicode_InternInPlace(&step_names[i]);
    // Read from the class's own __dict__, so the stored object is the raw entry a type lookup
    // finds, without the binding that attribute access could apply.
    base_steps[i] = py::object(translator.attr("__dict__")[kStepNames[i]]).release().ptr();
  }
  py::module_ schema = py::module_::import("vorn_datastore.core.filters.schema");
  // Calling the enumeration with a symbol returns its one member for that value, which is what
  // makes the identity test in operator_of work. A symbol the Python enumeration lacks raises
  // here, so a mismatch between the two sides shows at import.
  for (std::size_t i = 0; i < operator_members.size(); ++i)
    operator_members[i] = schema.attr("FilterOperator")(py::str(std::string(
                              vorn::core::symbol(static_cast<FilterOperator>(i))))).release().ptr();
  // Uses the same lookup for the conditions, in the order of the native enumeration.
  for (std::size_t i = 0; i < condition_members.size(); ++i)
    condition_members[i] = schema.attr("FilterCondition")(py::str(std::string(
                               vorn::core::symbol(static_cast<vorn::core::FilterCondition>(i))))).release().ptr();
  // QueryT and SearchT stay reachable as module attributes but are left out of the export list.
  pyrt::set_exports(m, {"ElasticLikeQueryTranslator", "ElasticLikeSearch"});
}
