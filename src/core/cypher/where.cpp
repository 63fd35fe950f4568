/*
 * Turns a filter tree into one expression text and the bindings that text refers to. `translate`
 * starts a `Walk`, whose `group` recurses over the children while `one` handles a single clause:
 * it resolves the key, draws a number, gets a placeholder from the renderer and passes it to
 * `label_expr` or `property_expr`. Those two answer nullopt for an operator they have no form for,
 * and the walk turns that into a TranslationError. The counters in `Walk` are shared by the whole
 * recursion, so the order in which children are visited decides the numbering.
 */
#include "core/cypher/where.hpp"

#include "core/unicode/unicode.hpp"

namespace vorn::core::cypher {
namespace {

// Plain range tests keep the answer independent of the locale, and bytes from 0x80 up fall outside
// the ranges.
bool ascii_head(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ascii_tail(unsigned char c) { return ascii_head(c) || (c >= '0' && c <= '9'); }

// The next code point of well-formed UTF-8 at `i`, advancing `i`; nullopt for
// a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  // The caller must ensure `i < s.size()`. Without the unsigned cast a byte from 0x80 up could be
  // negative and pass the one-byte test below.
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // The last continuation byte is at `i + extra`. With a three-byte lead at i = 4, `extra` is 2
  // and the text needs at least 7 bytes.
  if (i + extra >= s.size()) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: for C3 A9 the lead leaves 0x03, and (0x03 << 6) | 0x29
    // gives 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  // `i` moves only after the whole sequence has been read, so a failed call leaves it at the lead
  // byte.
  i += extra + 1;
  return cp;
}

// Holds views and a reference into the arguments of `translate`, so it must not outlive that call.
struct Walk {
  std::string_view alias;
  const Renderer& renderer;
  std::string_view engine;
  Dialect dialect;
  std::size_t counter = 0;  // parameter numbers, one per clause on a target
  std::size_t clause = 0;   // depth-first position of the clause being read

  std::optional<Fragment> group(const FilterTree& tree) {
    std::vector<std::string> parts;
    std::vector<Binding> params;
    for (const FilterNode& child : tree.children) {
      auto fragment = child.is_clause() ? one(child.clause()) : group(child.tree());
      // Only a group without clauses yields nullopt, because `one` returns a fragment or throws.
      // Skipping it therefore loses no condition.
      if (!fragment) continue;
      parts.push_back(std::move(fragment->text));
      for (Binding& b : fragment->params) params.push_back(std::move(b));
    }
    // Stops here because `join` would write "()" for zero parts. An outer group skips this one in
    // the same way.
    if (parts.empty()) return std::nullopt;
    return Fragment{combine(parts, tree.condition), std::move(params)};
  }

  std::optional<Fragment> one(const FilterClause& c) {
    const std::size_t position = clause++;
    const Target target = resolve_target(c.key);
    if (target.kind == TargetKind::Unresolved)
      throw TranslationError(TranslationErrorKind::NotImplemented, unresolved_key_message(c.key, c.op, dialect));
    // EXISTS uses up a number without binding it. For the clauses a = 1, b EXISTS, c = 2 the text
    // holds $p0 and $p2, and the bindings are p0 for clause 0 and p2 for clause 2.
    const std::size_t number = counter++;
    const std::string placeholder = renderer.placeholder(number, c.value);
    std::optional<std::string> text;
    bool uses_value = true;
    if (target.kind == TargetKind::Label) {
      text = label_expr(alias, c.op, placeholder, dialect);
      if (!text) throw TranslationError(TranslationErrorKind::NotImplemented, label_operator_message(c.op, dialect));
    } else {
      text = property_expr(alias, target.name, c.op, placeholder, dialect);
      if (!text) throw TranslationError(TranslationErrorKind::NotImplemented, fuzzy_message(engine));
      uses_value = property_expr_uses_value(c.op);
    }
    Fragment out{std::move(*text), {}};
    // A binding is added only if the text mentions the placeholder and the renderer binds by name.
    // A renderer that writes literals returns no name, so nothing is added.
    if (uses_value)
      if (auto name = renderer.parameter_name(number)) out.params.push_back(Binding{std::move(*name), position});
    return out;
  }
};

}  // namespace

// ASCII bytes are checked directly and only bytes from 0x80 up are decoded. The first character
// must be ASCII, so a name may contain an accented letter but not begin with one.
bool is_alias_name(std::string_view text) {
  if (text.empty() || !ascii_head(static_cast<unsigned char>(text[0]))) return false;
  std::size_t i = 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!ascii_tail(c)) return false;
      ++i;
      continue;
    }
    auto cp = next_code_point(text, i);
    if (!cp || !unicode::is_word(*cp)) return false;
  }
  return true;
}

