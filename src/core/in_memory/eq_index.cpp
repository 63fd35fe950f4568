#include "core/in_memory/eq_index.hpp"

#include <algorithm>
#include <cmath>

namespace vorn::core::in_memory {

EqIndex::EqIndex(std::vector<std::string> fields) : field_names_(std::move(fields)) {
  std::sort(field_names_.begin(), field_names_.end());
  field_names_.erase(std::unique(field_names_.begin(), field_names_.end()), field_names_.end());
  paths_.reserve(field_names_.size());
  for (const std::string& f : field_names_) paths_.emplace_back(f);
}

bool EqIndex::records(const std::string& id, const Row& row) const {
  auto it = reverse_.find(id);
  const Entries* recorded = it == reverse_.end() ? nullptr : &it->second;
  std::size_t matched = 0;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const Datum* value = paths_[i].resolve(row);
    if (!value || !value->is_scalar_key()) continue;
    if (!recorded || matched >= recorded->size()) return false;
    const auto& [field, old] = (*recorded)[matched++];
    if (field != field_names_[i] || old.kind() != value->kind() || !equals(old, *value)) return false;
    if (old.kind() == Datum::Kind::Float && std::signbit(old.as_float()) != std::signbit(value->as_float()))
      return false;  // 0.0 and -0.0: equal, but shown apart
  }
  return matched == (recorded ? recorded->size() : 0);
}

void EqIndex::index(const std::string& id, const Row& row) {
  if (records(id, row)) return;  // an update that leaves the indexed values as they were
  remove(id);
  Entries entries;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const Datum* value = paths_[i].resolve(row);
    if (!value || !value->is_scalar_key()) continue;
    forward_[field_names_[i]][*value].insert(id);
    entries.emplace_back(field_names_[i], *value);
  }
  if (!entries.empty()) reverse_[id] = std::move(entries);
}

void EqIndex::remove(const std::string& id) {
  auto it = reverse_.find(id);
  if (it == reverse_.end()) return;
  Entries entries = std::move(it->second);
  reverse_.erase(it);
  for (const auto& [field, value] : entries) {
    auto values = forward_.find(field);
    if (values == forward_.end()) continue;
    auto bucket = values->second.find(value);
    if (bucket == values->second.end()) continue;
    bucket->second.erase(id);
    if (bucket->second.empty()) values->second.erase(bucket);
    if (values->second.empty()) forward_.erase(values);
  }
}

void EqIndex::clear() {
  forward_.clear();
  reverse_.clear();
}

EqIndex::Lookup EqIndex::lookup(const std::string& field, const Datum& value) const {
  if (!std::binary_search(field_names_.begin(), field_names_.end(), field)) return {};
  if (value.is_null() || !value.is_scalar_key()) return {};
  auto values = forward_.find(field);
  if (values == forward_.end()) return {true, nullptr};
  auto bucket = values->second.find(value);
  if (bucket == values->second.end()) return {true, nullptr};
  return {true, &bucket->second};
}

std::vector<const FilterClause*> EqIndex::eq_clauses(const FilterTree& tree) {
  std::vector<const FilterClause*> out;
  if (tree.condition == FilterCondition::And) {
    for (const FilterNode& child : tree.children)
      if (child.is_clause() && child.clause().op == FilterOperator::Eq) out.push_back(&child.clause());
  } else if (tree.condition == FilterCondition::Or && tree.children.size() == 1 && tree.children[0].is_clause() &&
             tree.children[0].clause().op == FilterOperator::Eq) {
    out.push_back(&tree.children[0].clause());
  }
  return out;
}

std::optional<IdSet> EqIndex::intersect(const std::vector<const FilterClause*>& clauses) const {
  std::optional<IdSet> result;
  for (const FilterClause* clause : clauses) {
    const Lookup found = lookup(clause->key, Datum::from_value(clause->value));
    if (!found.answered) continue;
    if (!result) {
      result = found.ids ? *found.ids : IdSet{};
      continue;
    }
    if (!found.ids) {
      result->clear();
      continue;
    }
    for (auto it = result->begin(); it != result->end();) {
      if (found.ids->count(*it))
        ++it;
      else
        it = result->erase(it);
    }
  }
  return result;
}

}  // namespace vorn::core::in_memory
