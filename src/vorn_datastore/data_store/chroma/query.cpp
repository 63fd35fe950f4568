// vorn_datastore.data_store.chroma.query: the vocabulary of Chroma requests
// (keyword names, operator strings, the operator tables), the record of a
// translated filter, the request builders, the date-time conversion for range
// filters and the stored form of metadata.
#include <string>

#include <pybind11/pybind11.h>

#include "core/chroma/text_forms.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/chroma/_support/metadata_json.hpp"
#include "vorn_datastore/data_store/chroma/_support/requests.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/chroma/query_translator.hpp"
#include "vorn_datastore/data_store/chroma/query.hpp"

namespace py = pybind11;
namespace chroma = vorn::datastore::chroma;
using pyrt::arg;

namespace {

// The translator module imports this one during its own setup and fills this handle only near the
// end of that setup. The handle is therefore used inside `extract_components`, at call time, and
// not in the module body below.
static constexpr pyrt::Exported& chroma_ChromaQueryTranslator = vorn::datastore::chroma::query_translator_class;

// Stores the objects themselves without a copy, so a later change to a dict or list that was
// passed in shows through the record.
py::object components_init(py::object self, py::object where_condition, py::object where_document,
                           py::object id_values) {
  self.attr("where_condition") = where_condition;
  self.attr("where_document") = where_document;
  self.attr("id_values") = id_values;
  return py::none();
}

py::object components_to_dict(py::object self) { return chroma::components_to_dict(self); }

// The parts in the order of the constructor. Equality and the printed form both build on this
// tuple, so a new part has to be added here and to the format text of `components_repr`.
py::tuple components_fields(py::handle self) {
  return py::make_tuple(self.attr(pyrt::name<"where_condition">()), self.attr(pyrt::name<"where_document">()),
                        self.attr(pyrt::name<"id_values">()));
}

py::object components_eq(py::object self, py::object other) {
  // The types must be identical, so a subclass instance compared with a base instance ends here
  // too. Returning NotImplemented, and not raising, lets Python try the other operand's comparison
  // and then fall back to identity.
  if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  // The parts are compared as Python values, so the order of ids counts: ["a", "b"] and ["b", "a"]
  // are unequal.
  return py::bool_(components_fields(self).equal(components_fields(other)));
}

py::str components_repr(py::object self) {
  py::tuple f = components_fields(self);
  return py::str("ChromaQueryComponents(where_condition={!r}, where_document={!r}, id_values={!r})")
      .format(f[0], f[1], f[2]);
}

// The table is read from `cls`, so a subclass that replaces OPERATOR_INVERSE gets answers from its
// own table.
py::object get_inverse_operator(py::object cls, py::object op) {
  py::object table = cls.attr("OPERATOR_INVERSE");
  // The lookup gives a null pointer both for a missing key and for a failed lookup, such as an
  // unhashable `op`. The pending Python error tells the two apart: a missing operator becomes
  // None, a failure is passed on.
  PyObject* found = PyDict_GetItemWithError(table.ptr(), op.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  // The dict lookup returns a borrowed reference, so a reference of our own is taken before it is
  // handed out.
  return py::reinterpret_borrow<py::object>(found);
}

bool has_inverse(py::object cls, py::object op) {
  return pyrt::contains(cls.attr("OPERATOR_INVERSE"), op);
}

py::dict build_get(py::object filters, py::object query_translator, py::object include, py::object limit,
                   py::object offset, py::kwargs kwargs) {
  return chroma::build_get_kwargs(filters, query_translator, include, limit, offset, kwargs);
}

py::dict build_delete(py::object filters, py::object query_translator, py::kwargs kwargs) {
  return chroma::build_delete_kwargs(filters, query_translator, kwargs);
}

}  // namespace

// Used by the translator for range comparisons. The text is read in the local time zone of the
// process: where that zone is UTC, "1970-01-01T00:01:00" becomes 60.0, and in another zone the
// same text gives another number. Text that is not such a date-time comes back as the same object,
// so the comparison is then made on the text.
py::object chroma::convert_datetime_value_for_chromadb(py::object value) {
  if (!PyUnicode_Check(value.ptr())) return value;
  Py_ssize_t size = 0;
  // The buffer belongs to the string object, so `text` stays valid while `value` is held, and the
  // view below needs no copy.
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!text) {  // a lone surrogate: no date-time
    // The error has to be cleared before a normal return; a result returned with an error still
    // pending would make the interpreter raise.
    PyErr_Clear();
    return value;
  }
  auto seconds = vorn::core::chroma::local_iso_datetime_seconds(std::string_view(text, static_cast<std::size_t>(size)));
  return seconds ? py::object(py::float_(*seconds)) : value;
}

