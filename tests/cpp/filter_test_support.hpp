// Shared pieces of the filter-translation tests: the filter names, a list
// value, the row of a clause table (translation or error) and the small tree
// builders.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/filters/filter_tree.hpp"

using vorn::core::FilterClause;
using vorn::core::FilterCondition;
using vorn::core::FilterNode;
using vorn::core::FilterOperator;
using vorn::core::FilterTree;
using vorn::core::Value;

namespace filter_test {

using Op = FilterOperator;

inline Value list(std::vector<Value> items) { return Value(Value::Array(std::move(items))); }

inline FilterTree tree(FilterCondition condition, std::vector<FilterNode> children) {
  return FilterTree{condition, std::move(children)};
}

inline FilterClause eq(std::string key, Value value) { return {std::move(key), std::move(value), Op::Eq}; }

// One clause and what the translation gives: `expected`, or, when it is
// empty, the error of kind `error_kind` with the text `error`.
template <typename Kind>
struct ClauseCase {
  const char* name;
  std::string key;
  Value value;
  Op op;
  std::string expected;
  Kind error_kind = Kind::Value;
  std::string error{};
};

}  // namespace filter_test
