/*
 * Turns filter clauses and nested groups into a parameterised Cypher WHERE expression, and holds
 * the name checks, argument copies and count queries that graph stores share. add_translator
 * registers a translator class and its result record in a numbered slot, which must happen before
 * translate can use that slot. An instance of exactly the registered class has its tree copied to
 * native form and rendered in one go; a derived class is walked through its Python methods. On
 * both paths clause values stay Python objects, kept apart from the text in a params dict.
 */
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/cypher/where.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace py = pybind11;
namespace cy = vorn::core::cypher;
using pyrt::arg;

namespace vorn::datastore::cypher {

// The Python error has to be set before the throw, since error_already_set picks up the pending
// error when it is constructed.
[[noreturn]] void raise_not_implemented(const std::string& message) {
  PyErr_SetString(PyExc_NotImplementedError, message.c_str());
  throw py::error_already_set();
}

// A text's UTF-8, or nullopt for a non-text or a text with lone surrogates.
std::optional<std::string_view> utf8_of(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  // The bytes are cached inside the Python string, so the returned view is valid only while that
  // string object lives. Callers that need the text longer must copy it.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    // Encoding failed and left a Python error pending. It is cleared because nullopt is the whole
    // answer here and callers such as operator_of raise their own error.
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

namespace {

using handles::schema_FilterClause;
using handles::schema_QueryFilter;

// One bound translator per back end (a module registers one).
struct Slot {
  pyrt::ClassRef translator;
  pyrt::ClassRef components;
  // Name of the back end, used in the class documentation and in the messages for operators it
  // cannot express.
  std::string engine;
};
// Methods are registered as plain function pointers, which carry no state. Those that depend on
// the back end therefore take their slot index as a template argument and read this array.
std::array<Slot, 4> slots;
std::size_t slots_used = 0;

// Calls f(element) for each element of any iterable (read once into a list or tuple).
template <class F>
void each(py::handle iterable, const char* what, F&& f) {
  // For a list or tuple this is the same object with a new reference; another iterable, such as a
  // generator, is copied into a list. A non-iterable raises TypeError with the text of what.
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(iterable.ptr(), what));
  if (!fast) throw py::error_already_set();
  pyrt::for_each_element(fast, std::forward<F>(f));
}


}  // namespace

// Matches by text, so a str subclass such as a string enum member is accepted too. A non-text, a
// text with lone surrogates and an unknown symbol all end in the same ValueError.
core::FilterOperator operator_of(py::handle op) {
  if (auto text = utf8_of(op))
    if (auto found = core::operator_from_symbol(*text)) return *found;
  throw py::value_error("Unknown filter operator " + pyrt::shown_repr(op) + ".");
}

// Follows the same rule as operator_of, for the condition that joins a group's children.
core::FilterCondition condition_of(py::handle condition) {
  if (auto text = utf8_of(condition))
    if (auto found = core::condition_from_symbol(*text)) return *found;
  throw py::value_error("Unknown filter condition " + pyrt::shown_repr(condition) + ".");
}

namespace {

// Returns a copy, which lets callers pass a temporary attribute value and keep the key after that
// object is gone.
std::string key_of(py::handle key) { return std::string(pyrt::utf8(key, "A filter key", PyExc_TypeError)); }

// --- the components record --------------------------------------------------

template <std::size_t S>
py::object components_init(py::object self, py::object where_clause, py::object params) {
  self.attr("where_clause") = where_clause;
  // A given mapping is kept by reference, not copied, so later changes to it show in the record.
  // Without one, each record gets its own dict.
  self.attr("params") = params.is_none() ? py::dict() : params;
  return py::none();
}

py::tuple fields(py::handle self) {
  return py::make_tuple(self.attr(pyrt::name<"where_clause">()), self.attr(pyrt::name<"params">()));
}

// Types must match exactly, so a record never equals one of a derived class through this method.
// Returning NotImplemented instead of False lets Python try the other operand's comparison.
py::object components_eq(py::object self, py::object other) {
  if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(fields(self).equal(fields(other)));
}

py::str components_repr(py::object self) {
  py::tuple f = fields(self);
  // The name comes from the object's actual type, so a derived record shows its own. An empty
  // record of a class C prints as C(where_clause=None, params={}).
  return py::str("{}(where_clause={!r}, params={!r})").format(py::type::of(self).attr("__qualname__"), f[0], f[1]);
}

bool has_filters(py::object self) { return !self.attr(pyrt::name<"where_clause">()).is_none(); }

// --- the translator -----------------------------------------------------------

py::object init(py::object self, py::object alias) {
  const auto text = utf8_of(alias);
  // The alias becomes part of the expression text and is not bound as a parameter, so it must pass
  // the name check before it is stored.
  if (!text || !cy::is_alias_name(*text))
    throw py::value_error("Invalid Cypher alias: " + pyrt::shown_repr(alias) + ". Must match " +
                          std::string(cy::kAliasPattern) + ".");
  self.attr("alias") = alias;
  return py::none();
}

// Reads the attribute from the instance at the time of the call and copies it, so the result does
// not depend on the Python string staying alive.
std::string alias_of(py::handle self) {
  return std::string(pyrt::utf8(self.attr(pyrt::name<"alias">()), "The alias", PyExc_TypeError));
}

// The counter is a one-element list because Python integers are immutable: the list is shared by
// the whole recursive walk, so names do not repeat. With [0] this returns "p0" and leaves [1].
py::str next_param(py::object counter) {
  py::object number = counter[py::int_(0)];
  py::str name("p" + std::string(py::str(number)));
  counter[py::int_(0)] = number + py::int_(1);
  return name;
}

py::object join(py::object parts, py::object separator) {
  std::vector<std::string> texts;
  each(parts, "_join expects a list of expressions", [&](py::object part) { texts.emplace_back(pyrt::utf8(part, "An expression")); });
  // Checked before joining, because an empty list has no expression to stand for it. Groups
  // without parts are dropped earlier, in translate_query_filter.
  if (texts.empty()) throw py::value_error("_join needs at least one part");
  return py::str(cy::join(texts, pyrt::utf8(separator, "The separator")));
}

// Gives the native target as a pair of texts, the form in which translate_clause reads it and in
// which a Python override can supply it. The instance argument is not used.
py::tuple resolve_target(py::object, py::object key) {
  const cy::Target t = cy::resolve_target(key_of(key));
  switch (t.kind) {
    case cy::TargetKind::Label: return py::make_tuple("label", "");
    case cy::TargetKind::Property: return py::make_tuple("property", t.name);
    case cy::TargetKind::Unresolved: break;
  }
  return py::make_tuple("", "");
}

// Pairs the text with its parameters. When the operator needs no value the dict stays empty, so
// params does not contain a name the text never mentions.
py::object fragment(std::string text, py::object name, py::object value, bool uses_value) {
  py::dict params;
  if (uses_value) params[name] = value;
  return py::make_tuple(py::str(text), params);
}

// The parameter name is drawn before the operator is looked at, so a clause that binds nothing
// still uses up a number. With a counter at 0, an EXISTS clause followed by an EQ clause gives
// params holding p1 but no p0.
template <std::size_t S>
py::object build_property_expr(py::object self, py::object property_name, py::object op, py::object value,
                               py::object counter) {
  py::object name = pyrt::call_method(self, pyrt::name<"_next_param">(), counter);
  const auto native = operator_of(op);
  const std::string placeholder = "$" + std::string(pyrt::utf8(name, "A parameter name"));
  auto text = cy::property_expr(alias_of(self), pyrt::utf8(property_name, "A property name"), native, placeholder);
  // No text means the operator cannot be expressed for a property; the message names the engine of
  // this slot, which is why this method is a template.
  if (!text) raise_not_implemented(cy::fuzzy_message(slots[S].engine));
  return fragment(std::move(*text), name, value, cy::property_expr_uses_value(native));
}

// Works like the property builder, but needs no slot because its error names the operator and not
// the engine. The value is bound for each operator that yields a text.
py::object build_label_expr(py::object self, py::object op, py::object value, py::object counter) {
  py::object name = pyrt::call_method(self, pyrt::name<"_next_param">(), counter);
  const auto native = operator_of(op);
  const std::string placeholder = "$" + std::string(pyrt::utf8(name, "A parameter name"));
  auto text = cy::label_expr(alias_of(self), native, placeholder);
  if (!text) raise_not_implemented(cy::label_operator_message(native));
  return fragment(std::move(*text), name, value, true);
}

py::object translate_clause(py::object self, py::object clause, py::object counter) {
  py::object key = clause.attr(pyrt::name<"key">());
  py::object op = clause.attr(pyrt::name<"operator">());
  py::object value = clause.attr(pyrt::name<"value">());
  // Goes through the instance so that an overridden _resolve_target decides. Its first element
  // selects the builder, its second is the property name and is ignored for labels.
  py::tuple target = pyrt::call_method(self, pyrt::name<"_resolve_target">(), key);
  py::object kind = target[0];
  if (pyrt::equals_ascii(kind, "label")) return pyrt::call_method(self, pyrt::name<"_build_label_expr">(), op, value, counter);
  if (pyrt::equals_ascii(kind, "property"))
    return pyrt::call_method(self, pyrt::name<"_build_property_expr">(), target[1], op, value, counter);
  // Reached for a kind other than the two above, including the empty one. The operator is parsed
  // for the message, so an unknown operator raises ValueError here instead.
  raise_not_implemented(cy::unresolved_key_message(key_of(key), operator_of(op)));
}

// The step-by-step path for derived translators: calls itself for nested groups through the
// instance and returns an (expression, params) pair or None. The guard turns excessive nesting, or
// a group that contains itself, into a Python error instead of a stack overflow.
py::object translate_query_filter(py::object self, py::object query_filter, py::object counter) {
  pyrt::RecursionGuard guard(" while translating a filter");
  std::vector<std::string> parts;
  py::dict params;
  py::handle clause_type = schema_FilterClause();
  each(query_filter.attr(pyrt::name<"filters">()), "QueryFilter.filters must be a list", [&](py::object item) {
    // Whatever is not a FilterClause is treated as a nested group. Both calls pass the same
    // counter, which keeps the numbering running across levels.
    py::object got = pyrt::isinstance(item, clause_type)
                         ? pyrt::call_method(self, pyrt::name<"_translate_clause">(), item, counter)
                         : pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), item, counter);
    // A child without an expression, such as an empty group, is left out rather than joined as an
    // empty text.
    if (got.is_none()) return;
    py::tuple pair = got;
    parts.emplace_back(pyrt::utf8(pair[0], "An expression"));
    // Merging relies on distinct names from the shared counter; with equal names the later value
    // would replace the earlier one.
    if (PyDict_Update(params.ptr(), py::object(pair[1]).ptr()) < 0) throw py::error_already_set();
  });
  // None tells the parent group to drop this one. The condition is read only once there is
  // something to combine.
  if (parts.empty()) return py::none();
  return py::make_tuple(py::str(cy::combine(parts, condition_of(query_filter.attr(pyrt::name<"condition">())))),
                        params);
}

