// Cypher WHERE expressions from the native filter tree, for every graph
// back end that speaks Cypher. A filter key names the entity's labels
// ("label") or one flat property ("properties.<name>" or "<name>"); values
// enter the text only through a Renderer ("$p0", "$p1", ... for engines with
// bound parameters, a literal for engines without). The Dialect picks the
// spelling: Cypher ("n.age = $p0", labels(n)) or nGQL ("properties(n).age ==
// 42", tags(n)).
//
//   ParameterRenderer params;
//   auto where = vorn::core::cypher::translate(tree, "n", params, "Neo4j");
//   // where->text: "(n.age > $p0 AND $p1 IN labels(n))"
//   // where->params: {"p0", clause 0}, {"p1", clause 1}
//
// Every clause either becomes an expression or is refused with a
// TranslationError (NotImplemented): a dropped clause would widen the filter,
// and a count or a delete built on it would reach more than was asked.
// Numbering: each clause on a label or a property draws one number before its
// operator is examined, so the numbers follow the clauses depth first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/filters/filter_tree.hpp"
#include "core/filters/translation_error.hpp"
#include "core/value/value.hpp"

namespace vorn::core::cypher {

inline constexpr std::string_view kLabelKey = "label";
inline constexpr std::string_view kPropertyPrefix = "properties.";
// The alias and property-name check, as the translators' modules publish it.
inline constexpr std::string_view kAliasPattern = R"(^[A-Za-z_]\w*$)";

// The whole text is an ASCII letter or "_" followed by word characters
// (letters and digits of any script, "_"). `text` is UTF-8; malformed UTF-8 fails.
bool is_alias_name(std::string_view text);
// The whole text is an ASCII letter or "_" followed by ASCII letters, digits
// and "_": the check of every label, relationship type and property key that
// a graph operation writes into a statement.
bool is_graph_identifier(std::string_view text);

enum class Dialect { Cypher, Ngql };

enum class TargetKind { Unresolved, Label, Property };
struct Target {
  TargetKind kind = TargetKind::Unresolved;
  std::string name;  // the property name; empty otherwise
  friend bool operator==(const Target&, const Target&) = default;
};
// "label" (exactly) names the labels; otherwise the key less one leading
// "properties." is a property name when it holds no dot and passes
// `is_alias_name`.
Target resolve_target(std::string_view key);

// The predicate on `alias`.`name` with the value at `placeholder`. EXISTS
// reads "<alias>.<name> IS NOT NULL" and does not use the placeholder; FUZZY
// has no form (nullopt).
std::optional<std::string> property_expr(std::string_view alias, std::string_view name, FilterOperator op,
                                         std::string_view placeholder, Dialect dialect = Dialect::Cypher);
// Whether `property_expr` refers to its placeholder for `op`.
bool property_expr_uses_value(FilterOperator op);
// The predicate on labels(`alias`) (nGQL: tags(`alias`)): EQ, NE, IN and NIN;
// nullopt for the others.
std::optional<std::string> label_expr(std::string_view alias, FilterOperator op, std::string_view placeholder,
                                      Dialect dialect = Dialect::Cypher);
// One part unchanged; more parts joined by `separator` inside parentheses.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// "NOT (<conjunction of the parts>)", or the parts joined by " AND " / " OR ".
std::string combine(const std::vector<std::string>& parts, FilterCondition condition);

// The refusals, as the bindings raise them (NotImplementedError).
std::string fuzzy_message(std::string_view engine);
std::string label_operator_message(FilterOperator op, Dialect dialect = Dialect::Cypher);
std::string unresolved_key_message(std::string_view key, FilterOperator op, Dialect dialect = Dialect::Cypher);

// How a clause's value is written: `placeholder` gives the text for the value
// of the number-th parameter; `parameter_name` its bound name, or nullopt
// when the value is written into the text itself.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual std::string placeholder(std::size_t number, const Value& value) const = 0;
  virtual std::optional<std::string> parameter_name(std::size_t number) const = 0;
};

// "$p0", "$p1", ...: every value a bound parameter.
class ParameterRenderer final : public Renderer {
 public:
  std::string placeholder(std::size_t number, const Value& value) const override;
  std::optional<std::string> parameter_name(std::size_t number) const override;
};

// A bound parameter of an expression: its name and the depth-first position
// of the clause whose value it carries (counting every clause of the tree).
struct Binding {
  std::string name;
  std::size_t clause = 0;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Fragment {
  std::string text;
  std::vector<Binding> params;  // in the order of the placeholders
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

// The whole filter: nullopt when no clause survives (no clause at any depth).
// Refusals throw TranslationError (NotImplemented); `engine` names the
// engine in the FUZZY message.
std::optional<Fragment> translate(const FilterTree& tree, std::string_view alias, const Renderer& renderer,
                                  std::string_view engine, Dialect dialect = Dialect::Cypher);

}  // namespace vorn::core::cypher
