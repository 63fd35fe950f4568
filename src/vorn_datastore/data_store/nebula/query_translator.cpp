// vorn_datastore.data_store.nebula.query_translator: NebulaQueryTranslator
// and NebulaQueryComponents. The walk is the graph back ends' native one
// (core/cypher/where.hpp) in its nGQL spelling; the engine takes no bound
// parameters, so every value is written into the text as an escaped literal
// (nebula/literal.hpp) and `params` stays empty.
#include <optional>
#include <string>
#include <vector>

#include "core/cypher/where.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/nebula/literal.hpp"
#include "vorn_datastore/data_store/nebula/query_translator.hpp"

namespace py = pybind11;
namespace cy = vorn::core::cypher;
namespace graph = vorn::datastore::cypher;
using pyrt::arg;

namespace {
namespace nebula_query_translator {

using vorn::datastore::handles::schema_FilterClause;
using vorn::datastore::nebula::literal;

// Handed to both cy::fuzzy_message and cy::translate, so the step-by-step path and the native walk
// name the same engine in their errors.
constexpr const char* kEngine = "Nebula";
// Passed to graph::add_components when the module is set up and called by translate for its
// results, so translate depends on that set-up having run.
pyrt::ClassRef components_class;

using graph::raise_not_implemented;
using graph::utf8_of;

// The clause values of one translation, written in as literals: the walk
// numbers every clause depth first (a clause it cannot place is refused,
// never skipped), so the number is the value's position.
class PythonLiterals final : public cy::Renderer {
 public:
  explicit PythonLiterals(const std::vector<py::object>& values) : values_(values) {}
  std::string placeholder(std::size_t number, const vorn::core::Value&) const override {
    // The values must stand in the order in which graph::structure_of collected them: number 1
    // writes the second collected value. at() throws on a number past the end instead of reading
    // beyond the vector.
    return literal(values_.at(number));
  }
  // With no name given, the walk has no parameter to bind; the value is already part of the text
  // that placeholder returned.
  std::optional<std::string> parameter_name(std::size_t) const override { return std::nullopt; }

