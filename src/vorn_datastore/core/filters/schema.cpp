// vorn_datastore.core.filters.schema: the filter and query-option records.
//
// The records are pydantic models made by pyrt::RecordBuilder; every rule
// they check runs here in C++. Messages are gathered at the top.
#include <algorithm>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/records.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/filters/schema.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace py = pybind11;
namespace t = pyrt::t;
using pyrt::RecordBuilder;

namespace {

// Defines the filter and query-option records and the checks they run. Validators first bring
// loose input, such as order tuples and mixed number lists, to one form; whole-record checks then
// refuse combinations that do not fit. QueryFeatureSupport later compares a finished filter and
// its options with two frozen sets. The module body must keep its order, since later records use
// earlier ones as field types. Each class is also published through a shared handle, by which the
// functions here and other C++ code reach it.
constexpr const char* kModule = "vorn_datastore.core.filters.schema";

constexpr const char* kExistsWithValue = "EXISTS filters must not provide a value.";
constexpr const char* kListKinds = "A list filter value must hold only texts, only numbers or only booleans.";
constexpr const char* kBothOrders = "Both `order` and `order_by`/`order_desc` provided. `order` takes precedence.";
// The text stops in the middle of a call because validate_offset_limit appends the rest: offset 20
// makes it end in QueryOptions(offset=20, limit=10)).
constexpr const char* kOffsetWithoutLimit =
    "Offset requires limit to be specified. Using offset without limit can cause memory issues with large "
    "datasets. Please provide a limit (e.g., QueryOptions(offset=";
// One message serves both `order` and `order_by`, since normalize_order turns the second into the
// first.
constexpr const char* kVectorOrder =
    "order/order_by is not supported for vector retrieval. Vector search results are always ranked by similarity "
    "score. Remove order settings from QueryOptions to use vector retrieval.";
constexpr const char* kVectorOrderDesc =
    "order_desc is not supported for vector retrieval. Vector search results are always ranked by similarity "
    "score. Remove order_desc from QueryOptions to use vector retrieval.";
constexpr const char* kVectorIncludeFields =
    "include_fields is not supported for vector retrieval. Source field projection is not implemented for vector "
    "search. Remove include_fields from QueryOptions to use vector retrieval.";
constexpr const char* kVectorSearchFields =
    "search_fields is not supported for vector retrieval. Vector search uses embeddings rather than field-targeted "
    "text search. Remove search_fields from QueryOptions to use vector retrieval.";

// These lengths steer parse_order_tuple and are also set as attributes of the Python module, so
// both sides share one value.
constexpr int kOrderTupleLength = 2;
constexpr int kOrderTupleWithNullsLength = 3;

using vorn::datastore::handles::core_LoggerManager;
// These are references, so set() on them in the module body fills the shared handles themselves.
// Functions that read them depend on that having happened.
pyrt::Exported& FilterClauseType = vorn::datastore::filters::filter_clause_class;
pyrt::Exported& QueryFilterType = vorn::datastore::filters::query_filter_class;
pyrt::Exported& OrderSpecType = vorn::datastore::filters::order_spec_class;

// The module's logger, taken from LoggerManager when the module is loaded.
PyObject* g_logger = nullptr;

using pyrt::type_name;

// Subclasses count as text, including members of text-based enumerations.
bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

// Uses Python equality, so a text-based enumeration member equals its value text and a value of
// another kind normally just compares unequal.
bool equals(py::handle a, const char* text) { return a.equal(py::str(text)); }

// ---------------------------------------------------------------------------
// FilterClause.value: a scalar keeps the kind it was given in; a list holds
// texts, numbers or booleans only. Anything else goes to pydantic's own union
// check (and its errors).

py::object exact_scalar(py::handle v) {
  PyObject* o = v.ptr();
  // The boolean test keeps True from reaching the integer conversion below, which would turn it
  // into 1.
  if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o))
    return py::reinterpret_borrow<py::object>(v);
  // Subclasses (enum members and the like) become the plain kind.
  py::object out;
  // Callers pass only text, integers and floats, so whatever is neither of the first two is a
  // float subclass. An IntEnum member worth 3 comes out as a plain 3.
  if (PyUnicode_Check(o))
    out = py::reinterpret_steal<py::object>(PyUnicode_FromObject(o));
  else if (PyLong_Check(o))
    out = py::reinterpret_steal<py::object>(PyNumber_Long(o));
  else
    out = py::reinterpret_steal<py::object>(PyNumber_Float(o));
  // A null result means that Python has already set an error, which is passed on unchanged.
  if (!out) throw py::error_already_set();
  return out;
}

// Booleans pass as well, through the integer test, because bool is a subclass of int.
bool is_scalar(PyObject* o) { return PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o); }

