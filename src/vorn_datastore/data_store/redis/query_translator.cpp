// vorn_datastore.data_store.redis.query_translator: filters into the search
// module's query text. The clause forms, the escaping and the walk are the
// native core's (core/redis/query_syntax.hpp); a translation reads the
// owner's filterable field configurations once and converts the filter once.
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "core/redis/query_syntax.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/redis/query_translator.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/filters/_support/native.hpp"
#include "vorn_datastore/data_store/redis/_support/native.hpp"

namespace py = pybind11;
namespace rq = vorn::core::redis;
using vorn::core::FilterOperator;
using vorn::datastore::redis::raise_translation_error;
using vorn::datastore::redis::translator_fields;

namespace {

// The two names are handles to functions of Python's re module, used only when add_special_chars
// builds the pattern. A use such as re_escape()(text) has two calls: the first gets the Python
// function, the second runs it.
pyrt::Lazy re_compile{"re", "compile"};
pyrt::Lazy re_escape{"re", "escape"};

// Accepts Python strings only, including instances of str subclasses. A string that fails the
// UTF-8 check is not looked up at all and ends in the same ValueError as an unknown symbol, so
// callers have one error to expect.
FilterOperator operator_of(py::handle op) {
  if (PyUnicode_Check(op.ptr()) && pyrt::is_utf8(op))
    if (auto native = vorn::core::operator_from_symbol(std::string(pyrt::utf8(op)))) return *native;
  throw py::value_error("Unknown operator: " + pyrt::shown(op));
}

// Raises TypeError for a key that is not a Python string. The result is a std::string with its own
// characters, so it stays valid whatever later happens to the Python object.
std::string key_text(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) throw py::type_error("A filter key must be a string, got " + pyrt::type_name(key));
  return std::string(pyrt::utf8(key, "A filter key"));
}

// Runs `build` and passes a TranslationError from the native core to raise_translation_error;
// other exceptions go through untouched. The handler has no return value of its own, so
// raise_translation_error must throw: control may not run past it when `build` yields a string.
template <class F>
auto translating(F&& build) -> decltype(build()) {
  try {
    return build();
  } catch (const rq::TranslationError& e) {
    raise_translation_error(e);
  }
}

void init(py::object self, py::object get_filterable_fields) {
  self.attr("_get_filterable_fields") = get_filterable_fields;
  // None switches off the key check in refuse_unindexed_keys until a name is set on the instance.
  self.attr("_index_name") = py::none();
}

// A translator that serves one index (its `_index_name` set, as the
// capabilities set it) refuses a metadata key the index has no field for: the
// clause would match nothing, and an update or delete would silently do
// nothing. Without an index name nothing is refused.
void refuse_unindexed_keys(py::handle self, const vorn::core::FilterTree& tree, const rq::FieldConfigs& fields) {
  // The default makes an instance without the attribute, such as one of a subclass that skips this
  // __init__, behave like one whose name is None.
  py::object index = py::getattr(self, "_index_name", py::none());
  if (index.is_none()) return;
  const std::optional<std::string> key = rq::unconfigured_metadata_key(tree, fields);
  if (!key) return;
  std::string known;
  for (const rq::FieldConfig& config : fields) {
    // rfind with position 0 can match only at the start, so this is a prefix test. With fields
    // metadata.a, title and metadata.b, the message lists "metadata.a, metadata.b".
    if (config.name.rfind("metadata.", 0) != 0) continue;
    if (!known.empty()) known += ", ";
    known += config.name;
  }
  // The refused key rides on the error as `unindexed_key`: the cache's own
  // lookup on an index that lacks its key field yet reads it as a miss.
  py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
      "Filter key " + pyrt::shown_repr(py::str(*key)) + " is not a field of Redis index " + pyrt::shown_repr(index) +
      "; its filterable metadata fields: " + (known.empty() ? std::string("none") : known) + ".");
  // The attribute needs a real exception instance, which is why ValueError is called as a Python
  // object above; py::value_error would carry the message alone.
  error.attr("unindexed_key") = py::str(*key);
  // error_already_set picks up the pending Python error when it is constructed, so the error must
  // be set before the throw.
  PyErr_SetObject(PyExc_ValueError, error.ptr());
  throw py::error_already_set();
}

py::object translate(py::object self, py::object filters) {
  if (filters.is_none()) return py::none();
  py::object items = filters.attr("filters");
  // An empty filter list gives None, just as a missing filter does, so neither reaches the walk or
  // reads the field configurations.
  if (!pyrt::truth(items)) return py::none();
  // The call goes through the Python attribute rather than straight to the C++ function, so a
  // subclass that overrides _translate_query_filter is honoured. Renaming that method means
  // changing its registration below as well.
  return py::str(pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), filters));
}

