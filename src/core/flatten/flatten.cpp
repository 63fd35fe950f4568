/*
 * Runs the shared walk over native values, with an adapter that collects the leaves into an
 * ordered object and keeps an index from each key to its place there.
 */
#include "core/flatten/flatten.hpp"

#include <unordered_map>

namespace vorn::core {
namespace {

struct ValueTree {
  using Key = std::string;
  using Node = Value;
  using Map = Value::Object;

  std::string_view sep;
  Value::Object result;
  std::unordered_map<std::string, std::size_t> position;  // key -> index in result

  bool has_prefix(const Key& parent) const { return !parent.empty(); }
  Key join(const Key& parent, const Key& key) const {
    Key joined;
    joined.reserve(parent.size() + sep.size() + key.size());
    joined.append(parent).append(sep).append(key);
    return joined;
  }
  const Map* as_map(const Node& node) const { return node.is_object() ? &node.as_object() : nullptr; }
  template <class F>
  void for_each(const Map& map, F&& f) const {
    for (const auto& [key, value] : map) f(key, value);
  }
  void emit(Key key, const Node& value) {
    // try_emplace copies the key, so it can still be moved into the result. {"a": {"b": 1}, "a.b":
    // 2} emits "a.b" twice: the second time inserted is false, and the 1 at index 0 becomes 2.
    auto [it, inserted] = position.try_emplace(key, result.size());
    if (inserted)
      result.emplace_back(std::move(key), value);
    else
      result[it->second].second = value;
  }
};

}  // namespace

Value::Object flatten(const Value::Object& nested, std::string_view parent_key, std::string_view sep) {
  ValueTree tree;
  tree.sep = sep;
  flatten_into(tree, nested, std::string(parent_key));
  return std::move(tree.result);
}

}  // namespace vorn::core