// A wrap validator: `handler` is pydantic's own check of the field. None, scalars, lists and
// tuples are settled here without calling it, so the union cannot turn 1 into True or 1.0.
py::object check_filter_value(py::handle /*cls*/, py::handle value, py::handle handler) {
  PyObject* o = value.ptr();
  if (o == Py_None) return py::none();
  if (is_scalar(o)) return exact_scalar(value);
  // Mappings, sets and other objects end here, and the handler either accepts them or raises
  // pydantic's usual error.
  if (!PyList_Check(o) && !PyTuple_Check(o)) return handler(value);
  py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
  // None has two uses: as `kind` it means that no element has been seen yet, as an element's kind
  // it means not allowed. An empty list leaves it untouched and is accepted.
  enum { None, Text, Number, Bool } kind = None;
  bool has_int = false, has_float = false;
  // The list is created at full length, and the loop must fill each slot, which it does through
  // `i`.
  py::list out(py::len(seq));
  Py_ssize_t i = 0;
  for (py::handle item : seq) {
    PyObject* e = item.ptr();
    // Booleans are tested first because they are integers too; otherwise [True, 1] would pass as a
    // list of numbers.
    auto k = PyBool_Check(e) ? Bool : PyUnicode_Check(e) ? Text : (PyLong_Check(e) || PyFloat_Check(e)) ? Number : None;
    // In ["a", 1] the first element sets Text and the second is Number, so the list is refused. A
    // None or a nested list among the elements is refused in the same way.
    if (k == None || (kind != None && k != kind)) throw py::value_error(kListKinds);
    kind = k;
    // Booleans are left out, so a list of booleans does not count as holding integers.
    has_int |= PyLong_Check(e) && !PyBool_Check(e);
    has_float |= PyFloat_Check(e);
    out[i++] = exact_scalar(item);
  }
  // Integers beside floating-point numbers make a list of floats, the
  // alternative that holds them both (and the form they serialise to).
  if (has_int && has_float) {
    // [1, 2.5] becomes [1.0, 2.5], while [1, 2] does not get here and keeps its integers.
    for (size_t j = 0; j < out.size(); ++j) {
      PyObject* f = PyNumber_Float(out[j].ptr());
      if (!f) {
        // The overflow error, as for 10**400, is cleared first so that only the ValueError
        // remains, the kind of error pydantic reports as a failed validation.
        PyErr_Clear();
        throw py::value_error("An integer in a list of numbers is too large for a floating-point number.");
      }
      out[j] = py::reinterpret_steal<py::object>(f);
    }
  }
  // The result is a new list even when the input was a tuple, and the caller's sequence is left as
  // it was.
  return out;
}

py::object validate_exists_value(py::object self) {
  // The test is for None and not for truth, so EXISTS with 0, False or an empty text is refused
  // too.
  if (equals(self.attr("operator"), "exists") && !self.attr("value").is_none()) throw py::value_error(kExistsWithValue);
  return self;
}

// Calls the QueryFilter class, so the wrapping tree is validated like one a caller builds.
py::object clause_to_query_filter(py::object self) {
  static const py::handle fields = py::make_tuple("filters", "condition").release();
  py::list filters;
  filters.append(self);
  // The condition is passed as text, and the record's own validation turns it into the enumeration
  // member.
  return pyrt::call_kw(QueryFilterType(), fields, filters, py::str("and"));
}

// Calls `cls` rather than the shared handle, so a subclass of QueryFilter gets a tree of its own
// kind.
py::object query_filter_from_dicts(py::object cls, py::iterable filter_dicts, py::object condition) {
  py::object validate = FilterClauseType().attr("model_validate");
  py::list clauses;
  // Each item is validated on its own, and the first bad mapping raises before any tree exists. An
  // empty iterable gives a tree with no filters.
  for (py::handle item : filter_dicts) clauses.append(validate(item));
  static const py::handle fields = py::make_tuple("filters", "condition").release();
  return pyrt::call_kw(cls, fields, clauses, condition);
}

// ---------------------------------------------------------------------------
// QueryOptions

py::dict parse_order_tuple(py::object /*cls*/, py::tuple item) {
  // The function returns a mapping instead of an OrderSpec; the check of the `order` field makes
  // the record from it afterwards.
  const auto n = static_cast<int>(py::len(item));
  auto is_direction = [](py::handle d) { return equals(d, "asc") || equals(d, "desc"); };
  if (n == kOrderTupleLength) {
    // ("name", "desc") gives {"field": "name", "direction": "desc"}. `nulls` is left out, so
    // OrderSpec supplies its default of None.
    if (is_text(item[0]) && is_direction(item[1])) {
      py::dict out;
      out["field"] = item[0];
      out["direction"] = item[1];
      return out;
    }
    // The message names the types of the elements and not their contents.
    throw py::value_error("order tuple elements must be (str, Literal['asc', 'desc']), got (" + type_name(item[0]) +
                          ", " + type_name(item[1]) + ")");
  }
  if (n == kOrderTupleWithNullsLength) {
    py::handle nulls = item[2];
    // The third element may be None, which is kept in the mapping and means the same as leaving it
    // out.
    if (is_text(item[0]) && is_direction(item[1]) &&
        (nulls.is_none() || equals(nulls, "first") || equals(nulls, "last"))) {
      py::dict out;
      out["field"] = item[0];
      out["direction"] = item[1];
      out["nulls"] = nulls;
      return out;
    }
    throw py::value_error(
        "order tuple elements must be (str, Literal['asc', 'desc'], Literal['first', 'last'] | None), got (" +
        type_name(item[0]) + ", " + type_name(item[1]) + ", " + type_name(nulls) + ")");
  }
  // Reached for any other length, such as an empty tuple or one of four elements.
  throw py::value_error("order tuples must be (field, direction) or (field, direction, nulls), got " +
                        std::to_string(n) + " elements");
}

