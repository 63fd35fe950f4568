#include "core/in_memory/eq_index.hpp"

#include <algorithm>
#include <cmath>

namespace vorn::core::in_memory {

namespace {
// Entries per hash bucket at most: the index's sets are read by id on
// writes and when a lookup narrows a scan, rarely enough that two short
// chains a bucket cost less than the buckets they save (one pointer per
// entry, about, at the default of one).
constexpr float kLoad = 2.0f;
}  // namespace

EqIndex::EqIndex(std::vector<std::string> fields) : field_names_(std::move(fields)) {
  std::sort(field_names_.begin(), field_names_.end());
  field_names_.erase(std::unique(field_names_.begin(), field_names_.end()), field_names_.end());
  paths_.reserve(field_names_.size());
  for (const std::string& f : field_names_) paths_.emplace_back(f);
  recorded_.resize(field_names_.size());
  for (Recorded& r : recorded_) r.max_load_factor(kLoad);
}

bool EqIndex::records(const std::string& id, const Row& row) const {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const Datum* value = paths_[i].resolve(row);
    auto it = recorded_[i].find(id);
    const bool indexable = value && value->is_scalar_key();
    if (it == recorded_[i].end()) {
      if (indexable) return false;
      continue;
    }
    if (!indexable) return false;
    const Datum& old = it->second;
    if (old.kind() != value->kind() || !equals(old, *value)) return false;
    if (old.kind() == Datum::Kind::Float && std::signbit(old.as_float()) != std::signbit(value->as_float()))
      return false;  // 0.0 and -0.0: equal, but shown apart
  }
  return true;
}

void EqIndex::index(const std::string& id, const Row& row) {
  if (records(id, row)) return;  // an update that leaves the indexed values as they were
  remove(id);
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const Datum* value = paths_[i].resolve(row);
    if (!value || !value->is_scalar_key()) continue;
    Buckets& buckets = forward_[field_names_[i]];
    auto [bucket, added] = buckets.try_emplace(*value);
    if (added) bucket->second.max_load_factor(kLoad);
    const std::string& kept = *bucket->second.insert(id).first;
    recorded_[i].insert_or_assign(std::string_view(kept), value->is_text() ? Datum::text_alias(bucket->first) : *value);
  }
}

void EqIndex::reserve_new(std::size_t rows) {
  for (Recorded& r : recorded_) r.reserve(r.size() + rows);
}

void EqIndex::index_new(std::span<const Row* const> rows) {
  std::vector<Buckets*> fields(paths_.size(), nullptr);  // each field's buckets, once asked for
  for (const Row* row : rows) {
    const std::string& id = row->id.text();
    bool fresh = true;
    for (std::size_t i = 0; i < paths_.size() && fresh; ++i) {
      Recorded& recorded = recorded_[i];
      const Datum* value = paths_[i].resolve(*row);
      if (!value || !value->is_scalar_key()) {
        fresh = recorded.find(std::string_view(id)) == recorded.end();
        continue;
      }
      if (!fields[i]) fields[i] = &forward_[field_names_[i]];
      auto [bucket, added] = fields[i]->try_emplace(*value);
      if (added) bucket->second.max_load_factor(kLoad);
      IdSet& ids = bucket->second;
      const auto [kept, inserted] = ids.insert(id);
      if (!inserted) {  // recorded already, under this very value
        fresh = false;
        break;
      }
      const bool new_entry =
          recorded.try_emplace(std::string_view(*kept), value->is_text() ? Datum::text_alias(bucket->first) : *value)
              .second;
      if (!new_entry) {  // recorded already, under another value: that entry is index()'s to replace
        ids.erase(kept);
        fresh = false;
      }
    }
    if (!fresh) {
      // The fields done above are recorded as index() records them, so it
      // takes over from here; it may drop a field's buckets.
      index(id, *row);
      std::fill(fields.begin(), fields.end(), nullptr);
    }
  }
}

void EqIndex::remove(const std::string& id) {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    auto it = recorded_[i].find(std::string_view(id));
    if (it == recorded_[i].end()) continue;
    // Dropped before the id leaves its bucket's set (its key is a view of it).
    const Datum value = it->second;
    recorded_[i].erase(it);
    auto values = forward_.find(field_names_[i]);
    if (values == forward_.end()) continue;
    auto bucket = values->second.find(value);
    if (bucket == values->second.end()) continue;
    bucket->second.erase(id);
    if (bucket->second.empty()) values->second.erase(bucket);
    if (values->second.empty()) forward_.erase(values);
  }
}

std::size_t EqIndex::entries() const {
  std::size_t n = 0;
  for (const Recorded& r : recorded_) n += r.size();
  return n;
}

void EqIndex::clear() {
  for (Recorded& r : recorded_) r.clear();
  forward_.clear();
}

std::unordered_map<std::string, EqIndex::Entries> EqIndex::reverse() const {
  std::unordered_map<std::string, Entries> out;
  for (std::size_t i = 0; i < paths_.size(); ++i)
    for (const auto& [id, value] : recorded_[i]) out[std::string(id)].emplace_back(field_names_[i], value.is_text() ? Datum::text(value.text()) : value);
  return out;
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
