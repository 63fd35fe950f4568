// Milvus boolean filter expressions from the native filter tree: field
// paths into the JSON "metadata" field, literals with their escaping, one
// fragment per clause and the bracketed joins of groups.
//
//   std::optional<std::string> e = vorn::core::milvus::translate(tree);  // nullopt: no clause at all
//
// Shapes: metadata["a"]["b"] == "x"   id in ["a", "b"]   content like "%x%"
//         json_contains(metadata["tags"], "x")   ((a) and (b))   not (a)
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/filters/filter_tree.hpp"
#include "core/value/value.hpp"

namespace vorn::core::milvus {

enum class ErrorKind { Value, Type, NotImplemented };

class ExpressionError : public std::runtime_error {
 public:
  ExpressionError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// Backslashes doubled, then double quotes preceded by a backslash.
std::string escape(std::string_view text);
// `escape` for the pattern of a `like`: "%" and "_" of the text are matched
// as themselves (the engine reads "\\%" and "\\_" in the expression text as
// the literal signs, and "\\\\" as a literal backslash).
std::string escape_like(std::string_view text);
// The expression path of a filter key: "id", "content", a plain identifier
// unchanged, or metadata["a"]["b"] for "metadata.a.b". Any other key is
// refused (ValueError): it would change the expression.
std::string field_path(std::string_view key);
// Whether `key` is a plain identifier (ASCII letter or "_", then letters, digits, "_").
bool is_identifier(std::string_view key);
// The words the expression parser reads as keywords or constants, in any
// letter case: a top-level key spelled so would name no field.
inline constexpr std::string_view kReservedWords[] = {"and", "exists", "false", "in", "interval", "is", "iso", "like", "not", "null", "or", "true"};
bool is_reserved_word(std::string_view key);
// A value as the engine's literal: null, true/false, "text", numbers as the
// host writes them (3.0, 1e+16), lists in brackets; NaN and the infinities
// are refused (ValueError).
std::string literal(const Value& value);
// A double as Python's repr writes it.
std::string float_text(double value);
// The upper-case member name of an operator ("GT").
std::string_view member_name(FilterOperator op);

// The clause families on a written path.
// "==" or "!="; a None value gives "is null" / "is not null".
std::string equality(const std::string& path, const Value& value, std::string_view symbol);
std::string comparison(const std::string& path, const Value& value, FilterOperator op);     // > >= < <=
std::string list_operator(const std::string& path, const Value& value, FilterOperator op);  // in / not in
std::string text_contains(const std::string& path, const Value& value);
// The refusal of ANY, ALL, FUZZY and EXISTS.
[[noreturn]] void unsupported(FilterOperator op);

// One clause's fragment (never empty); refusals as ExpressionError.
std::string clause(const FilterClause& clause);
// A group's text: the empty text when no clause survives at any depth.
std::string group(const FilterTree& tree);
// The whole filter: nullopt for a tree without entries, else `group`.
std::optional<std::string> translate(const FilterTree& tree);

// The joins, for the methods that take translated texts.
std::string single(const std::string& expression, FilterCondition condition);
std::string combine(const std::vector<std::string>& expressions, FilterCondition condition);

}  // namespace vorn::core::milvus
