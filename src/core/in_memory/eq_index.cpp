/*
 * Answers equality clauses by lookup: each configured field has a map from scalar value to the
 * list of rows holding it. A row with at least one indexable value takes a numbered slot, and a
 * per-field table records, by slot, the row's value, its bucket and its place in that bucket.
 * Adding writes both sides and removal follows the table back to the bucket, so neither searches a
 * list. The table keeps raw bucket pointers, so a bucket must stay at its address while it has
 * members.
 */
#include "core/in_memory/eq_index.hpp"

#include <algorithm>
#include <cmath>

namespace vorn::core::in_memory {

void IdSlots::reserve(std::size_t more) {
  by_id.reserve(by_id.size() + more);
  ids.reserve(by_id.size() + more);
  for (auto& r : recorded) r.reserve(by_id.size() + more);
}

std::uint32_t IdSlots::take(Datum id) {
  std::uint32_t slot;
  if (free.empty()) {
    // The id list and every field's column grow together, so one slot number indexes them all.
    slot = static_cast<std::uint32_t>(ids.size());
    ids.emplace_back();
    for (auto& r : recorded) r.emplace_back();
  } else {
    slot = free.back();
    free.pop_back();
  }
  ids[slot] = std::move(id);
  // The id must be stored first, since its text is read back from the slot.
  by_id.try_emplace(ids[slot].text(), slot, same_id());
  return slot;
}

void IdSlots::drop(std::uint32_t slot) {
  // Must come before the id is cleared, because the erase needs its text.
  by_id.erase_value(ids[slot].text(), slot);
  ids[slot] = Datum();
  free.push_back(slot);
}

std::size_t IdList::count(std::string_view id) const {
  const std::uint32_t slot = slots_->find(id);
  // Zero or one, by comparing the recorded bucket with this list instead of scanning members.
  return slot != IdSlots::kNone && slots_->recorded[field_][slot].bucket == this;
}

EqIndex::EqIndex(std::vector<std::string> fields)
    : field_names_(std::move(fields)), slots_(std::make_unique<IdSlots>()) {
  // A field's position after sorting is its number in paths_ and recorded, and lookup() relies on
  // the order for its binary search.
  std::sort(field_names_.begin(), field_names_.end());
  field_names_.erase(std::unique(field_names_.begin(), field_names_.end()), field_names_.end());
  paths_.reserve(field_names_.size());
  for (const std::string& f : field_names_) paths_.emplace_back(f);
  slots_->recorded.resize(field_names_.size());
}

// True when indexing the row would change nothing, which includes an unknown id whose row has no
// indexable value.
bool EqIndex::records(const std::string& id, const Row& row) const {
  const std::uint32_t slot = slots_->find(id);
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const Datum* value = paths_[i].resolve(row);
    const bool indexable = value && value->is_scalar_key();
    const IdSlots::Entry* entry = slot == IdSlots::kNone ? nullptr : &slots_->recorded[i][slot];
    if (!entry || !entry->bucket) {
      if (indexable) return false;
      continue;
    }
    if (!indexable) return false;
    const Datum& old = entry->value;
    // Int 1 and Float 1.0 are equal yet differ in kind, so that update counts as a change and
    // reverse() shows the new kind.
    if (old.kind() != value->kind() || !equals(old, *value)) return false;
    if (old.kind() == Datum::Kind::Float && std::signbit(old.as_float()) != std::signbit(value->as_float()))
      return false;  // 0.0 and -0.0: equal, but shown apart
  }
  return true;
}

void EqIndex::add(Buckets& buckets, std::uint32_t field, std::uint32_t slot, const Datum& value) {
  auto bucket = buckets.try_emplace(value, slots_.get(), field).first;
  IdList& ids = bucket->second;
  // The place is the list's size before the push below. A text shares the bucket key's characters;
  // other values are kept as given, because 1.0 may join a bucket whose key is 1.
  slots_->recorded[field][slot] = {value.is_text() ? Datum::text_alias(bucket->first) : value, &ids,
                                   static_cast<std::uint32_t>(ids.members_.size())};
  ids.members_.push_back(slot);
}

void EqIndex::index(const std::string& id, const Row& row) {
  if (records(id, row)) return;  // an update that leaves the indexed values as they were
  remove(id);
  std::optional<std::uint32_t> slot;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const Datum* value = paths_[i].resolve(row);
    if (!value || !value->is_scalar_key()) continue;
    // Taken at the first indexable value, so a row without one uses no slot.
    if (!slot) slot = slots_->take(row.id.is_text() && row.id.text() == id ? row.id : Datum::text(id));
    add(forward_[field_names_[i]], static_cast<std::uint32_t>(i), *slot, *value);
  }
}

