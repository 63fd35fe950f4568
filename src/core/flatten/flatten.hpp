// Dictionary flattening: a nested mapping becomes a one-level mapping whose
// keys are the joined key paths ({a: {b: 1}} -> {"a.b": 1}). Only mappings
// are descended into; every other value (lists holding mappings included) is
// a leaf and stays whole. An empty nested mapping contributes nothing.
//
// The walk is written once over a `Tree` adapter so that native values and
// Python objects (which must pass through untouched) share it:
//   Key, Node, Map                 key, value and mapping handles
//   bool has_prefix(const Key&)    whether a parent key adds a prefix
//   Key join(const Key& parent, const Key& key)   parent + separator + key
//   const Map* as_map(const Node&) the nested mapping, or nullptr for a leaf
//   void for_each(const Map&, F)   calls F(Key, Node) in the mapping's order
//   void emit(Key, Node)           a key that repeats keeps its first
//                                  position and takes its last value
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/value/value.hpp"

namespace vorn::core {

template <class Tree>
void flatten_into(Tree& tree, const typename Tree::Map& map, const typename Tree::Key& parent_key) {
  tree.for_each(map, [&](typename Tree::Key key, const typename Tree::Node& value) {
    typename Tree::Key new_key = tree.has_prefix(parent_key) ? tree.join(parent_key, key) : std::move(key);
    if (const typename Tree::Map* nested = tree.as_map(value))
      flatten_into(tree, *nested, new_key);
    else
      tree.emit(std::move(new_key), value);
  });
}

// Native values: keys are texts, an empty parent key adds no prefix.
Value::Object flatten(const Value::Object& nested, std::string_view parent_key = {}, std::string_view sep = ".");

}  // namespace vorn::core