py::object normalize_order_shorthand(py::object cls, py::object value) {
  // Runs before pydantic checks the field, so the value can be of any kind; what is not a list is
  // handed on for pydantic to judge.
  if (!PyList_Check(value.ptr())) return value;
  py::list in = value;
  // Works on a new list, so the one the caller passed keeps its tuples.
  py::list out(py::len(in));
  for (size_t i = 0; i < out.size(); ++i) {
    py::object item = in[i];
    // The parser is called through the class, so an override in a subclass takes effect. Records
    // and mappings pass through unchanged.
    out[i] = PyTuple_Check(item.ptr()) ? cls.attr("_parse_order_tuple")(item) : item;
  }
  return out;
}

py::object normalize_order(py::object self) {
  py::object order = self.attr("order");
  py::object order_by = self.attr("order_by");
  const bool desc = pyrt::truth(self.attr("order_desc"));
  // `order_desc` alone is enough to conflict with `order`. Both orderings stay on the record, and
  // only the warning tells the caller which one counts.
  if (!order.is_none() && (!order_by.is_none() || desc)) {
    if (g_logger) py::handle(g_logger).attr("warning")(kBothOrders);
    return self;
  }
  if (order.is_none() && !order_by.is_none()) {
    static const py::handle fields = py::make_tuple("field", "direction").release();
    py::list keys;
    // order_by "name" with order_desc true becomes [OrderSpec(field="name", direction="desc")].
    // order_desc without order_by adds no key.
    keys.append(pyrt::call_kw(OrderSpecType(), fields, order_by, py::str(desc ? "desc" : "asc")));
    // `order_by` is not cleared, so a record can hold both forms of the same ordering;
    // order_is_legacy exists to recognise that case.
    self.attr("order") = keys;
  }
  return self;
}

py::object validate_offset_limit(py::object self) {
  py::object offset = self.attr("offset");
  // Both tests are for None, so an offset of 0 still needs a limit, and a limit of 0 satisfies the
  // rule.
  if (!offset.is_none() && self.attr("limit").is_none())
    throw py::value_error(std::string(kOffsetWithoutLimit) + pyrt::shown(offset) + ", limit=10))");
  return self;
}

// Not a validator: it runs only when called, since the same options are valid for other kinds of
// retrieval. The first option that does not fit decides which message is raised.
void validate_for_vector_retrieval(py::object self) {
  if (!self.attr("order").is_none() || !self.attr("order_by").is_none()) throw py::value_error(kVectorOrder);
  // Catches order_desc set without order_by, a case in which normalize_order leaves `order` empty.
  if (pyrt::truth(self.attr("order_desc"))) throw py::value_error(kVectorOrderDesc);
  if (!self.attr("include_fields").is_none()) throw py::value_error(kVectorIncludeFields);
  if (!self.attr("search_fields").is_none()) throw py::value_error(kVectorSearchFields);
}

// ---------------------------------------------------------------------------
// QueryFeatureSupport

// A set of members from a list, set, frozen set or tuple of members or their
// value texts; the enumeration's own lookup refuses anything else.
py::object coerce_members(py::handle enum_type, const char* field, py::handle value) {
  PyObject* o = value.ptr();
  // A plain text is refused although Python can iterate it; otherwise "in" would be looked up
  // letter by letter.
  if (!PyList_Check(o) && !PyTuple_Check(o) && !PyAnySet_Check(o))
    throw py::value_error(std::string("Expected an iterable for ") + field + ", got " + type_name(value) + ".");
  py::list members;
  // Calling the enumeration returns a member as it is and finds one by its value, so both
  // FilterOperator.EQ and "==" work, while "EQ" raises ValueError.
  for (py::handle item : value) members.append(enum_type(item));
  // Building the set merges repeats, such as a member given beside its own value text.
  return py::reinterpret_steal<py::object>(PyFrozenSet_New(members.ptr()));
}

