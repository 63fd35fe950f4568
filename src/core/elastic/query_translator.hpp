// Filter translation for the Elasticsearch-like engines in its JSON form: the
// native filter tree becomes one query of the engines' query language, as a
// JSON value. The operator table itself is query_rules.hpp, which the
// binding runs over the caller's Python values.
//
//   Value q = vorn::core::elastic::translate(tree, {});   // Null: nothing to filter on
//
// Query shapes (F is the field name of the keyword rule, K the bare key):
//   term {F: v}  terms {F: [..]}  range {K: {"gt": v}}  exists {"field": K}
//   match {K: {"query": v, "operator": "and"}}  match {K: {"query": v, "fuzziness": "AUTO"}}
//   bool {"must"|"should"|"must_not"|"filter": [..], "minimum_should_match": n}
//   ids {"values": [..]}   (the chunk's own "id", kept by the engines in _id)
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/elastic/query_rules.hpp"
#include "core/filters/filter_tree.hpp"
#include "core/value/value.hpp"

namespace vorn::core::elastic {

// The short type name of a value as messages print it ("str", "int", "list").
std::string kind_name(const Value& value);

// The keyword sub-field rule: a text value addresses key + ".keyword", any
// other value the key itself.
std::string keyword_field(const std::string& key, const Value& value);

// Chooses the field a term or terms query addresses; replaceable (a Python
// subclass may override the rule).
using FieldNamer = std::function<std::string(const std::string& key, const Value& value)>;

struct Settings {
  std::string query_field = "text";  // the document field holding the chunk's content
  FieldNamer field_name;             // empty: keyword_field
};

// --- the query shapes --------------------------------------------------------------
Value term_query(const std::string& field, Value value);
Value terms_query(const std::string& field, Value values);
// `bound` is "gt", "gte", "lt" or "lte".
Value range_query(const std::string& field, const char* bound, Value value);
Value match_query(const std::string& field, Value value, const std::string& op = "and");
Value fuzzy_query(const std::string& field, Value value);
Value exists_query(const std::string& field);
Value ids_query(Value values);
// Holds the clause lists that are not empty, and minimum_should_match when set.
Value bool_query(BoolParts<Value> parts);

// --- the operator families (each checks its values, as the messages say) ------------
Value comparison_query(const std::string& key, const Value& value, FilterOperator op, const FieldNamer& name);
Value array_query(const std::string& key, const Value& value, FilterOperator op, const FieldNamer& name);
Value text_contains_query(const std::string& key, const Value& value);
Value fuzzy_clause_query(const std::string& key, const Value& value);
// A clause on the chunk id: an ids query (negated for NE and NIN).
Value id_query(const Value& value, FilterOperator op);

// One clause: the operator table, with "id" and "content" mapped first.
Value clause_query(const FilterClause& clause, const Settings& settings);

// One level: the translated children (Null ones dropped) joined by the
// condition. Null when nothing remains.
Value combine(FilterCondition condition, std::vector<Value> children);

// The whole tree, or Null when there is nothing to filter on.
Value translate(const FilterTree& tree, const Settings& settings);

}  // namespace vorn::core::elastic
