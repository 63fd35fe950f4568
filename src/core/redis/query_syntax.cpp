/*
 * Translates a filter tree into the query text of the Redis search module. The tree is walked
 * depth first; clause_text sends a clause to the comparison, array or text builder by its
 * operator, and the group's condition then joins the fragments. The field's configured type
 * decides the syntax: numeric ranges in square brackets, tags in braces, words for the rest. Keys
 * are checked and values escaped or formatted before they enter the text, so that neither can add
 * query syntax. Refusals are thrown as TranslationError, and knn_query wraps a finished filter for
 * a vector search.
 */
#include "core/redis/query_syntax.hpp"

// g++ 12 reports a false -Wrestrict inside "text" + std::string (its bug 105651).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text/ascii.hpp"

namespace vorn::core::redis {
namespace {

[[noreturn]] void fail(ErrorKind kind, const std::string& message) { throw TranslationError(kind, message); }

using text::is_ascii_word_char;

// The characters the search module's tokenizer splits text fields on.
bool is_text_separator(unsigned char c) {
  // The underscore, slash and vertical bar are not in this list, so "a_b" and "a/b" stay one word,
  // while "v1.2-beta" splits into "v1", "2" and "beta".
  static constexpr std::string_view separators = ",.<>{}[]\"':;!@#$%^&*()-+=~";
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         separators.find(static_cast<char>(c)) != std::string_view::npos;
}

// Follows Python's choice of quotes: double ones just when the text has a single quote and no
// double one, so it's becomes "it's". Bytes from 0x80 up pass unchanged, which keeps UTF-8 text
// readable in messages.
std::string repr_string(const std::string& s) {
  const bool single = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char quote = single ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) (out += '\\') += static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else out.push_back(static_cast<char>(c));
  }
  out.push_back(quote);
  return out;
}

// Strings are quoted here but not in python_str; the two call each other, so strings nested in
// lists and objects get quotes and a string on its own does not.
std::string python_repr(const Value& value) {
  return value.is_string() ? repr_string(value.as_string()) : python_str(value);
}

// Must match the text that typed_text stores for a boolean, or equality on a stored flag finds
// nothing.
std::string bool_text(bool b) { return b ? "1" : "0"; }

// The text of a number inside a range. NaN and the infinities have no place
// in an equality or a bound the caller means: they are refused.
std::string range_number(const std::string& key, const Value& value) {
  if (value.is_float() && !std::isfinite(value.as_float()))
    fail(ErrorKind::Value, "Filter value for field " + repr_string(key) + " must be a finite number, got " +
                               python_float_repr(value.as_float()));
  return number_text(value);
}

bool is_query_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_numeric_type(const std::optional<std::string>& type) { return type && *type == "numeric"; }
bool is_tag_type(const std::optional<std::string>& type) { return type && *type == "tag"; }