bool is_graph_identifier(std::string_view text) {
  if (text.empty() || !ascii_head(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i)
    if (!ascii_tail(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

Target resolve_target(std::string_view key) {
  // Tested before the prefix is removed, so "label" means the labels while "properties.label" is a
  // property called label.
  if (key == kLabelKey) return {TargetKind::Label, {}};
  std::string_view name = key;
  if (name.substr(0, kPropertyPrefix.size()) == kPropertyPrefix) name.remove_prefix(kPropertyPrefix.size());
  // `property_expr` writes the name unquoted, so anything but a plain name has to stop here. Only
  // one prefix is removed: "properties.properties.a" leaves "properties.a", whose dot makes it
  // unresolved.
  if (name.empty() || name.find('.') != std::string_view::npos || !is_alias_name(name)) return {};
  return {TargetKind::Property, std::string(name)};
}

// Must stay in step with `property_expr`: a wrong answer would bind a parameter the text lacks, or
// leave a placeholder without its binding.
bool property_expr_uses_value(FilterOperator op) { return op != FilterOperator::Exists; }

std::optional<std::string> property_expr(std::string_view alias, std::string_view name, FilterOperator op,
                                         std::string_view placeholder, Dialect dialect) {
  const bool ngql = dialect == Dialect::Ngql;
  // Alias and name enter the text verbatim, so callers must pass names that are valid identifiers.
  std::string column = ngql ? "properties(" + std::string(alias) + ")." : std::string(alias) + ".";
  column += name;
  const std::string p(placeholder);
  switch (op) {
    case FilterOperator::Eq: return column + (ngql ? " == " : " = ") + p;
    case FilterOperator::Ne: return column + (ngql ? " != " : " <> ") + p;
    case FilterOperator::Gt: return column + " > " + p;
    case FilterOperator::Gte: return column + " >= " + p;
    case FilterOperator::Lt: return column + " < " + p;
    case FilterOperator::Lte: return column + " <= " + p;
    case FilterOperator::In: return column + " IN " + p;
    // NOT binds more loosely than IN, so it negates the whole membership test without parentheses.
    case FilterOperator::Nin: return "NOT " + column + " IN " + p;
    case FilterOperator::TextContains: return column + " CONTAINS " + p;
    // The operands swap sides here: the stored property is the list and the filter value is the
    // element.
    case FilterOperator::ArrayContains: return p + " IN " + column;
    case FilterOperator::Any: return "any(__x IN " + column + " WHERE __x IN " + p + ")";
    // Iterates over the filter's list, not the property, so every requested element must be
    // present. An empty list is satisfied by any stored list.
    case FilterOperator::All: return "all(__x IN " + p + " WHERE __x IN " + column + ")";
    case FilterOperator::Exists: return column + " IS NOT NULL";
    case FilterOperator::Fuzzy: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> label_expr(std::string_view alias, FilterOperator op, std::string_view placeholder,
                                      Dialect dialect) {
  // An entity can carry several labels, so equality becomes membership: EQ on alias n gives "$p0
  // IN labels(n)".
  const std::string labels = (dialect == Dialect::Ngql ? "tags(" : "labels(") + std::string(alias) + ")";
  const std::string p(placeholder);
  switch (op) {
    case FilterOperator::Eq: return p + " IN " + labels;
    case FilterOperator::Ne: return "NOT " + p + " IN " + labels;
    case FilterOperator::In: return "any(__l IN " + p + " WHERE __l IN " + labels + ")";
    case FilterOperator::Nin: return "NOT any(__l IN " + p + " WHERE __l IN " + labels + ")";
    default: return std::nullopt;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  // A single part needs no grouping; several are parenthesised so that they keep their meaning
  // inside an enclosing AND, OR or NOT.
  if (parts.size() == 1) return parts.front();
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  out += ')';
  return out;
}

std::string combine(const std::vector<std::string>& parts, FilterCondition condition) {
  switch (condition) {
    case FilterCondition::Or: return join(parts, " OR ");
    // The outer parentheses are needed because `join` adds none for one part: a gives "NOT (a)",
    // while a and b give "NOT ((a AND b))".
    case FilterCondition::Not: return "NOT (" + join(parts, " AND ") + ")";
    case FilterCondition::And: break;
  }
  return join(parts, " AND ");
}

std::string fuzzy_message(std::string_view engine) {
  return "Operator 'fuzzy' is not supported by " + std::string(engine) +
         ". Consider using TEXT_CONTAINS for substring matching or implement fuzzy logic at the application layer.";
}

std::string label_operator_message(FilterOperator op, Dialect dialect) {
  if (dialect == Dialect::Ngql)
    return "Operator '" + std::string(symbol(op)) +
           "' cannot be expressed on the key 'label' in nGQL: tags take only '==', '!=', 'in' and 'nin'.";
  return "Operator '" + std::string(symbol(op)) +
         "' cannot be expressed on the key 'label' in Cypher: labels take only '==', '!=', 'in' and 'nin'.";
}

std::string unresolved_key_message(std::string_view key, FilterOperator op, Dialect dialect) {
  const bool ngql = dialect == Dialect::Ngql;
  return "Filter key '" + std::string(key) + "' (operator '" + std::string(symbol(op)) + "') cannot be expressed in " +
         (ngql ? "nGQL: a key names the tags" : "Cypher: a key names the labels") +
         " ('label') or one flat property ('properties.<name>' or '<name>', a name of letters, digits and '_').";
}

// Must be "$" followed by what `parameter_name` returns for the same number, or the statement
// would refer to a parameter that is not bound.
std::string ParameterRenderer::placeholder(std::size_t number, const Value&) const {
  std::string out = "$p";
  out += std::to_string(number);
  return out;
}

std::optional<std::string> ParameterRenderer::parameter_name(std::size_t number) const {
  std::string out = "p";
  out += std::to_string(number);
  return out;
}

std::optional<Fragment> translate(const FilterTree& tree, std::string_view alias, const Renderer& renderer,
                                  std::string_view engine, Dialect dialect) {
  // Each call starts with fresh counters, so two fragments translated separately both begin at
  // number 0 and their parameter names clash if merged into one statement.
  Walk walk{alias, renderer, engine, dialect};
  return walk.group(tree);
}

}  // namespace vorn::core::cypher