std::string translate_query_filter(py::object self, py::object query_filter) {
  vorn::core::FilterTree tree = vorn::datastore::to_native_filter(query_filter);
  // The fields are read once, after the filter has converted, and the same snapshot serves both
  // the key check and the translation. The two therefore cannot disagree, even if the callback
  // would answer differently a moment later.
  const rq::FieldConfigs fields = translator_fields(self);
  // Runs before any query text is built, and outside `translating`, because it already throws a
  // Python error.
  refuse_unindexed_keys(self, tree, fields);
  return translating([&] { return rq::translate_tree(tree, fields); });
}

std::string translate_filter_clause(py::object self, py::object clause) {
  vorn::core::FilterTree tree = vorn::datastore::to_native_filter(clause);
  const rq::FieldConfigs fields = translator_fields(self);
  // The single clause is expected as the first child of the converted tree. at() throws if the
  // tree has no child, and std::get throws if that child is not a clause.
  return translating([&] { return rq::clause_text(std::get<vorn::core::FilterClause>(tree.children.at(0).node), fields); });
}

// Key, operator and value are converted before the field callback is consulted, so a bad argument
// fails without that read. Unlike translate_query_filter, this does not check the key against the
// index.
std::string create_comparison_query(py::object self, py::object key, py::object value, py::object op) {
  const std::string k = key_text(key);
  const FilterOperator native_op = operator_of(op);
  const vorn::core::Value v = pyrt::to_value(value);
  const rq::FieldConfigs fields = translator_fields(self);
  return translating([&] { return rq::comparison_clause(k, v, native_op, fields); });
}

std::string create_array_query(py::object self, py::object key, py::object value, py::object op) {
  const std::string k = key_text(key);
  const FilterOperator native_op = operator_of(op);
  // This case comes before the list check because its operand is a single element, not a list. The
  // value is turned into text here instead of going through to_value like the operands of the
  // other operators.
  if (native_op == FilterOperator::ArrayContains) {
    // any value, as its text
    const vorn::core::Value v(pyrt::shown(value));
    const rq::FieldConfigs fields = translator_fields(self);
    return translating([&] { return rq::array_clause(k, v, native_op, fields); });
  }
  // Only a list or a list subclass passes: a tuple given to IN raises TypeError. An operator that
  // is not an array operator skips this check and is left to array_clause.
  if (!PyList_Check(value.ptr()) && vorn::core::is_array_operator(native_op)) {
    // "ALL" is the fallback for whatever is not IN, NIN or ANY. A further array operator would be
    // reported under that name unless it gets its own case here.
    const char* name = native_op == FilterOperator::In    ? "IN"
                       : native_op == FilterOperator::Nin ? "NIN"
                       : native_op == FilterOperator::Any ? "ANY"
                                                          : "ALL";
    throw py::type_error(std::string("Operator ") + name + " requires list value, got " + pyrt::type_name(value));
  }
  const vorn::core::Value v = pyrt::to_value(value);
  const rq::FieldConfigs fields = translator_fields(self);
  return translating([&] { return rq::array_clause(k, v, native_op, fields); });
}

// The clause does not depend on a field's type, so neither the translator nor its field
// configurations are used. The value is checked first: if both arguments are wrong, the error is
// about the value.
std::string create_text_contains_query(py::object, py::object key, py::object value) {
  if (!PyUnicode_Check(value.ptr()))
    throw py::type_error("TEXT_CONTAINS operator requires string value, got " + pyrt::type_name(value));
  const std::string k = key_text(key);
  const vorn::core::Value v = pyrt::to_value(value);
  return translating([&] { return rq::text_contains_clause(k, v); });
}

std::string normalize_field_name(py::object, py::object key) { return rq::normalize_field_name(key_text(key)); }

py::object get_filterable_field_type(py::object, py::object field_name, py::object filterable_fields) {
  // The search covers the list passed in, not the fields the translator's own callback would give.
  const auto found = rq::field_type(key_text(field_name), vorn::datastore::redis::field_configs(filterable_fields));
  // Both branches are wrapped in py::object because a conditional expression needs one common type
  // for the string and for None.
  return found ? py::object(py::str(*found)) : py::object(py::none());
}

}  // namespace

namespace vorn::datastore::redis {

// The value's str() form, escaped (spaces kept): `sanitize_value` of the query module too.
std::string sanitize_value(py::object value) { return rq::escape(std::string(pyrt::utf8(py::str(value), "A filter value"))); }

std::string sanitize_string(py::object value, bool escape_spaces) {
  if (!PyUnicode_Check(value.ptr())) throw py::type_error("value must be a string, got " + pyrt::type_name(value));
  return rq::escape(pyrt::utf8(value, "A filter value"), escape_spaces);
}

void add_special_chars(py::module_& m) {
  const std::string chars(rq::kSpecialChars);
  // The characters go inside a regex character class, where ones such as "]", "^", "-" or a
  // backslash can have a meaning of their own. Escaping makes each stand for itself.
  py::object escaped = re_escape()(py::str(chars));
  m.attr("REDIS_SPECIAL_CHARS") = py::str(chars);
  // The parentheses around the class capture the matched character, so a substitution can put it
  // back with something in front. Starting from a py::str makes "+" Python's string concatenation.
  m.attr("REDIS_SPECIAL_CHARS_PATTERN") = re_compile()(py::str("([") + escaped + py::str("])"));
  // setdefault keeps annotations the module already has and returns the dict stored in the module,
  // so the two assignments below change the module's own annotations and not a copy.
  py::dict annotations = m.attr("__dict__").attr("setdefault")("__annotations__", py::dict());
  annotations["REDIS_SPECIAL_CHARS"] = "str";
  annotations["REDIS_SPECIAL_CHARS_PATTERN"] = "Pattern[str]";
}

}  // namespace vorn::datastore::redis

