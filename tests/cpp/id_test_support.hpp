// Ids whose hashes, as the in-memory id maps keep them, are equal: only
// their texts tell them apart.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/in_memory/id_map.hpp"

// `pairs` pairs of distinct ids, each pair sharing one hash (ids 2k and
// 2k+1), `prefix` and a number each. Found by trying ids in turn (about
// 10^5 of them for the first pair).
inline std::vector<std::string> ids_sharing_hashes(std::size_t pairs, const std::string& prefix) {
  std::vector<std::string> out;
  std::unordered_map<std::uint32_t, std::string> seen;
  for (std::uint64_t i = 0; out.size() < 2 * pairs; ++i) {
    std::string id = prefix + std::to_string(i);
    auto [it, added] = seen.try_emplace(vorn::core::in_memory::IdMap::hash_of(id), id);
    if (added) continue;
    out.push_back(it->second);
    out.push_back(std::move(id));
    seen.erase(it);  // (a third id of that hash would not make a pair with either)
  }
  return out;
}