// The value texts of a set of members in code-point order.
std::vector<std::string> sorted_values(py::handle members) {
  // Iteration order of a set is not fixed, so the sort below is what makes messages and serialised
  // output repeatable.
  std::vector<std::string> out;
  for (py::handle m : members) out.push_back(pyrt::shown(m));
  std::sort(out.begin(), out.end());  // UTF-8 byte order is code-point order
  return out;
}

// A set has no order of its own, so it is written out as a sorted list.
py::list serialize_members(py::object /*self*/, py::handle members) {
  py::list out;
  for (const auto& v : sorted_values(members)) out.append(py::str(v));
  return out;
}

std::string supported_list(py::handle members) {
  auto values = sorted_values(members);
  // Without this the message would end in an empty list; "none" says that nothing is supported.
  if (values.empty()) return "none";
  std::string out;
  // The separator goes in before each value but the first: the members IN and EQ give "==, in".
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// Whether `self` is a QueryFeatureSupport itself (no subclass): then its own
// checks run directly, and the fields of exact records are read by the
// standard attribute look-up (see pyrt::record_attr).
bool own_support(py::handle self) {
  // Compares the types for identity, since a subclass may override the checks and must then be
  // called through its attributes.
  return Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(vorn::datastore::filters::query_feature_support_class().ptr());
}

py::object field_of(py::handle record, py::handle name, py::handle record_class) {
  // The flag tells record_attr whether the record is of exactly the given class; a subclass may
  // have its own attribute access.
  return pyrt::record_attr(record, name, Py_TYPE(record.ptr()) == reinterpret_cast<PyTypeObject*>(record_class.ptr()));
}

// Whether `members` holds `item`: a set's own membership test for an exact
// set or frozenset (what its `__contains__` answers), else `__contains__`.
bool holds(py::handle members, py::handle item) {
  if (PyAnySet_CheckExact(members.ptr())) {
    const int found = PySet_Contains(members.ptr(), item.ptr());
    // A negative result is an error, for example from an item that cannot be hashed, and must not
    // be read as "not found".
    if (found < 0) throw py::error_already_set();
    return found != 0;
  }
  return members.contains(item);
}

void check_operator(py::object self, py::object op, py::object operation) {
  py::object supported = field_of(self, pyrt::name<"filter_operators">(), vorn::datastore::filters::query_feature_support_class());
  if (holds(supported, op)) return;
  // The message is built only on refusal, so the sorting in supported_list costs nothing for
  // accepted operators.
  throw py::value_error("Unsupported filter operator '" + pyrt::shown(op) + "' for " +
                        pyrt::shown(operation) + ". Operators: " + supported_list(supported) + ".");
}

void validate_filters(py::object self, py::object filters, py::object operation) {
  // No filter means nothing to check, so None is accepted whatever the capability supports.
  if (filters.is_none()) return;
  if (py::isinstance(filters, FilterClauseType())) {
    py::object op = field_of(filters, pyrt::name<"operator">(), FilterClauseType());
    // An exact QueryFeatureSupport takes the direct call. A subclass goes through the attribute,
    // so its own _check_operator is used.
    if (own_support(self))
      check_operator(self, op, operation);
    else
      self.attr("_check_operator")(op, operation);
    return;
  }
  // Runs only after the None and clause cases are settled, so a mapping not yet made into a record
  // gives a TypeError here.
  if (!py::isinstance(filters, QueryFilterType()))
    throw py::type_error("filters must be a FilterClause, a QueryFilter or None, got " + type_name(filters) + ".");
  // Nesting depth comes from the caller's tree, so the guard is taken at each tree node before its
  // children are visited.
  pyrt::RecursionGuard guard(" while checking a filter tree");
  py::object members = field_of(filters, pyrt::name<"filters">(), QueryFilterType());
  // The recursion calls this function directly: an override of validate_filters is not called for
  // nested nodes, while an override of _check_operator is still called for each clause. A node
  // with no children passes, and its condition is not examined.
  for (py::handle child : members) validate_filters(self, py::reinterpret_borrow<py::object>(child), operation);
}

// Whether `order` holds exactly the one key that `order_by`/`order_desc`
// stand for, i.e. the caller's ordering is the legacy one.
bool order_is_legacy(py::handle order, py::handle order_by, bool desc) {
  // The shorthand stands for exactly one key, so an empty or longer list cannot be what
  // normalize_order made.
  if (order_by.is_none() || !PyList_Check(order.ptr()) || PyList_GET_SIZE(order.ptr()) != 1) return false;
  // held: the getattr calls below run the caller's code, which may empty the list
  py::object key = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(order.ptr(), 0));
  py::object none = py::none();
  // With order_by "name" and desc false, a single ascending key on "name" counts as legacy. The
  // same key with nulls set to "first" does not, because the shorthand cannot express it.
  return py::getattr(key, "field", none).equal(order_by) &&
         equals(py::getattr(key, "direction", none), desc ? "desc" : "asc") &&
         py::getattr(key, "nulls", none).is_none();
}