 private:
  // A reference, not a copy: the vector has to outlive the renderer. In translate it is a local
  // that lives until the function returns.
  const std::vector<py::object>& values_;
};

py::object init(py::object self, py::object alias) {
  const auto text = utf8_of(alias);
  // An alias without usable text and one that fails the pattern end in the same ValueError. The
  // check matters because the alias is later written into the expression as it stands.
  if (!text || !cy::is_alias_name(*text))
    throw py::value_error("Invalid nGQL alias: " + pyrt::shown_repr(alias) + ". Must match " +
                          std::string(cy::kAliasPattern) + ".");
  // The Python object itself is kept. alias_of reads the attribute back for each expression, so
  // there is no native copy to hold in step with it.
  self.attr("alias") = alias;
  return py::none();
}

// Returns an owned string because the attribute object the text is read from is a temporary that
// ends with the statement.
std::string alias_of(py::handle self) {
  return std::string(pyrt::utf8(self.attr(pyrt::name<"alias">()), "The alias", PyExc_TypeError));
}

// Uses the same literal() as PythonLiterals, so a derived translator that leaves this method alone
// writes values just as the native walk does.
py::object format_value(py::object, py::object value) { return py::str(literal(value)); }

py::object join(py::object parts, py::object separator) {
  std::vector<std::string> texts;
  graph::each_of(parts, "_join expects a list of expressions",
                 [&](py::object part) { texts.emplace_back(pyrt::utf8(part, "An expression")); });
  // An empty list has no expression to stand for it, so it is refused here rather than turned into
  // empty text that would break the surrounding statement.
  if (texts.empty()) throw py::value_error("_join needs at least one part");
  return py::str(cy::join(texts, pyrt::utf8(separator, "The separator")));
}

// The first element is what translate_clause branches on. The key "label" carries no further name,
// so its second element is empty, while "properties.age" gives ("property", "age").
py::tuple resolve_target(py::object, py::object key) {
  const cy::Target t = cy::resolve_target(pyrt::utf8(key, "A filter key", PyExc_TypeError));
  switch (t.kind) {
    case cy::TargetKind::Label: return py::make_tuple("label", "");
    case cy::TargetKind::Property: return py::make_tuple("property", t.name);
    // Leaves the switch for the pair of empty texts below, which translate_clause turns into
    // NotImplementedError.
    case cy::TargetKind::Unresolved: break;
  }
  return py::make_tuple("", "");
}

// Goes through the instance so that an overridden _format_value decides how values are written.
// Whatever it returns has to be text.
std::string literal_through(py::handle self, py::handle value) {
  py::object text = pyrt::call_method(self, pyrt::name<"_format_value">(), value);
  return std::string(pyrt::utf8(text, "A literal"));
}

py::object build_property_expr(py::object self, py::object property_name, py::object op, py::object value) {
  const auto native = graph::operator_of(op);
  // An operator that does not use its value gets an empty placeholder and _format_value is not
  // called, so a value without a literal form cannot make such a clause fail.
  const std::string placeholder = cy::property_expr_uses_value(native) ? literal_through(self, value) : std::string();
  auto text =
      cy::property_expr(alias_of(self), pyrt::utf8(property_name, "A property name"), native, placeholder, cy::Dialect::Ngql);
  // raise_not_implemented must not return, since the next statement dereferences text.
  if (!text) raise_not_implemented(cy::fuzzy_message(kEngine));
  return py::str(*text);
}

py::object build_label_expr(py::object self, py::object op, py::object value) {
  const auto native = graph::operator_of(op);
  // The value is formatted before the operator is judged, unlike in build_property_expr. For an
  // unsupported operator with a value such as NaN, the ValueError of the literal therefore comes
  // before the NotImplementedError.
  auto text = cy::label_expr(alias_of(self), native, literal_through(self, value), cy::Dialect::Ngql);
  if (!text) raise_not_implemented(cy::label_operator_message(native, cy::Dialect::Ngql));
  return py::str(*text);
}

py::object translate_clause(py::object self, py::object clause) {
  py::object key = clause.attr(pyrt::name<"key">());
  py::object op = clause.attr(pyrt::name<"operator">());
  py::object value = clause.attr(pyrt::name<"value">());
  // The resolver and both builders are called through the instance, so a derived class can replace
  // one of them and keep the rest. An override of _resolve_target has to keep the two-element
  // shape, since target[1] is read for properties.
  py::tuple target = pyrt::call_method(self, pyrt::name<"_resolve_target">(), key);
  py::object kind = target[0];
  if (pyrt::equals_ascii(kind, "label")) return pyrt::call_method(self, pyrt::name<"_build_label_expr">(), op, value);
  if (pyrt::equals_ascii(kind, "property"))
    return pyrt::call_method(self, pyrt::name<"_build_property_expr">(), target[1], op, value);
  // Reached for a kind that is neither "label" nor "property". Raising here keeps a clause from
  // being dropped silently, which would widen the filter.
  raise_not_implemented(cy::unresolved_key_message(pyrt::utf8(key, "A filter key", PyExc_TypeError),
                                                   graph::operator_of(op), cy::Dialect::Ngql));
}

py::object translate_query_filter(py::object self, py::object query_filter) {
  // Nested groups come back into this function through the instance, so each level of nesting
  // holds one guard while its children are translated.
  pyrt::RecursionGuard guard(" while translating a filter");
  std::vector<std::string> parts;
  py::handle clause_type = schema_FilterClause();
  graph::each_of(query_filter.attr(pyrt::name<"filters">()), "QueryFilter.filters must be a list", [&](py::object item) {
    // Anything that is not a FilterClause is taken for a nested group and has to offer filters and
    // condition itself.
    py::object got = pyrt::isinstance(item, clause_type)
                         ? pyrt::call_method(self, pyrt::name<"_translate_clause">(), item)
                         : pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), item);
    // A child that yields None adds no constraint and is left out: children giving "a", None and
    // "b" leave two parts to combine.
    if (!got.is_none()) parts.emplace_back(pyrt::utf8(got, "An expression"));
  });
  // Decided before the condition is read, so an empty group yields None whatever its condition is,
  // NOT included, and the parent group then drops it.
  if (parts.empty()) return py::none();
  return py::str(cy::combine(parts, graph::condition_of(query_filter.attr(pyrt::name<"condition">()))));
}

py::object translate(py::object self, py::object filters) {
  py::handle components = components_class;
  if (filters.is_none()) return components();
  // A bare clause is wrapped first, so the rest of the function deals with groups alone.
  py::object query_filter =
      pyrt::isinstance(filters, schema_FilterClause()) ? filters.attr("to_query_filter")() : filters;
  if (!pyrt::truth(query_filter.attr(pyrt::name<"filters">()))) return components();
  // An exact type comparison, not isinstance: an instance of a derived class must not take the
  // native path below, which calls none of the Python methods and would pass over its overrides.
  if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(vorn::datastore::nebula::query_translator_class.get().ptr())) {
    // A derived translator: every step through the instance, so overrides apply.
    py::object got = pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), query_filter);
    if (got.is_none()) return components();
    return components(got);
  }
  // structure_of fills this while it builds the tree. Tree and values belong together, because the
  // renderer finds a value by its clause number.
  std::vector<py::object> values;
  const vorn::core::FilterTree tree = graph::structure_of(query_filter, values);
  std::optional<cy::Fragment> where;
  try {
    where = cy::translate(tree, alias_of(self), PythonLiterals(values), kEngine, cy::Dialect::Ngql);
  } catch (const vorn::core::TranslationError& e) {
    // Turns the native refusal into the NotImplementedError that the step-by-step path raises.
    // Other errors, such as a ValueError from a literal, pass through unchanged.
    raise_not_implemented(e.what());
  }
  // No fragment means that the groups held no clause, for example a group whose one child is an
  // empty group. That passes the check of filters above but still sets no constraint.
  if (!where) return components();
  return components(py::str(where->text));
}