// The key is written into the query right after "@" without escaping, so the builders call this
// before using it; a space or bracket in it would otherwise change the query.
void check_key(const std::string& key) {
  if (!is_plain_field_key(key))
    fail(ErrorKind::Value, "Invalid filter field name " + repr_string(key) +
                               ": use letters, digits and underscores, with dots between the parts.");
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The words of a text as the tokenizer of text fields finds them, each
// escaped for the query.
std::vector<std::string> text_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (unsigned char c : text) {
    if (is_text_separator(c)) {
      // Escaping comes after the split: a backslash added earlier would become part of the words.
      // What is left to escape is ASCII punctuation that does not separate, such as the slash in
      // "a/b".
      if (!current.empty()) words.push_back(escape_tag(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  if (!current.empty()) words.push_back(escape_tag(current));
  return words;
}

// A clause that no document satisfies, on a field of the given type.
std::string nothing_clause(const std::string& field, const std::optional<std::string>& type) {
  // Both bounds are exclusive, and no number is above 0 and below 0 at once. The two forms below
  // instead require and exclude the same term; their brackets let a leading "-" negate the whole
  // contradiction, which then matches every document.
  if (is_numeric_type(type)) return "@" + field + ":[(0 (0]";
  if (is_tag_type(type)) return "(@" + field + ":{x} -@" + field + ":{x})";
  return "(@" + field + ":x -@" + field + ":x)";
}

// Equality of one value with the field, by the field's configured type.
std::string equality_clause(const std::string& key, const std::string& field, const Value& value,
                            const std::optional<std::string>& type, const char* op_text) {
  if (is_numeric_type(type)) {
    // Booleans are handled before the number check and become the range of their digit: true gives
    // [1 1].
    if (value.is_bool()) return "@" + field + ":[" + bool_text(value.as_bool()) + " " + bool_text(value.as_bool()) + "]";
    if (!value.is_number())
      fail(ErrorKind::Type, std::string("Operator ") + op_text + " on NUMERIC field '" + key +
                                "' requires numeric value, got " + python_type_name(value));
    const std::string n = range_number(key, value);
    // Equality on a number is a range with equal inclusive ends: 5 on "year" gives @year:[5 5].
    return "@" + field + ":[" + n + " " + n + "]";
  }
  if (is_tag_type(type)) {
    const std::string text = value.is_bool() ? bool_text(value.as_bool()) : python_str(value);
    // An empty tag text would leave empty braces, which name no tag, so the clause is replaced by
    // one that matches nothing.
    if (text.empty()) return nothing_clause(field, type);
    return "@" + field + ":{" + escape_tag(text) + "}";
  }
  if (value.is_bool()) return "@" + field + ":" + bool_text(value.as_bool());
  // Without a configured type a number is taken as numeric. On a field configured as text it goes
  // on to the word search below, where 3.5 splits into "3" and "5".
  if (!type && value.is_number()) {
    const std::string n = range_number(key, value);
    return "@" + field + ":[" + n + " " + n + "]";
  }
  const std::vector<std::string> words = text_words(python_str(value));
  // A value made up of separators alone, such as "!!!", has no words to search for.
  if (words.empty()) return nothing_clause(field, type);
  if (words.size() == 1) return "@" + field + ":" + words.front();
  // The brackets bind the field to the whole list of words; without them it would cover just the
  // first, and a "-" in front would negate just that one. The space between words requires them
  // all: "big red" gives @f:(big red).
  std::string out = "@" + field + ":(";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out + ")";
}

}  // namespace

// Spaces are escaped on request, because a bare space separates terms in a query.
std::string escape(std::string_view text, bool escape_spaces) {
  return text::backslash_escape(text, [escape_spaces](unsigned char c) {
    return kSpecialChars.find(static_cast<char>(c)) != std::string_view::npos || (escape_spaces && c == ' ');
  });
}

std::string escape_tag(std::string_view text) {
  return text::backslash_escape(text, [](unsigned char c) { return c < 0x80 && !is_ascii_word_char(c); });
}

std::string number_text(const Value& value) {
  return value.is_int() ? std::to_string(value.as_int()) : python_float_repr(value.as_float());
}

// Gives the text that Python's str would show: a string comes back bare, but inside a list or an
// object it is quoted through python_repr. typed_text stores this form and the tag clauses search
// for it, so a change here has to suit both sides.
std::string python_str(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "None";
    case Value::Kind::Bool:
      return value.as_bool() ? "True" : "False";
    case Value::Kind::Int:
    case Value::Kind::Float:
      return number_text(value);
    case Value::Kind::BigInt:
      return value.big_int_digits();
    case Value::Kind::String:
      return value.as_string();
    case Value::Kind::Array:
      return list_literal(value, [](const Value& item) { return python_repr(item); });
    case Value::Kind::Object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += repr_string(k) + ": " + python_repr(item);
      }
      return out + "}";
    }
  }
  return {};
}