// Accepts None, a bare clause or a group, and returns the slot's record. An empty record means no
// constraint, which callers detect through has_filters.
template <std::size_t S>
py::object translate(py::object self, py::object filters) {
  py::handle components = slots[S].components;
  if (filters.is_none()) return components();
  py::object query_filter =
      pyrt::isinstance(filters, schema_FilterClause()) ? filters.attr("to_query_filter")() : filters;
  if (!pyrt::truth(query_filter.attr(pyrt::name<"filters">()))) return components();
  // The test is for the exact type, not isinstance, because the native path below does not call
  // the Python methods and would silently bypass a subclass's overrides.
  if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(slots[S].translator.get().ptr())) {
    // A derived translator: every step through the instance, so overrides apply.
    py::list counter;
    counter.append(py::int_(0));
    py::object got = pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), query_filter, counter);
    if (got.is_none()) return components();
    py::tuple pair = got;
    return components(pair[0], pair[1]);
  }
  // Holds the clause values in depth-first order, while the native tree carries only keys,
  // operators and conditions. The position in this vector is the sole link between the two.
  std::vector<py::object> values;
  const core::FilterTree tree = structure_of(query_filter, values);
  std::optional<cy::Fragment> where;
  try {
    where = cy::translate(tree, alias_of(self), cy::ParameterRenderer{}, slots[S].engine);
  } catch (const core::TranslationError& e) {
    // Native translation errors become NotImplementedError, the same type the Python methods raise
    // for a clause they cannot express.
    raise_not_implemented(e.what());
  }
  if (!where) return components();
  py::dict params;
  // Each binding names its clause by position, so the original Python object goes into params
  // without conversion. The lookup with at throws on a position outside the vector instead of
  // reading past its end.
  for (const cy::Binding& b : where->params) params[py::str(b.name)] = values.at(b.clause);
  return components(py::str(where->text), params);
}