PYRT_MODULE("vorn_datastore.data_store.redis.query_translator",
            "Filters into the search module's query text for the Redis back end.") {
  using pyrt::arg;
  using vorn::datastore::redis::sanitize_string;
  using vorn::datastore::redis::sanitize_value;
  vorn::datastore::redis::add_special_chars(m);
  pyrt::ClassBuilder cls(m, "RedisQueryTranslator",
                         "Turns a ``QueryFilter`` into the search module's query text.\n\n"
                         "The clause syntax follows each field's configured type: NUMERIC fields take\n"
                         "ranges, TAG fields braces with ``|`` alternatives, TEXT fields (and fields\n"
                         "without a configuration) the words of the value. Filter keys must be plain\n"
                         "dotted names (letters, digits, underscores).");
  // The names given here are what Python callers see, and translate looks one of them up by name
  // at run time. The arg entries leave out self and follow the order of the C++ parameters after
  // it.
  cls.method("__init__", &init, arg("get_filterable_fields", "Callable[[], list[dict[str, Any]]]"),
             pyrt::result_type{"None"},
             "Keep ``get_filterable_fields``, called for the current field configurations on\n"
             "every translation. ``_index_name`` starts as None; a capability sets it to its\n"
             "index's name, and translations then refuse (ValueError naming the key) a\n"
             "'metadata.' key that has no field configuration.")
      .method("translate", &translate, arg("filters", "QueryFilter | None"), pyrt::result_type{"str | None"},
              "The query text of ``filters``; None for no filter or an empty one.\n\n"
              "Raises:\n"
              "    TypeError: a value of the wrong kind for its operator or field.\n"
              "    ValueError: an operator the field type cannot take, a key that is not a plain\n"
              "        dotted name, a None value, or NOT over other than one filter.\n"
              "    NotImplementedError: EXISTS or FUZZY.")
      .method("_translate_query_filter", &translate_query_filter, arg("query_filter", "QueryFilter"),
              pyrt::result_type{"str"}, "The walk over a filter: AND joins by spaces, OR by ' | ', NOT is -(..).")
      .method("_translate_filter_clause", &translate_filter_clause, arg("clause", "FilterClause"),
              pyrt::result_type{"str"}, "The query text of one clause.")
      .method("_create_comparison_query", &create_comparison_query, arg("key", "str"), arg("value", "Any"),
              arg("operator", "FilterOperator"), pyrt::result_type{"str"},
              "The clause of EQ, NE, GT, LT, GTE or LTE.")
      .method("_create_array_query", &create_array_query, arg("key", "str"), arg("value", "Any"),
              arg("operator", "FilterOperator"), pyrt::result_type{"str"},
              "The clause of IN, NIN, ARRAY_CONTAINS, ANY or ALL.")
      .method("_create_text_contains_query", &create_text_contains_query, arg("key", "str"), arg("value", "Any"),
              pyrt::result_type{"str"}, "The substring clause @field:*value*.")
      .method("_normalize_field_name", &normalize_field_name, arg("key", "str"), pyrt::result_type{"str"},
              "The key with every '.' replaced by '_'.")
      .method("_sanitize_value", [](py::object, py::object value) { return sanitize_value(value); },
              arg("value", "Any"), pyrt::result_type{"str"}, "The value's text, reserved characters escaped.")
      .method("_sanitize_string",
              [](py::object, py::object value, bool escape_spaces) { return sanitize_string(value, escape_spaces); },
              arg("value", "str"), arg("escape_spaces", "bool") = false, pyrt::result_type{"str"},
              "``value`` with a backslash before each reserved character (and space, when asked).")
      .method("_get_filterable_field_type", &get_filterable_field_type, arg("field_name", "str"),
              arg("filterable_fields", "list[dict[str, Any]]"), pyrt::result_type{"str | None"},
              "The lower-cased type of the first configuration named ``field_name`` or\n"
              "'metadata.' + ``field_name``; None when there is none.");
  cls.finish(vorn::datastore::redis::query_translator_class);
  // Only the class is listed as an export; the two special-character constants remain reachable as
  // attributes of the module.
  pyrt::set_exports(m, {"RedisQueryTranslator"});
}