void validate_options(py::object self, py::object options, py::object operation) {
  if (options.is_none()) return;
  py::object none = py::none();
  py::object supported = field_of(self, pyrt::name<"query_options">(), vorn::datastore::filters::query_feature_support_class());
  // An option that is not set passes whatever is supported. Features arrive as plain texts, so
  // they must match the set's members by hash and equality.
  auto check = [&](py::handle feature, bool set) {
    if (!set || holds(supported, feature)) return;
    throw py::value_error("Unsupported query option '" + pyrt::shown(feature) + "' for " + pyrt::shown(operation) +
                          ". Options: " + supported_list(supported) + ".");
  };
  // An exact QueryOptions has every field: read directly; anything else
  // (duck-typed options) through getattr with the defaults.
  const bool exact = Py_TYPE(options.ptr()) == reinterpret_cast<PyTypeObject*>(vorn::datastore::filters::query_options_class().ptr());
  // Stays null for duck-typed options, which are read through getattr instead.
  PyObject** values = exact ? pyrt::compat::instance_dict_slot(options.ptr()) : nullptr;
  auto read = [&](py::handle name, py::handle fallback) -> py::object {
    // The fallback is used only here; an exact record is expected to have the field.
    if (!exact) return py::getattr(options, name, fallback);
    // a field of an exact record sits in its field dict
    if (values && *values && PyDict_CheckExact(*values))
      if (PyObject* found = PyDict_GetItemWithError(*values, name.ptr())) return py::reinterpret_borrow<py::object>(found);
    // The dict lookup returns null both for a missing key and for a failure, so a pending error
    // must be raised before the slower look-up is tried.
    if (PyErr_Occurred()) throw py::error_already_set();
    return pyrt::record_attr(options, name, true);
  };
  py::object order = read(pyrt::name<"order">(), none);
  py::object order_by = read(pyrt::name<"order_by">(), none);
  // Converts by truth, so a duck-typed options object may hold any value here; a missing attribute
  // counts as false.
  const bool desc = py::bool_(read(pyrt::name<"order_desc">(), py::bool_(false)));
  // The order of these checks decides which option an error names when several are unsupported:
  // include_fields comes first, offset last.
  check(pyrt::name<"include_fields">(), !read(pyrt::name<"include_fields">(), none).is_none());
  check(pyrt::name<"search_fields">(), !read(pyrt::name<"search_fields">(), none).is_none());
  // A descending shorthand needs two features, ORDER_BY for the column and ORDER_DESC for the
  // direction.
  check(pyrt::name<"order_by">(), !order_by.is_none());
  check(pyrt::name<"order_desc">(), desc);
  // `order` filled in from `order_by` needs only ORDER_BY; an `order` the
  // caller gave beside `order_by` takes precedence, so it needs ORDER too.
  check(pyrt::name<"order">(), !order.is_none() && (order_by.is_none() || !order_is_legacy(order, order_by, desc)));
  // Tested against None, so a limit of 0 counts as set and needs the feature.
  check(pyrt::name<"limit">(), !read(pyrt::name<"limit">(), none).is_none());
  check(pyrt::name<"offset">(), !read(pyrt::name<"offset">(), none).is_none());
}

void validate_query_inputs(py::object self, py::object filters, py::object options, py::object operation) {
  // Filters are checked before options on both paths, so a call that breaks both rules reports the
  // filter.
  if (own_support(self)) {
    validate_filters(self, filters, operation);
    validate_options(self, options, operation);
    return;
  }
  // A subclass is called through its public methods, so overriding either one also changes this
  // combined check.
  self.attr("validate_filters")(filters, operation);
  self.attr("validate_options")(options, operation);
}

}  // namespace

// The entry for C++ callers, which holds a reference to each argument for the length of the call.
// The leading :: in the body picks the file-local function above; without it the name would
// resolve to this function again.
void vorn::datastore::filters::validate_query_inputs(py::handle features, py::handle filters, py::handle options,
                                                     py::handle operation) {
  ::validate_query_inputs(py::reinterpret_borrow<py::object>(features), py::reinterpret_borrow<py::object>(filters),
                          py::reinterpret_borrow<py::object>(options), py::reinterpret_borrow<py::object>(operation));
}

namespace {

py::object union_of_types(std::initializer_list<py::object> types) { return t::union_of(std::vector<py::object>(types)); }

}  // namespace