// Sets up one back end: module constants, the result record, then the translator class. The engine
// name is stored first because the methods of this slot read it when they run.
template <std::size_t S>
void add(py::module_ m, const TranslatorNames& names) {
  slots[S].engine = names.engine;
  const py::object none = py::none();
  py::object re = py::module_::import("re");
  pyrt::module_attr(m, "LABEL_KEY", py::str(std::string(cy::kLabelKey)), "str",
                    "The filter key that names the entity's labels.");
  pyrt::module_attr(m, "PROPERTY_PREFIX", py::str(std::string(cy::kPropertyPrefix)), "str",
                    "Optional prefix of a property key, removed once before the name check.");
  // The alias check in init runs natively and does not consult this object, so replacing it in
  // Python leaves that check unchanged.
  pyrt::module_attr(m, "_IDENTIFIER_RE", re.attr("compile")(py::str(std::string(cy::kAliasPattern))),
                    "re.Pattern[str]", "The name check of the alias and of property names.");

  add_components(m, names.components,
                 "A translated filter: ``where_clause``, the Cypher boolean expression to place\n"
                 "after WHERE (None when the filter yields no constraint), and ``params``, the\n"
                 "bound parameters it refers to (\"p0\", \"p1\", ...; each the clause's value as given).",
                 slots[S].components);

  const std::string doc = std::string("Translator from the filter model to a parameterised Cypher WHERE expression\n"
                                      "about one entity, the variable ``alias``. A key names the entity's labels\n"
                                      "(\"label\") or one flat property (\"properties.<name>\" or \"<name>\"); values are\n"
                                      "bound as \"$p0\", \"$p1\", ... and never written into the text. A clause that\n"
                                      "cannot be expressed raises NotImplementedError naming its key and operator\n"
                                      "(FUZZY on a property: the ") + names.engine + " message).";
  // Only translate and _build_property_expr are instantiated for the slot; the other methods are
  // the same functions for each back end.
  pyrt::ClassBuilder cls(m, names.translator, doc);
  cls.annotate("alias", "str")
      .method("__init__", &init, arg("alias", "str") = py::str("n"), pyrt::result_type{"None"},
              "Keep ``alias``; ValueError unless it matches ``_IDENTIFIER_RE`` as a whole.")
      .method("translate", &translate<S>, arg("filters", "FilterClause | QueryFilter | None") = none,
              pyrt::result_type{names.components},
              "The expression and parameters of ``filters`` (a bare clause counts as an AND group\n"
              "of one); empty components for None, an empty filter, or groups with no clause.")
      .method("_translate_query_filter", &translate_query_filter, arg("query_filter", "QueryFilter"),
              arg("counter", "list[int]"), pyrt::result_type{"tuple[str, dict[str, Any]] | None"},
              "One group: its children joined by its condition (NOT over their conjunction); None\n"
              "when no child yields an expression.")
      .method("_translate_clause", &translate_clause, arg("clause", "FilterClause"), arg("counter", "list[int]"),
              pyrt::result_type{"tuple[str, dict[str, Any]] | None"},
              "One clause through the label or the property builder; NotImplementedError for a key\n"
              "that names neither.")
      .method("_resolve_target", &resolve_target, arg("key", "str"), pyrt::result_type{"tuple[str, str]"},
              "(\"label\", \"\"), (\"property\", <name>), or (\"\", \"\") for a key that names neither.")
      .method("_build_property_expr", &build_property_expr<S>, arg("property_name", "str"),
              arg("operator", "FilterOperator"), arg("value", "Any"), arg("counter", "list[int]"),
              pyrt::result_type{"tuple[str, dict[str, Any]] | None"},
              "The predicate on one property, with its parameter (EXISTS: \"IS NOT NULL\", none).")
      .method("_build_label_expr", &build_label_expr, arg("operator", "FilterOperator"), arg("value", "Any"),
              arg("counter", "list[int]"), pyrt::result_type{"tuple[str, dict[str, Any]] | None"},
              "The predicate on the labels (EQ, NE, IN, NIN), with its parameter.")
      .staticmethod("_next_param", &next_param, arg("counter", "list[int]"), pyrt::result_type{"str"},
                    "\"p<n>\" from the counter's one element, which then grows by one.")
      .staticmethod("_join", &join, arg("parts", "list[str]"), arg("separator", "str"), pyrt::result_type{"str"},
                    "One part unchanged; more joined by ``separator`` inside parentheses.");
  // Passes the slot's class reference, which translate compares with the type of self to choose
  // its path.
  cls.finish(slots[S].translator);
}

}  // namespace

