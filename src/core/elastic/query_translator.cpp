/*
 * Turns a filter tree into nested JSON query objects. Small builders each wrap a value in one
 * query shape, and JsonEmitter hands those builders to the shared operator templates, which decide
 * the shape a clause gets. translate walks the tree depth first, sends clauses to clause_query and
 * nested trees to itself, and joins each level through combine. A Null value travels upwards as
 * the sign for no restriction and is dropped by the level above. Nothing is kept between calls.
 */
#include "core/elastic/query_translator.hpp"

#include <utility>

namespace vorn::core::elastic {
namespace {

// Nesting these calls builds the one-key objects of the query language: one("term", one("year",
// 5)) gives {"term": {"year": 5}}.
Value one(std::string key, Value value) {
  Value::Object obj;
  obj.emplace_back(std::move(key), std::move(value));
  return Value(std::move(obj));
}

// The operator table's emitter for the JSON form.
struct JsonEmitter {
  using Val = Value;
  using Query = Value;
  // Held by reference, so the namer must outlive the emitter. Each emitter here is a local of a
  // single call, which keeps that true.
  const FieldNamer& namer;

  ValueKind kind(const Value& v) const {
    switch (v.kind()) {
      case Value::Kind::Null:
        return ValueKind::Null;
      case Value::Kind::Bool:
        return ValueKind::Bool;
      case Value::Kind::Int:
        return ValueKind::Int;
      case Value::Kind::Float:
        return ValueKind::Float;
      case Value::Kind::String:
        return ValueKind::String;
      case Value::Kind::Array:
        return ValueKind::List;
      // Objects and other kinds without a case end here, leaving the operator table to decide what
      // to do with them.
      default:
        return ValueKind::Other;
    }
  }
  std::string kind_name(const Value& v) const { return elastic::kind_name(v); }
  // A value that is not a list counts as empty, so a loop bounded by size never reaches item with
  // it.
  std::size_t size(const Value& list) const { return list.is_array() ? list.as_array().size() : 0; }
  // Does no check of its own: list must be an array and i below size(list). The element is
  // returned as a copy.
  Value item(const Value& list, std::size_t i) const { return list.as_array()[i]; }
  Value empty_text() const { return Value(""); }
  std::string field_name(const std::string& key, const Value& v) const {
    // An empty std::function is false here, and calling it would throw, so the default rule steps
    // in.
    return namer ? namer(key, v) : keyword_field(key, v);
  }
  Value term(const std::string& f, const Value& v) const { return term_query(f, v); }
  Value terms(const std::string& f, const Value& v) const { return terms_query(f, v); }
  Value range(const std::string& f, const char* bound, const Value& v) const { return range_query(f, bound, v); }
  Value match(const std::string& f, const Value& v) const { return match_query(f, v, "and"); }
  Value fuzzy(const std::string& f, const Value& v) const { return fuzzy_query(f, v); }
  Value exists(const std::string& f) const { return exists_query(f); }
  Value ids(const Value& list) const { return ids_query(list); }
  // Wraps a single id in a list of one, because an ids query takes its values as an array.
  Value ids_of(const Value& v) const { return ids_query(Value(Value::Array{v})); }
  Value boolean(BoolParts<Value> parts) const { return bool_query(std::move(parts)); }
};

}  // namespace

std::string kind_name(const Value& value) { return python_type_name(value); }

// For example, ("author", "Ann") gives "author.keyword" and ("year", 2020) gives "year". Under
// default dynamic mapping the engine splits text into terms and keeps the unsplit string in the
// keyword sub-field, which exact matching needs.
std::string keyword_field(const std::string& key, const Value& value) {
  return value.is_string() ? key + ".keyword" : key;
}

Value term_query(const std::string& field, Value value) { return one("term", one(field, std::move(value))); }
Value terms_query(const std::string& field, Value values) { return one("terms", one(field, std::move(values))); }
Value range_query(const std::string& field, const char* bound, Value value) {
  return one("range", one(field, one(bound, std::move(value))));
}
Value match_query(const std::string& field, Value value, const std::string& op) {
  Value::Object body;
  body.emplace_back("query", std::move(value));
  body.emplace_back("operator", Value(op));
  return one("match", one(field, Value(std::move(body))));
}
// Also a match query, but with fuzziness in place of the operator. AUTO lets the engine choose the
// allowed edit distance from the length of each term.
Value fuzzy_query(const std::string& field, Value value) {
  Value::Object body;
  body.emplace_back("query", std::move(value));
  body.emplace_back("fuzziness", Value("AUTO"));
  return one("match", one(field, Value(std::move(body))));
}
Value exists_query(const std::string& field) { return one("exists", one("field", Value(field))); }
Value ids_query(Value values) { return one("ids", one("values", std::move(values))); }

// Takes parts by value, so the clauses can be moved out of its lists without touching a list the
// caller kept. With all lists empty and no minimum the result is {"bool": {}}.
Value bool_query(BoolParts<Value> parts) {
  Value::Object body;
  auto add = [&body](const char* name, std::vector<Value>& list) {
    if (!list.empty())
      body.emplace_back(name, Value(Value::Array(std::make_move_iterator(list.begin()),
                                                 std::make_move_iterator(list.end()))));
  };
  add("must", parts.must);
  add("should", parts.should);
  add("must_not", parts.must_not);
  add("filter", parts.filter);
  // Tested as an optional and not by its number, so a minimum of 0 that was set is still written.
  if (parts.minimum_should_match)
    body.emplace_back("minimum_should_match", Value(static_cast<std::int64_t>(*parts.minimum_should_match)));
  return one("bool", Value(std::move(body)));
}

Value comparison_query(const std::string& key, const Value& value, FilterOperator op, const FieldNamer& name) {
  JsonEmitter e{name};
  // The emitter as first argument selects the shared template, so this is not a call to itself.
  // Note that key and value come before the operator in both forms.
  return elastic::comparison_query(e, key, value, op);
}

Value array_query(const std::string& key, const Value& value, FilterOperator op, const FieldNamer& name) {
  JsonEmitter e{name};
  return elastic::array_query(e, key, value, op);
}

Value text_contains_query(const std::string& key, const Value& value) {
  // An empty namer makes field_name fall back to keyword_field. It is a named local because the
  // emitter only refers to it.
  FieldNamer none;
  JsonEmitter e{none};
  return elastic::text_contains_query(e, key, value);
}

Value fuzzy_clause_query(const std::string& key, const Value& value) {
  FieldNamer none;
  JsonEmitter e{none};
  return elastic::fuzzy_clause_query(e, key, value);
}

Value id_query(const Value& value, FilterOperator op) {
  FieldNamer none;
  JsonEmitter e{none};
  return elastic::id_query(e, value, op);
}

Value clause_query(const FilterClause& clause, const Settings& settings) {
  // Uses the namer inside settings without copying it, so settings must stay alive until the query
  // is built.
  JsonEmitter e{settings.field_name};
  return elastic::clause_query(e, clause.key, clause.op, clause.value, settings.query_field);
}

Value combine(FilterCondition condition, std::vector<Value> children) {
  // Children without a restriction have to go before the join, or a Null would land in a clause
  // list. With Null and one term query as children, only the term query is passed on.
  std::erase_if(children, [](const Value& v) { return v.is_null(); });
  FieldNamer none;
  JsonEmitter e{none};
  auto q = elastic::combine(e, condition, std::move(children));
  return q ? std::move(*q) : Value();
}

// An empty subtree comes back as Null and is removed by the combine of its parent, so it does not
// alter the parent's query. The recursion goes as deep as the tree is nested.
Value translate(const FilterTree& tree, const Settings& settings) {
  std::vector<Value> children;
  children.reserve(tree.children.size());
  for (const FilterNode& child : tree.children)
    children.push_back(child.is_clause() ? clause_query(child.clause(), settings) : translate(child.tree(), settings));
  return combine(tree.condition, std::move(children));
}

}  // namespace vorn::core::elastic