// Stored fields and queries meet through this mapping: typed_fields writes the key "a.b" as
// "metadata_a_b", and the filter key "metadata.a.b" yields the same name.
std::string normalize_field_name(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

std::optional<std::string> field_type(std::string_view key, const FieldConfigs& fields) {
  const std::string prefixed = "metadata." + std::string(key);
  // The first matching entry wins, under the bare name or the one with "metadata." in front:
  // "year" finds either "year" or "metadata.year".
  for (const FieldConfig& config : fields)
    if (config.name == key || config.name == prefixed) return config.type;
  return std::nullopt;
}

std::optional<std::string> filter_field_type(std::string_view key, const FieldConfigs& fields) {
  // The key "id" accepts an exact name alone; otherwise a configured "metadata.id" would lend its
  // type to the document's own id.
  if (key != "id") return field_type(key, fields);
  for (const FieldConfig& config : fields)
    if (config.name == key) return config.type;
  return std::nullopt;
}

// Depth-first search for the first "metadata." key that no configured field covers, returned in
// its original spelling. Other keys are passed over, and so is a bare "metadata." with nothing
// after the dot.
std::optional<std::string> unconfigured_metadata_key(const FilterTree& tree, const FieldConfigs& fields) {
  constexpr std::string_view kMetadata = "metadata.";
  for (const FilterNode& node : tree.children) {
    if (!node.is_clause()) {
      if (auto found = unconfigured_metadata_key(node.tree(), fields)) return found;
      continue;
    }
    const std::string& key = node.clause().key;
    if (key.size() <= kMetadata.size() || key.compare(0, kMetadata.size(), kMetadata) != 0) continue;
    const std::string field = normalize_field_name(key);
    bool known = false;
    // Normalized names are compared, because they are what the query uses: a field configured as
    // "metadata.a_b" also covers the key "metadata.a.b".
    for (const FieldConfig& config : fields)
      if (normalize_field_name(config.name) == field) {
        known = true;
        break;
      }
    if (!known) return key;
  }
  return std::nullopt;
}

bool is_plain_field_key(std::string_view key) {
  if (key.empty()) return false;
  // Tracks whether the current part still lacks a character. A dot met in that state refuses ".a"
  // and "a..b", and the final return refuses "a.".
  bool segment_empty = true;
  for (char c : key) {
    if (c == '.') {
      if (segment_empty) return false;
      segment_empty = true;
    } else if (is_ascii_word_char(static_cast<unsigned char>(c))) {
      segment_empty = false;
    } else {
      return false;
    }
  }
  return !segment_empty;
}

std::string comparison_clause(const std::string& key, const Value& value, FilterOperator op,
                              const FieldConfigs& fields) {
  check_key(key);
  const std::string field = normalize_field_name(key);
  const std::string op_text(symbol(op));
  const std::optional<std::string> type = filter_field_type(key, fields);
  switch (op) {
    case FilterOperator::Eq:
      return equality_clause(key, field, value, type, op_text.c_str());
    case FilterOperator::Ne:
      // Negates the whole equality fragment. For a value without words this turns "matches
      // nothing" into "matches everything".
      return std::string("-").append(equality_clause(key, field, value, type, op_text.c_str()));
    case FilterOperator::Gt:
    case FilterOperator::Lt:
    case FilterOperator::Gte:
    case FilterOperator::Lte: {
      if (value.is_bool())
        fail(ErrorKind::Type, "Operator " + op_text + " cannot be used with boolean values. Use EQ or NE instead.");
      // A field without a configured type passes this check and is treated as numeric; a
      // configured type other than numeric is refused.
      if (type && *type != "numeric")
        fail(ErrorKind::Value, "Operator " + op_text + " can only be used with NUMERIC fields, but field '" + key +
                                   "' is of type " + upper(*type) + ". Use EQ or NE for " + upper(*type) +
                                   " fields instead.");
      if (!value.is_number())
        fail(ErrorKind::Type, "Operator " + op_text + " requires numeric value, got " + python_type_name(value));
      const std::string n = range_number(key, value);
      // An opening parenthesis before a bound makes it exclusive: above 5 is [(5 +inf], while at
      // least 5 is [5 +inf].
      if (op == FilterOperator::Gt) return "@" + field + ":[(" + n + " +inf]";
      if (op == FilterOperator::Lt) return "@" + field + ":[-inf (" + n + "]";
      if (op == FilterOperator::Gte) return "@" + field + ":[" + n + " +inf]";
      return "@" + field + ":[-inf " + n + "]";
    }
    default:
      fail(ErrorKind::Value, "Unexpected operator in comparison: " + op_text);
  }
}

std::string array_clause(const std::string& key, const Value& value, FilterOperator op, const FieldConfigs& fields) {
  check_key(key);
  const std::string field = normalize_field_name(key);
  switch (op) {
    case FilterOperator::In:
    case FilterOperator::Nin:
    case FilterOperator::Any:
    case FilterOperator::All: {
      if (!value.is_array())
        fail(ErrorKind::Type, "Operator " + std::string(operator_name(op)) + " requires list value, got " + python_type_name(value));
      const Value::Array& items = value.as_array();
      // One tag clause per item, joined by spaces, so a document must carry all of them: ["a",
      // "b"] on "tags" gives @tags:{a} @tags:{b}. The braces are used whatever type is configured.
      if (op == FilterOperator::All) {
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) out += ' ';
          out += "@" + field + ":{" + escape_tag(python_str(items[i])) + "}";
        }
        return out;
      }
      const std::optional<std::string> type = filter_field_type(key, fields);
      const std::string prefix = op == FilterOperator::Nin ? "-" : "";
      // Membership in an empty list holds for no document, so In and Any match nothing; the "-" of
      // Nin turns that into everything.
      if (items.empty()) return prefix + nothing_clause(field, type);
      const std::string op_text(symbol(op));
      if (is_tag_type(type)) {
        std::string out = prefix + "@" + field + ":{";
        for (std::size_t i = 0; i < items.size(); ++i) {
          // Inside the braces a bar means "or". escape_tag puts a backslash before a bar that
          // belongs to an item, so "a|b" stays one tag.
          if (i) out += '|';
          const Value& item = items[i];
          out += escape_tag(item.is_bool() ? bool_text(item.as_bool()) : python_str(item));
        }
        return out + "}";
      }
      // Other types get one equality per item: [1, 2] on a numeric "year" gives (@year:[1
      // 1]|@year:[2 2]). The outer brackets let the "-" of Nin cover the whole union, and an item
      // of the wrong type is refused by equality_clause.
      std::string out = prefix + "(";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += '|';
        out += equality_clause(key, field, items[i], type, op_text.c_str());
      }
      return out + ")";
    }
    case FilterOperator::ArrayContains:
      return "@" + field + ":{" + escape_tag(python_str(value)) + "}";
    default:
      fail(ErrorKind::Value, "Unexpected operator in array query: " + std::string(symbol(op)));
  }
}