// The tree's structure in native form and its clause values, depth first:
// values are bound exactly as the records hold them, never converted.
core::FilterTree structure_of(py::handle query_filter, std::vector<py::object>& values) {
  pyrt::RecursionGuard guard(" while translating a filter");
  // The condition is parsed before the children are visited, so an unknown one raises even for a
  // group that turns out to be empty.
  core::FilterTree tree{condition_of(query_filter.attr(pyrt::name<"condition">())), {}};
  py::handle clause_type = schema_FilterClause();
  each(query_filter.attr(pyrt::name<"filters">()), "QueryFilter.filters must be a list", [&](py::object item) {
    if (pyrt::isinstance(item, clause_type)) {
      // The value field is left as a default placeholder, since the real value goes into the
      // vector instead. key_of copies the key, so the temporary attribute object may go away.
      tree.children.emplace_back(core::FilterClause{key_of(item.attr(pyrt::name<"key">())), core::Value(),
                                                    operator_of(item.attr(pyrt::name<"operator">()))});
      // Pushed once per clause, in visiting order. For the filters [A, [B, C], D] the values land
      // at positions 0, 1, 2 and 3.
      values.push_back(item.attr(pyrt::name<"value">()));
    } else {
      // The nested call appends to the same vector, so positions continue through the group and do
      // not restart at 0.
      tree.children.emplace_back(structure_of(item, values));
    }
  });
  return tree;
}