PYRT_MODULE("vorn_datastore.core.filters.schema",
            "Filter and query-option records: filter clauses and trees, ordering and paging options, and the "
            "query features a capability supports.") {
  // The reference is released into the global, which keeps the logger alive for the rest of the
  // process and lets normalize_order use it without another look-up.
  g_logger = core_LoggerManager()().attr("get_logger")(kModule).release().ptr();

  py::object str = t::builtin("str"), boolean = t::builtin("bool"), integer = t::builtin("int"),
             real = t::builtin("float"), frozenset = t::builtin("frozenset");

  // --- operators and conditions -------------------------------------------
  py::object FilterOperator = pyrt::make_str_enum(
      m, "FilterOperator",
      {{"EQ", "=="}, {"NE", "!="}, {"GT", ">"}, {"LT", "<"}, {"GTE", ">="}, {"LTE", "<="}, {"IN", "in"},
       {"NIN", "nin"}, {"ANY", "any"}, {"ALL", "all"}, {"ARRAY_CONTAINS", "array_contains"},
       {"TEXT_CONTAINS", "text_contains"}, {"EXISTS", "exists"}, {"FUZZY", "fuzzy"}},
      "Operators of filter clauses.\n\n"
      "Members are looked up by their value (``FilterOperator(\">\")``), never by name; the six\n"
      "comparisons have the symbols ``==``, ``!=``, ``>``, ``<``, ``>=``, ``<=`` as values.");
  // The values are lower-case texts, which is why clause_to_query_filter can pass "and" as its
  // condition.
  py::object FilterCondition = pyrt::make_str_enum(
      m, "FilterCondition", {{"AND", "and"}, {"OR", "or"}, {"NOT", "not"}},
      "Logical conditions that combine the filters of a ``QueryFilter``.\n\n"
      "``NOT`` takes exactly one filter: a clause or a nested ``QueryFilter``.");
  // Published as soon as they exist, because the C++ builders read members from these handles by
  // name.
  vorn::datastore::filters::filter_operator_enum.set(FilterOperator);
  vorn::datastore::filters::filter_condition_enum.set(FilterCondition);

  // Looks members up by name, so a name missing from FilterOperator raises while the module loads.
  auto group = [&](std::initializer_list<const char*> names) {
    py::list members;
    for (const char* n : names) members.append(FilterOperator.attr(n));
    return py::reinterpret_steal<py::object>(PyFrozenSet_New(members.ptr()));
  };
  pyrt::module_attr(m, "COMPARISON_FILTER_OPERATORS", group({"EQ", "NE", "GT", "LT", "GTE", "LTE"}),
                    "Final[frozenset[FilterOperator]]", "``EQ``, ``NE``, ``GT``, ``LT``, ``GTE``, ``LTE``.");
  pyrt::module_attr(m, "ARRAY_FILTER_OPERATORS", group({"IN", "NIN", "ARRAY_CONTAINS", "ANY", "ALL"}),
                    "Final[frozenset[FilterOperator]]",
                    "``IN``, ``NIN``, ``ARRAY_CONTAINS``, ``ANY``, ``ALL``: the operators that involve a list.");

  // The union states the declared type. For None, scalars, lists and tuples the wrap validator on
  // the `value` field decides before pydantic consults it.
  py::object FilterValue = union_of_types({boolean, integer, real, str, t::list_of(str), t::list_of(real),
                                           t::list_of(integer), t::list_of(boolean), py::none()});
  pyrt::type_alias(m, "FilterValue", FilterValue,
                   "The value of a filter clause. Scalars keep their kind; a list mixing integers and floats holds "
                   "floats.");

  // --- FilterClause ----------------------------------------------------------
  RecordBuilder clause(m, "FilterClause",
                       "One filter criterion: a field path, a value and an operator.\n\n"
                       "An ``EXISTS`` clause carries no value (``None``).");
  // `value` has no default, so even an EXISTS clause must be given None explicitly. The EXISTS
  // check is an after-validator because it needs both the operator and the value in their final
  // form.
  clause
      .field("key", str, RecordBuilder::required(),
             "The field path to filter on (supports dot notation for nested fields).")
      .field("value", FilterValue, RecordBuilder::required(), "The value to compare against.")
      .field("operator", FilterOperator, RecordBuilder::required(), "The comparison operator.")
      .accepts("operator", "FilterOperator | str")
      .field_validator("_check_value_kind", {"value"}, "wrap", &check_filter_value)
      .model_validator_after("validate_exists_value", &validate_exists_value,
                             "Raise ValueError(\"EXISTS filters must not provide a value.\") for an EXISTS clause with a value.")
      .method("to_query_filter", &clause_to_query_filter,
              py::doc("Return a QueryFilter wrapping this FilterClause with AND condition."), pyrt::result_type{"QueryFilter"});
  py::object FilterClause = clause.finish();
  // Must follow finish(), which creates the class; from_dicts and the filter checks reach
  // FilterClause through this handle.
  FilterClauseType.set(FilterClause);

  // --- QueryFilter -----------------------------------------------------------
  RecordBuilder tree(m, "QueryFilter",
                     "A node of a filter tree: filters (clauses or nested trees) combined by a condition.");
  // QueryFilter names itself as text in its own field type, because the class does not exist until
  // finish() has run.
  tree.field("filters", t::list_of(union_of_types({FilterClause, py::str("QueryFilter")})),
             RecordBuilder::required(), "List of filters to combine. Can include nested QueryFilter for complex logic.")
      .field("condition", FilterCondition, FilterCondition.attr("AND"),
             "Logical operator to combine filters. Defaults to AND.")
      .accepts("filters", "Sequence[FilterClause | QueryFilter | dict[str, Any]]")
      .accepts("condition", "FilterCondition | str")
      .classmethod("from_dicts", &query_filter_from_dicts, pyrt::arg("filter_dicts", "Iterable[dict[str, Any] | FilterClause]"),
                   pyrt::arg("condition", "FilterCondition | str") = FilterCondition.attr("AND"),
                   py::doc("Build a filter tree from clause mappings with the keys \"key\", \"value\" and "
                           "\"operator\".\n\n"
                           "Args:\n"
                           "    filter_dicts: List of filter dictionaries. Contains the key, value, and operator.\n"
                           "    condition: How the clauses combine. Defaults to AND.\n\n"
                           "Returns:\n"
                           "    A new filter tree of this class whose filters are the clauses, in order."), pyrt::result_type{"Self"});
  py::object QueryFilter = tree.finish();
  QueryFilterType.set(QueryFilter);
  // Resolves the name "QueryFilter" inside the field type, now that the class has been created.
  QueryFilter.attr("model_rebuild")();

  // --- OrderSpec and QueryOptions -------------------------------------------
  m.attr("_ORDER_TUPLE_LENGTH") = kOrderTupleLength;
  m.attr("_ORDER_TUPLE_WITH_NULLS_LENGTH") = kOrderTupleWithNullsLength;

  RecordBuilder spec(m, "OrderSpec", "One sort key: a field path, a direction and where null values go.");
  // `nulls` is the only field with a default, so a sort key needs both a field and a direction.
  spec.field("field", str, RecordBuilder::required(), "The field path to sort by.")
      .field("direction", t::literal({py::str("asc"), py::str("desc")}), RecordBuilder::required(),
             "The direction to sort in.")
      .field("nulls", t::optional(t::literal({py::str("first"), py::str("last")})), py::none(),
             "How to handle null values in the sort order.");
  py::object OrderSpec = spec.finish();
  // normalize_order builds its single sort key through this handle.
  OrderSpecType.set(OrderSpec);
  py::object direction = t::literal({py::str("asc"), py::str("desc")});
  py::object nulls = t::optional(t::literal({py::str("first"), py::str("last")}));
  // Subscripting the built-in gives the generic types tuple[str, direction] and tuple[str,
  // direction, nulls], matching the two lengths that parse_order_tuple accepts.
  py::object tuple = t::builtin("tuple");
  pyrt::type_alias(m, "OrderTuple",
                   union_of_types({tuple[py::make_tuple(str, direction)], tuple[py::make_tuple(str, direction, nulls)]}),
                   "A sort key as ``QueryOptions.order`` takes it in a tuple: (field, direction) or (field, "
                   "direction, nulls).");

  py::object texts = t::optional(t::list_of(str));
  // The lower bound for limit and offset: 0 is accepted and -1 is refused.
  py::object ge0 = py::int_(0);
  RecordBuilder options(m, "QueryOptions",
                        "How a result is shaped: projection, searched fields, ordering, limit and offset.\n\n"
                        "``order`` takes sort keys as ``OrderSpec`` records, mappings or tuples\n"
                        "``(field, direction)`` / ``(field, direction, nulls)``. The deprecated\n"
                        "``order_by``/``order_desc`` pair becomes one sort key when ``order`` is not given.\n"
                        "An offset needs a limit.");
  // An `order` value passes through several steps: the before-validator turns tuples into
  // mappings, the field check makes OrderSpec records, and normalize_order then fills in a missing
  // order from the shorthand. Each step relies on the form the one before it leaves.
  options.field("include_fields", texts, py::none(), "The fields to include in the query result (projection).")
      .field("search_fields", texts, py::none(),
             "The fields to search across, for back ends that support field-targeted text search.")
      .field("order_by", t::optional(str), py::none(), "Deprecated: the single column to order the result by.")
      .field("order_desc", boolean, py::bool_(false), "Deprecated: order `order_by` descending.")
      .field("order", t::optional(t::list_of(OrderSpec)), py::none(),
             "Multi-field sort order; the first entry is the primary key, later entries break ties.")
      .field("limit", t::optional(integer), py::none(), "The maximum number of results to return.", {{"ge", ge0}})
      .field("offset", t::optional(integer), py::none(), "The number of results to skip before returning results.",
             {{"ge", ge0}})
      .accepts("include_fields", "Sequence[str] | None")
      .accepts("search_fields", "Sequence[str] | None")
      .accepts("order", "Sequence[OrderSpec | dict[str, Any] | OrderTuple] | None")
      .classmethod("_parse_order_tuple", &parse_order_tuple, pyrt::arg("item", "tuple[Any, ...]"),
                   py::doc("Turn a (field, direction) or (field, direction, nulls) tuple into an OrderSpec mapping."), pyrt::result_type{"dict[str, Any]"})
      .field_validator("_normalize_order_shorthand", {"order"}, "before", &normalize_order_shorthand)
      .model_validator_after("normalize_order", &normalize_order,
                             "Fill ``order`` from ``order_by``/``order_desc``, or warn when both orderings are given.")
      .model_validator_after("validate_offset_limit", &validate_offset_limit,
                             "Raise ValueError when an offset is given without a limit.")
      .method("validate_for_vector_retrieval", &validate_for_vector_retrieval,
              py::doc("Raise ValueError when an option is set that vector retrieval cannot honour "
                      "(ordering, projection, searched fields). Limit and offset are always accepted."), pyrt::result_type{"None"});
  // validate_options compares an object's type with this class to choose between direct reads and
  // getattr.
  vorn::datastore::filters::query_options_class.set(options.finish());

  // --- query feature support -------------------------------------------------
  py::object QueryOptionFeature = pyrt::make_str_enum(
      m, "QueryOptionFeature",
      {{"INCLUDE_FIELDS", "include_fields"}, {"SEARCH_FIELDS", "search_fields"}, {"ORDER_BY", "order_by"},
       {"ORDER_DESC", "order_desc"}, {"ORDER", "order"}, {"LIMIT", "limit"}, {"OFFSET", "offset"}},
      "Query options a capability can honour: one member per ``QueryOptions`` field.");
  // The member values are the field names of QueryOptions, and validate_options depends on this
  // because it uses one text both to read a field and to test for support. A renamed option has to
  // change in both places.
  vorn::datastore::filters::query_option_feature_enum.set(QueryOptionFeature);

  RecordBuilder support(m, "QueryFeatureSupport",
                        "The filter operators and query options a capability supports (immutable).\n\n"
                        "The ``validate_*`` methods refuse any other operator or option with a\n"
                        "``ValueError`` that names the operation and lists what is supported.");
  // Both fields default to an empty set, so QueryFeatureSupport() refuses every filter operator
  // and every option that is set. The before-validators run ahead of the field types, which lets
  // callers pass lists or value texts although the fields are frozen sets.
  support
      .field("filter_operators", frozenset[FilterOperator], frozenset(), "Set of operators the capability accepts.")
      .field("query_options", frozenset[QueryOptionFeature], frozenset(),
             "Set of query options the capability honours; a missing option is ignored or rejected.")
      .accepts("filter_operators", "Iterable[FilterOperator | str]")
      .accepts("query_options", "Iterable[QueryOptionFeature | str]")
      .config("frozen", py::bool_(true))
      .field_validator("_coerce_filter_operators", {"filter_operators"}, "before",
                       [FilterOperator](py::object, py::object value) -> py::object {
                         // The lambda holds its own reference to the enumeration, and the field
                         // name is passed only for the error message.
                         return coerce_members(FilterOperator, "filter_operators", value);
                       })
      .field_validator("_coerce_query_options", {"query_options"}, "before",
                       [QueryOptionFeature](py::object, py::object value) -> py::object {
                         // Applies the same coercion with the option enumeration, so "limit" and
                         // QueryOptionFeature.LIMIT give the same member.
                         return coerce_members(QueryOptionFeature, "query_options", value);
                       })
      .field_serializer("_serialize_filter_operators", {"filter_operators"}, &serialize_members)
      .field_serializer("_serialize_query_options", {"query_options"}, &serialize_members)
      .method("validate_query_inputs", &validate_query_inputs, pyrt::arg("filters", "FilterClause | QueryFilter | None") = py::none(),
              pyrt::arg("options", "QueryOptions | None") = py::none(), pyrt::arg("operation", "str") = "query",
              py::doc("Check the filter's operators, then the options; raise ValueError at the first refusal."), pyrt::result_type{"None"})
      .method("validate_filters", &validate_filters, pyrt::arg("filters", "FilterClause | QueryFilter | None"), pyrt::arg("operation", "str") = "query",
              py::doc("Check every operator of a clause or filter tree, depth first; raise ValueError at the "
                      "first unsupported one."), pyrt::result_type{"None"})
      .method("validate_options", &validate_options, pyrt::arg("options", "QueryOptions | None"), pyrt::arg("operation", "str") = "query",
              py::doc("Check every option that is set; raise ValueError at the first unsupported one."), pyrt::result_type{"None"})
      .method("_check_operator", &check_operator, pyrt::arg("operator", "FilterOperator"), pyrt::arg("operation", "str"),
              py::doc("Raise ValueError unless the operator is supported."), pyrt::result_type{"None"});
  // Until this is set, own_support has no class to compare with, so the checks above depend on the
  // module having loaded fully.
  vorn::datastore::filters::query_feature_support_class.set(support.finish());
}