std::string text_contains_clause(const std::string& key, const Value& value) {
  if (!value.is_string())
    fail(ErrorKind::Type, "TEXT_CONTAINS operator requires string value, got " + python_type_name(value));
  check_key(key);
  // White space separates terms in a query: a value of several pieces is
  // bracketed, so the field scope covers every piece and none of them can
  // match another field.
  std::vector<std::string> pieces;
  std::string current;
  for (unsigned char c : value.as_string()) {
    // Splits on white space alone, unlike text_words: punctuation stays in its piece and is
    // escaped there.
    if (!is_query_blank(c)) {
      current.push_back(static_cast<char>(c));
    } else if (!current.empty()) {
      pieces.push_back(escape(current));
      current.clear();
    }
  }
  if (!current.empty()) pieces.push_back(escape(current));
  // Without this check a blank value would yield a pattern with nothing between its stars.
  if (pieces.empty())
    fail(ErrorKind::Value, "TEXT_CONTAINS operator requires a value with a character other than white space");
  std::string out = "@" + normalize_field_name(key) + ":";
  if (pieces.size() == 1) return out + "*" + pieces.front() + "*";
  // The stars stand at the outer ends, leaving the first piece open on the left and the last open
  // on the right: "big red car" gives (*big red car*).
  out += "(*";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ' ';
    out += pieces[i];
  }
  return out + "*)";
}