// A non-template entry to each, which has internal linkage and so cannot be called from other
// source files.
void each_of(py::handle iterable, const char* what, const std::function<void(py::object)>& f) { each(iterable, what, f); }

// Registers a result record and hands its class to the caller's slot. Since the record defines
// equality over mutable fields, __hash__ is set to None, which keeps it out of sets and dict keys.
void add_components(py::module_ m, const char* name, const char* doc, pyrt::ClassRef& slot) {
  const py::object none = py::none();
  pyrt::ClassBuilder components(m, name, doc);
  components.annotate("where_clause", "str | None")
      .annotate("params", "dict[str, Any]")
      .method("__init__", &components_init<0>, arg("where_clause", "str | None") = none,
              arg("params", "dict[str, Any] | None") = none, pyrt::result_type{"None"},
              "Keep both fields; ``params`` defaults to a new empty mapping.")
      .property("has_filters", &has_filters, "Whether ``where_clause`` is present (whatever its text).",
                pyrt::result_type{"bool"})
      .method("__eq__", &components_eq, arg("other", "object"), pyrt::result_type{"bool"},
              "Equal fields of the same record type.")
      .method("__repr__", &components_repr, pyrt::result_type{"str"}, "The record with its fields.")
      .attr("__hash__", none, "ClassVar[None]");
  components.finish(slot);
}