namespace {

py::dict serialize(py::object metadata) { return chroma::serialize_metadata(metadata); }
py::dict sanitize(py::object metadata, py::object) { return chroma::serialize_metadata(metadata); }
py::dict deserialize(py::object metadata) { return chroma::deserialize_metadata(metadata); }

py::object extract_components(py::object filters) {
  // A new translator for each call costs little, because the class keeps no state. The result and
  // the errors are those of `translate`, so None gives a record whose three parts are None.
  py::object translator = chroma_ChromaQueryTranslator()();
  return pyrt::call_method(translator, pyrt::name<"translate">(), filters);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.chroma.query",
            "Chroma request vocabulary, request builders and the stored form of metadata.") {
  py::module_ schema = pyrt::import("vorn_datastore.core.filters.schema");
  // The operator tables below are keyed by members of this enum, so the schema module has to be
  // loaded before they are built.
  py::object FilterOperator = schema.attr("FilterOperator");
  const py::object none = py::none();

  pyrt::ClassBuilder keys(m, "ChromaCollectionKeys",
                          "Keyword names of Chroma collection calls, and the metadata key prefix of filters.");
  // Only the first entry names `std::pair`. It fixes the element type as two `const char*`, and
  // the braced entries after it convert to that type.
  for (auto [name, value] : {std::pair{"WHERE", "where"},
                             {"WHERE_DOCUMENT", "where_document"},
                             {"IDS", "ids"},
                             {"INCLUDE", "include"},
                             {"LIMIT", "limit"},
                             {"OFFSET", "offset"},
                             {"METADATA_PREFIX", "metadata."}})
    keys.attr(name, py::str(value), "ClassVar[str]");
  keys.finish();

  // There is no entry for equality, because the translator writes it without an operator, as
  // {"year": 2020}. The translator also spells its operator strings itself, so a string changed
  // here has to be changed there as well.
  py::object ChromaOperators = pyrt::make_str_enum(m, "ChromaOperators",
                                                   {{"AND", "$and"},
                                                    {"OR", "$or"},
                                                    {"NE", "$ne"},
                                                    {"GT", "$gt"},
                                                    {"LT", "$lt"},
                                                    {"GTE", "$gte"},
                                                    {"LTE", "$lte"},
                                                    {"IN", "$in"},
                                                    {"NIN", "$nin"},
                                                    {"TEXT_CONTAINS", "$contains"},
                                                    {"NOT_CONTAINS", "$not_contains"}},
                                                   "Operator strings of Chroma's where and where-document filters.");

  py::dict to_chroma;
  // The plain string "$contains" is stored, taken from the member's `value`, and not the enum
  // member itself.
  to_chroma[FilterOperator.attr("TEXT_CONTAINS")] = ChromaOperators.attr("TEXT_CONTAINS").attr("value");
  // Each pair is listed in both directions, so two lookups lead back to the start: GT gives LTE,
  // and LTE gives GT. The negation of "greater than 5" is "at most 5", which is why a strict
  // operator is paired with a non-strict one. TEXT_CONTAINS has no entry, so its inverse is None.
  // The switch in the translator's `not_clause` holds the same pairs and has to agree with this
  // table.
  py::dict inverse;
  for (auto [a, b] : {std::pair{"EQ", "NE"}, {"NE", "EQ"}, {"GT", "LTE"}, {"LT", "GTE"}, {"GTE", "LT"},
                      {"LTE", "GT"}, {"IN", "NIN"}, {"NIN", "IN"}})
    inverse[FilterOperator.attr(a)] = FilterOperator.attr(b);
  pyrt::ClassBuilder mapper(m, "ChromaOperatorMapper",
                            "Tables from filter operators to Chroma operators and to their negations.");
  mapper.attr("OPERATOR_TO_CHROMA", to_chroma, "ClassVar[dict[FilterOperator, str]]")
      .attr("OPERATOR_INVERSE", inverse, "ClassVar[dict[FilterOperator, FilterOperator]]")
      .classmethod("get_inverse_operator", &get_inverse_operator, arg("operator", "FilterOperator"),
                   pyrt::result_type{"FilterOperator | None"},
                   "The operator that negates ``operator``, or None when it has none.")
      .classmethod("has_inverse", &has_inverse, arg("operator", "FilterOperator"), pyrt::result_type{"bool"},
                   "Whether ``operator`` has a negation.");
  mapper.finish();

  pyrt::ClassBuilder components(m, "ChromaQueryComponents",
                                "The three parts of a translated filter: a where filter over metadata, a\n"
                                "where-document filter over content and an id list (None when absent). An\n"
                                "empty id list admits no record.");
  // The record has value equality over parts that can change, so `__hash__` is set to None: an
  // instance cannot be a dict key or a set member.
  components.annotate("where_condition", "dict[str, Any] | None")
      .annotate("where_document", "dict[str, Any] | None")
      .annotate("id_values", "list[str] | None")
      .method("__init__", &components_init, arg("where_condition", "dict[str, Any] | None"),
              arg("where_document", "dict[str, Any] | None"), arg("id_values", "list[str] | None"),
              pyrt::result_type{"None"}, "Keep the three parts as given.")
      .method("to_dict", &components_to_dict, pyrt::result_type{"dict[str, Any] | None"},
              "The request keywords \"where\", \"where_document\" and \"ids\" for the parts that are\n"
              "present (an empty id list included: it admits no record), or None when none is.")
      .method("__eq__", &components_eq, arg("other", "object"), pyrt::result_type{"bool"},
              "Equal parts of the same record type.")
      .method("__repr__", &components_repr, pyrt::result_type{"str"}, "The record with its three parts.")
      .attr("__hash__", none, "ClassVar[None]");
  // Finishing into the shared handle is what lets the translator construct this class from C++.
  components.finish(chroma::query_components_class);

  pyrt::module_attr(m, "DEFAULT_NUM_CANDIDATES", py::int_(50), "int");
  // Both values come from the C++ constants, so Python code and the C++ side share one spelling.
  // They are left out of the export list below.
  pyrt::module_attr(m, "_SERIALIZED_PREFIX", py::str(chroma::kSerializedPrefix), "str");
  pyrt::module_attr(m, "_TAGGED_MARKER", py::str(chroma::kTaggedMarker), "str");

  pyrt::def(m, "build_chroma_get_kwargs", &build_get, arg("filters", "QueryFilter | None"),
            arg("query_translator", "Any"), arg("include", "list[str] | None") = none,
            arg("limit", "int | None") = none, arg("offset", "int | None") = none, arg("kwargs", "Any"),
            pyrt::result_type{"dict[str, Any]"},
            "Keyword arguments of a collection's ``get``: the extra arguments, then the translated\n"
            "parts of ``filters`` over them, then ``include``, ``limit`` and ``offset`` when set.");
  pyrt::def(m, "build_chroma_delete_kwargs", &build_delete, arg("filters", "QueryFilter | None"),
            arg("query_translator", "Any"), arg("kwargs", "Any"), pyrt::result_type{"dict[str, Any]"},
            "Keyword arguments of a collection's ``delete``: the extra arguments, then the\n"
            "translated parts of ``filters`` over them.");
  pyrt::def(m, "convert_datetime_value_for_chromadb", &chroma::convert_datetime_value_for_chromadb, arg("value", "Any"),
            pyrt::result_type{"Any"},
            "Seconds since the epoch (float) for a text of the form YYYY-MM-DDTHH:MM:SS[.ffffff],\n"
            "read as local time; every other value, and a date or time that does not exist,\n"
            "unchanged.");
  pyrt::def(m, "serialize_metadata", &serialize, arg("metadata", "Mapping[str, Any] | None"),
            pyrt::result_type{"dict[str, Any]"},
            "Metadata in stored form: strings, integers, floats and booleans as they are; every\n"
            "other value, and a string that begins with the tag prefix, as a tagged JSON string.\n"
            "An empty dict for None. A value without a JSON form raises TypeError.");
  pyrt::def(m, "sanitize_metadata", &sanitize, arg("metadata", "Mapping[str, Any] | None"),
            arg("logger", "Any") = none, pyrt::result_type{"dict[str, Any]"},
            "``serialize_metadata(metadata)``; ``logger`` is not used.");
  pyrt::def(m, "deserialize_metadata", &deserialize, arg("metadata", "Mapping[str, Any] | None"),
            pyrt::result_type{"dict[str, Any]"},
            "Metadata as read from a collection, with tagged JSON strings decoded; every other\n"
            "value as stored. An empty dict for None.");
  pyrt::def(m, "extract_chroma_query_components", &extract_components, arg("filters", "QueryFilter | None"),
            pyrt::result_type{"ChromaQueryComponents"},
            "The translation of ``filters`` by a new ``ChromaQueryTranslator``.");
  pyrt::set_exports(m, {"ChromaCollectionKeys", "ChromaOperators", "ChromaOperatorMapper", "ChromaQueryComponents",
                        "DEFAULT_NUM_CANDIDATES", "build_chroma_get_kwargs", "build_chroma_delete_kwargs",
                        "convert_datetime_value_for_chromadb", "serialize_metadata", "sanitize_metadata",
                        "deserialize_metadata", "extract_chroma_query_components"});
}