std::string clause_text(const FilterClause& clause, const FieldConfigs& fields) {
  // Tested before the null check, so an exists clause without a value gets this explanation and
  // not the complaint about None.
  if (clause.op == FilterOperator::Exists)
    fail(ErrorKind::NotImplemented,
         "Operator 'exists' is not supported by Redis because RediSearch FT.SEARCH query syntax has no "
         "backend-agnostic field-existence predicate for indexed hash fields.");
  // Covers the remaining operators, equality included, so the builders below never receive a null
  // as the whole value, though a list may still contain one.
  if (clause.value.is_null())
    fail(ErrorKind::Value, "Filter value cannot be None for operator " + std::string(symbol(clause.op)));
  if (is_comparison(clause.op)) return comparison_clause(clause.key, clause.value, clause.op, fields);
  if (is_array_operator(clause.op)) return array_clause(clause.key, clause.value, clause.op, fields);
  if (clause.op == FilterOperator::Fuzzy)
    fail(ErrorKind::NotImplemented,
         "Operator 'fuzzy' is not supported by Redis. Consider using TEXT_CONTAINS for substring matching or "
         "implement fuzzy logic at the application layer.");
  return text_contains_clause(clause.key, clause.value);
}

std::string translate_tree(const FilterTree& tree, const FieldConfigs& fields) {
  std::vector<std::string> parts;
  for (const FilterNode& node : tree.children) {
    if (node.is_clause()) {
      parts.push_back(clause_text(node.clause(), fields));
    } else {
      std::string nested = translate_tree(node.tree(), fields);
      // The brackets keep a nested group whole inside its parent: an Or group under And gives a (b
      // | c), where without them the bar would split the parent's terms too.
      if (!nested.empty()) parts.push_back("(" + nested + ")");
    }
  }
  if (parts.empty()) return "*";
  std::string out;
  switch (tree.condition) {
    case FilterCondition::And:
    case FilterCondition::Or: {
      // A space means "and" in the query syntax, a bar means "or".
      const char* separator = tree.condition == FilterCondition::And ? " " : " | ";
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
      }
      return out;
    }
    case FilterCondition::Not:
      // The count is of the fragments that were produced. The single one is bracketed, so the
      // minus applies to the whole of it: @a:{x} becomes -(@a:{x}).
      if (parts.size() != 1)
        fail(ErrorKind::Value, "NOT condition must have exactly one filter, got " + std::to_string(parts.size()));
      return "-(" + parts.front() + ")";
  }
  return out;
}

// An absent result tells the caller that the root has no entries, as distinct from a filter whose
// text is "*".
std::optional<std::string> translate(const FilterTree& tree, const FieldConfigs& fields) {
  if (tree.children.empty()) return std::nullopt;
  return translate_tree(tree, fields);
}

std::string knn_query(std::string_view filter, long long k, std::string_view field, std::string_view param,
                      std::string_view alias) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  // Outer white space is trimmed so that a blank filter, or "*" with spaces around it, is
  // recognized below as no restriction. Once a first character is found, the search for the last
  // one cannot fail.
  const auto first = filter.find_first_not_of(kBlank);
  if (first == std::string_view::npos)
    filter = {};
  else
    filter = filter.substr(first, filter.find_last_not_of(kBlank) - first + 1);
  std::string out;
  if (filter.empty() || filter == "*") {
    out = "*";
  } else {
    // The brackets make the KNN step apply to the whole filter. "@a:{x}" with k 5, field "emb",
    // parameter "vec" and alias "score" gives (@a:{x})=>[KNN 5 @emb $vec AS score].
    out = "(";
    out += filter;
    out += ')';
  }
  out += "=>[KNN ";
  out += std::to_string(k);
  out += " @";
  out += field;
  out += " $";
  // The text holds just the parameter's name; the vector has to be supplied under that name when
  // the query is run.
  out += param;
  out += " AS ";
  out += alias;
  out += ']';
  return out;
}

}  // namespace vorn::core::redis