// Turns the running count into the compile-time slot index, one new slot per call. The fifth call
// throws; supporting more back ends needs a larger slots array and further cases here.
void add_translator(py::module_ m, const TranslatorNames& names) {
  switch (slots_used++) {
    case 0: return add<0>(m, names);
    case 1: return add<1>(m, names);
    case 2: return add<2>(m, names);
    case 3: return add<3>(m, names);
    default: throw std::logic_error("too many Cypher translators");
  }
}

namespace {
// Reduces an instance of a str subclass, such as a string enum member, to an exact str with the
// same characters. Exact strings and non-texts come back as the same object.
py::object plain_text_or_same(py::handle value) {
  if (!PyUnicode_Check(value.ptr()) || PyUnicode_CheckExact(value.ptr()))
    return py::reinterpret_borrow<py::object>(value);
  PyObject* plain = PyUnicode_FromObject(value.ptr());
  if (!plain) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(plain);
}
}  // namespace

// Makes a shallow copy: a new dict with plain keys, but the same value objects. None passes
// through, and an object that is not a dict qualifies by having an items attribute.
py::object plain_mapping(py::handle mapping, const char* what) {
  if (mapping.is_none()) return py::none();
  if (!PyDict_Check(mapping.ptr()) && !PyObject_HasAttr(mapping.ptr(), pyrt::name<"items">().ptr()))
    throw py::type_error(std::string(what) + " must be a mapping, not " + Py_TYPE(mapping.ptr())->tp_name);
  py::dict out;
  pyrt::for_each_item(mapping, [&](py::object key, py::object value) {
    if (PyDict_SetItem(out.ptr(), plain_text_or_same(key).ptr(), value.ptr()) < 0) throw py::error_already_set();
  });
  return out;
}

// Copies the names into a new list in order, duplicates included. None stays None and is not
// turned into an empty list, so the two remain distinguishable.
py::object plain_names(py::handle names, const char* what) {
  if (names.is_none()) return py::none();
  py::list out;
  each(names, what, [&](py::object name) { out.append(plain_text_or_same(name)); });
  return out;
}

TraversalArguments plain_traversal_arguments(py::handle node_properties, py::handle node_names,
                                             py::handle relationship_names) {
  constexpr const char* kNamesMessage = "property names must be a list of texts";
  TraversalArguments out;
  // None and other false values, such as an empty dict, are handed on unchanged and skip the
  // mapping check. A non-empty value must be a mapping, or plain_mapping raises TypeError.
  out.start = (node_properties.is_none() || !pyrt::truth(node_properties))
                  ? py::reinterpret_borrow<py::object>(node_properties)
                  : plain_mapping(node_properties, "node_properties");
  out.node_names = plain_names(node_names, kNamesMessage);
  out.relationship_names = plain_names(relationship_names, kNamesMessage);
  return out;
}

