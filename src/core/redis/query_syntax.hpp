// The search module's query text for the Redis back end: escaping, the text
// forms of values, the clause forms by operator and configured field type,
// and the walk over a filter tree. Plain C++: the binding converts the
// caller's records once (core/filters/filter_tree.hpp) and calls in here.
//
//   FieldConfigs fields{{"metadata.score", "numeric"}, {"metadata.flag", "tag"}};
//   std::optional<std::string> q = vorn::core::redis::translate(tree, fields);  // nullopt: no filter
//
// Clause forms (f is the key with "." -> "_"; n a number's text; e escaped):
//   numeric field  EQ @f:[n n]   IN (@f:[a a]|@f:[b b])   GT @f:[(n +inf]  LT @f:[-inf (n]
//   tag field      EQ @f:{e}     IN @f:{a|b}               booleans as {1} / {0}
//   text field     EQ @f:(w1 w2) (every word of the value)  IN (@f:(..)|@f:(..))
//   NE and NIN put "-" before the EQ and IN forms; ALL and ARRAY_CONTAINS use
//   the tag form; TEXT_CONTAINS is @f:*e*, or @f:(*e1 e2*) for a value of
//   several white-space separated pieces (the field scope covers them all).
//   NaN and the infinities are refused where a number becomes a range.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/filters/filter_tree.hpp"
#include "core/filters/translation_error.hpp"
#include "core/value/value.hpp"

namespace vorn::core::redis {

// A refused filter: the binding raises TypeError, ValueError or
// NotImplementedError with the message.
using ErrorKind = TranslationErrorKind;
using vorn::core::TranslationError;

// The 26 characters the query syntax reserves, in their documented order.
inline constexpr std::string_view kSpecialChars = "@.,;<>{}[]\":\\-+=~*/%|()&!$";

// A backslash before every reserved character; with `escape_spaces`, also
// before every plain space.
std::string escape(std::string_view text, bool escape_spaces = false);
// Inside braces of a tag query: a backslash before every ASCII character that
// is not a letter, digit or underscore (spaces included), which the tag
// parser otherwise reads as syntax or drops.
std::string escape_tag(std::string_view text);

// The decimal text of an integer or float (python_float_repr for floats).
std::string number_text(const Value& value);
// Python's str() of a value: text unchanged, "True"/"False", "None", numbers
// as number_text, lists and mappings in Python's repr form.
std::string python_str(const Value& value);

struct FieldConfig {
  std::string name;  // dot path ("metadata.score"); empty when absent
  std::string type;  // lower-cased type text ("numeric", "tag", "text", ...)
};
using FieldConfigs = std::vector<FieldConfig>;

// "." -> "_".
std::string normalize_field_name(std::string_view key);
// The type of the first configuration named `key` or "metadata." + `key`.
std::optional<std::string> field_type(std::string_view key, const FieldConfigs& fields);
// The type a filter clause on `key` is written for: as field_type, but the
// key "id" names the chunk id's own field only, never a metadata key "id".
std::optional<std::string> filter_field_type(std::string_view key, const FieldConfigs& fields);
// The first metadata key of the tree ("metadata." + name) that has no
// configuration (compared with "." read as "_", as the index names fields).
std::optional<std::string> unconfigured_metadata_key(const FilterTree& tree, const FieldConfigs& fields);
// True for a plain dotted name: letters, digits and underscores, in segments
// separated by single dots.
bool is_plain_field_key(std::string_view key);

// The clause builders (each refuses what its message says).
std::string comparison_clause(const std::string& key, const Value& value, FilterOperator op,
                              const FieldConfigs& fields);
std::string array_clause(const std::string& key, const Value& value, FilterOperator op,
                         const FieldConfigs& fields);
std::string text_contains_clause(const std::string& key, const Value& value);
// Dispatch of one clause: EXISTS and FUZZY refused, a null value refused,
// then the builders above.
std::string clause_text(const FilterClause& clause, const FieldConfigs& fields);

// The query text of a tree; nullopt when the tree has no items.
std::optional<std::string> translate(const FilterTree& tree, const FieldConfigs& fields);
// The walk itself (never nullopt: "*" when every item was empty).
std::string translate_tree(const FilterTree& tree, const FieldConfigs& fields);

// The text of a nearest-neighbour search pre-filtered by `filter`:
//   "(<filter>)=>[KNN <k> @<field> $<param> AS <alias>]"
// and "*=>[KNN ...]" when the filter is empty, blank or "*" (the server
// refuses an ungrouped filter of several clauses before the arrow, and "*"
// only stands alone). The filter is trimmed of surrounding ASCII whitespace.
std::string knn_query(std::string_view filter, long long k, std::string_view field, std::string_view param,
                      std::string_view alias);

}  // namespace vorn::core::redis