PYRT_MODULE("vorn_datastore.data_store.nebula.query_translator",
            "Translation of the filter model into nGQL WHERE expressions with literal values.") {
  const py::object none = py::none();
  py::object re = py::module_::import("re");
  // These attributes are built from the constants of the native code, so what Python callers see
  // and what the translation uses cannot drift apart.
  pyrt::module_attr(m, "LABEL_KEY", py::str(std::string(cy::kLabelKey)), "str",
                    "The filter key that names the entity's tags.");
  pyrt::module_attr(m, "PROPERTY_PREFIX", py::str(std::string(cy::kPropertyPrefix)), "str",
                    "Optional prefix of a property key, removed once before the name check.");
  pyrt::module_attr(m, "_IDENTIFIER_RE", re.attr("compile")(py::str(std::string(cy::kAliasPattern))),
                    "re.Pattern[str]", "The name check of the alias and of property names.");
  graph::add_components(m, "NebulaQueryComponents",
                        "A translated filter: ``where_clause``, the nGQL boolean expression to place after\n"
                        "WHERE (None when the filter yields no constraint), and ``params``, always empty:\n"
                        "every value is written into the expression.",
                        components_class);

  pyrt::ClassBuilder cls(m, "NebulaQueryTranslator",
                         "Translator from the filter model to an nGQL WHERE expression about one entity,\n"
                         "the variable ``alias``. A key names the entity's tags (\"label\") or one flat\n"
                         "property (\"properties.<name>\" or \"<name>\"); values are written in as escaped\n"
                         "literals (ValueError for NaN and infinity). A clause that cannot be expressed\n"
                         "raises NotImplementedError naming its key and operator (FUZZY on a property: the\n"
                         "Nebula message); EXISTS reads \"IS NOT NULL\".");
  // The underscored names are looked up by call_method in the functions above. Renaming one here
  // without changing those calls breaks the step-by-step path.
  cls.annotate("alias", "str")
      .method("__init__", &init, arg("alias", "str") = py::str("n"), pyrt::result_type{"None"},
              "Keep ``alias``; ValueError unless it matches ``_IDENTIFIER_RE`` as a whole.")
      .method("translate", &translate, arg("filters", "FilterClause | QueryFilter | None") = none,
              pyrt::result_type{"NebulaQueryComponents"},
              "The expression of ``filters`` (a bare clause counts as an AND group of one); empty\n"
              "components for None, an empty filter, or groups with no clause.")
      .method("_translate_query_filter", &translate_query_filter, arg("query_filter", "QueryFilter"),
              pyrt::result_type{"str | None"},
              "One group: its children joined by its condition (NOT over their conjunction); None\n"
              "when no child yields an expression.")
      .method("_translate_clause", &translate_clause, arg("clause", "FilterClause"), pyrt::result_type{"str | None"},
              "One clause through the tag or the property builder; NotImplementedError for a key\n"
              "that names neither.")
      .method("_resolve_target", &resolve_target, arg("key", "str"), pyrt::result_type{"tuple[str, str]"},
              "(\"label\", \"\"), (\"property\", <name>), or (\"\", \"\") for a key that names neither.")
      .method("_build_property_expr", &build_property_expr, arg("property_name", "str"),
              arg("operator", "FilterOperator"), arg("value", "Any"), pyrt::result_type{"str | None"},
              "The predicate on properties(<alias>).<name> (EXISTS: \"IS NOT NULL\").")
      .method("_build_label_expr", &build_label_expr, arg("operator", "FilterOperator"), arg("value", "Any"),
              pyrt::result_type{"str | None"}, "The predicate on tags(<alias>) (EQ, NE, IN, NIN).")
      .classmethod("_format_value", &format_value, arg("value", "Any"), pyrt::result_type{"str"},
                   "``value`` in the nGQL literal form.")
      .staticmethod("_join", &join, arg("parts", "list[str]"), arg("separator", "str"), pyrt::result_type{"str"},
                    "One part unchanged; more joined by ``separator`` inside parentheses.");
  // Stores the finished class in the handle that translate compares with the type of self, and
  // through which other C++ modules reach it.
  cls.finish(vorn::datastore::nebula::query_translator_class);
  pyrt::set_exports(m, {"NebulaQueryComponents", "NebulaQueryTranslator"});
}

}  // namespace nebula_query_translator
}  // namespace