// Returns normally for an acceptable name and raises ValueError otherwise, also for a non-text.
// The kind affects only the wording of the error; the rule is the same for each.
void check_identifier(py::handle name, IdentifierKind kind) {
  const auto text = utf8_of(name);
  if (text && cy::is_graph_identifier(*text)) return;
  const char* word = kind == IdentifierKind::Label          ? "label"
                     : kind == IdentifierKind::Relationship ? "relationship"
                     : kind == IdentifierKind::Tag          ? "tag"
                     : kind == IdentifierKind::EdgeType     ? "edge type"
                                                            : "property key";
  throw py::value_error(std::string("Invalid ") + word + ": " + pyrt::shown_repr(name));
}

// --- what the graph data stores share --------------------------------------------

namespace {

// Nodes are counted first, leaving one row, so they are not multiplied by the relationships.
// OPTIONAL MATCH keeps that row when there are none: 3 nodes without relationships give 3, where a
// plain MATCH would return no row. The arrow makes each relationship match once, not once per
// direction.
constexpr const char* kCountAll =
    "MATCH (n) WITH count(n) AS node_count OPTIONAL MATCH ()-[r]->() WITH node_count, count(r) AS rel_count "
    "RETURN node_count + rel_count AS size";

}  // namespace

// Returns the statement with its parameters; the two must be run together, since the text refers
// to the parameters by name. Without a filter, or with an empty one, it counts the whole graph.
py::tuple count_statement(py::handle store, py::object filters) {
  if (!filters.is_none() && pyrt::isinstance(filters, schema_FilterClause())) filters = filters.attr("to_query_filter")();
  if (filters.is_none() || !pyrt::truth(filters.attr("filters"))) return py::make_tuple(py::str(kCountAll), py::dict());
  // The alias has to be n, because the expression is placed after MATCH (n) below. The translator
  // class is read from the store's type, so each store brings its own.
  py::object translator = py::type::of(store).attr("query_translator_class")(py::arg("alias") = "n");
  py::object components = translator.attr("translate")(filters);
  // A filter can be non-empty and still give no expression, for example when it holds only empty
  // groups. Raising avoids returning the size of the whole graph for it.
  if (!pyrt::truth(components.attr("has_filters")))
    throw py::value_error(
        "Provided filter could not be translated to Cypher; no supported clauses produced a WHERE expression.");
  // A relationship counts only if both its ends are among the matched nodes: 3 matched nodes with
  // 2 relationships between them and 1 leading elsewhere give 5. With no matched node, collect
  // yields an empty list and the result is 0.
  py::str statement("MATCH (n) WHERE " + std::string(pyrt::utf8(components.attr("where_clause"), "where_clause")) +
                    " WITH collect(id(n)) AS ids OPTIONAL MATCH ()-[r]->() WHERE id(startNode(r)) IN ids AND "
                    "id(endNode(r)) IN ids WITH ids, count(r) AS rel_count RETURN size(ids) + rel_count AS size");
  return py::make_tuple(statement, components.attr("params"));
}

// Creates a translator for the one call from the class's query_translator_class. Only alias is
// read from the keyword arguments; others are ignored.
py::object translate_store_filter(py::object cls, py::object query_filter, py::kwargs kwargs) {
  py::object alias = kwargs.contains("alias") ? py::object(kwargs["alias"]) : py::str("n");
  py::object translator = cls.attr("query_translator_class")(py::arg("alias") = alias);
  return translator.attr("translate")(query_filter);
}

// Raises KeyError carrying the bare name, as a Python dict lookup would. An option given as None
// counts as present and is returned.
py::object required_option(py::dict kwargs, const char* name) {
  if (!kwargs.contains(name)) {
    PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
    throw py::error_already_set();
  }
  return kwargs[name];
}

}  // namespace vorn::datastore::cypher