void EqIndex::reserve_new(std::size_t rows) {
  slots_->reserve(rows);
}

void EqIndex::index_new(std::span<const Row* const> rows) {
  std::vector<Buckets*> fields(paths_.size(), nullptr);  // each field's buckets, once asked for
  std::vector<const Datum*> values(paths_.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // What the rows further on are read by comes into the cache meanwhile.
    if (r + 16 < rows.size()) {
      // Sixteen rows ahead only the blocks are fetched; eight rows ahead their contents are read
      // to fetch what they point to.
      rows[r + 16]->id.prefetch_text();
      rows[r + 16]->metadata.prefetch_members();
    }
    if (r + 8 < rows.size()) {
      slots_->by_id.prefetch(rows[r + 8]->id.text());
      rows[r + 8]->metadata.prefetch_items();
    }
    const Row* row = rows[r];
    const std::string& id = row->id.text();
    // Also catches an id repeated within the batch, so its later row wins.
    if (slots_->holds(id)) {  // recorded already: index() replaces what it records
      index(id, *row);
      std::fill(fields.begin(), fields.end(), nullptr);  // (it may drop a field's buckets)
      continue;
    }
    bool any = false;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      values[i] = paths_[i].resolve(*row);
      if (values[i] && !values[i]->is_scalar_key()) values[i] = nullptr;
      any = any || values[i];
    }
    if (!any) continue;
    const std::uint32_t slot = slots_->take(row->id);
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (!values[i]) continue;
      if (!fields[i]) fields[i] = &forward_[field_names_[i]];
      add(*fields[i], static_cast<std::uint32_t>(i), slot, *values[i]);
    }
  }
}

void EqIndex::remove(const std::string& id) {
  IdSlots& s = *slots_;
  const std::uint32_t slot = s.find(id);
  if (slot == IdSlots::kNone) return;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    IdSlots::Entry& entry = s.recorded[i][slot];
    if (!entry.bucket) continue;
    std::vector<std::uint32_t>& members = entry.bucket->members_;
    // Filling the gap with the last member avoids shifting. With members {4, 7, 9}, removing slot
    // 4 at place 0 gives {9, 7}, and slot 9's recorded place becomes 0. If the slot is itself
    // last, it overwrites itself and is popped.
    const std::uint32_t last = members.back();  // takes the place left
    members[entry.at] = last;
    s.recorded[i][last].at = entry.at;
    members.pop_back();
    if (members.empty()) {
      auto values = forward_.find(field_names_[i]);
      // Needs the entry's value, so the entry is reset only afterwards.
      values->second.erase(entry.value);
      if (values->second.empty()) forward_.erase(values);
    }
    entry = {};
  }
  s.drop(slot);
}

// A row counts once for each field in which it has a recorded value.
std::size_t EqIndex::entries() const {
  std::size_t n = 0;
  for (const auto& [field, buckets] : forward_)
    for (const auto& [value, ids] : buckets) n += ids.size();
  return n;
}

void EqIndex::clear() {
  forward_.clear();
  // Buckets point into the old slots, so they go first. Lists obtained from lookup() earlier are
  // no longer valid.
  slots_ = std::make_unique<IdSlots>();
  slots_->recorded.resize(field_names_.size());
}

std::unordered_map<std::string, EqIndex::Entries> EqIndex::reverse() const {
  std::unordered_map<std::string, Entries> out;
  for (std::uint32_t slot = 0; slot < slots_->ids.size(); ++slot) {
    // A null id marks a slot that was freed and not yet reused.
    if (slots_->ids[slot].is_null()) continue;
    Entries& entries = out[slots_->ids[slot].text()];
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      const IdSlots::Entry& entry = slots_->recorded[i][slot];
      if (entry.bucket)
        entries.emplace_back(field_names_[i], entry.value.is_text() ? Datum::text(entry.value.text()) : entry.value);
    }
  }
  return out;
}

// An empty result means the index cannot answer, for an unlisted field or a value such as null,
// NaN or a list. True with a null pointer is an answer: no recorded row holds the value.
EqIndex::Lookup EqIndex::lookup(const std::string& field, const Datum& value) const {
  if (!std::binary_search(field_names_.begin(), field_names_.end(), field)) return {};
  if (value.is_null() || !value.is_scalar_key()) return {};
  auto values = forward_.find(field);
  if (values == forward_.end()) return {true, nullptr};
  auto bucket = values->second.find(value);
  if (bucket == values->second.end()) return {true, nullptr};
  return {true, &bucket->second};
}

// Picks clauses every matching row must satisfy, so their buckets can narrow a search. An Or
// qualifies only with a single child, since with two a row could match through the other. Nested
// groups are passed over, and the pointers last only as long as the tree.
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

}  // namespace vorn::core::in_memory
