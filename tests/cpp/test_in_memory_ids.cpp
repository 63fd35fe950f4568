// The chunk table's id lookup through every kind of write: each stored id
// is found at its row, and no id that left is found, however often a row
// was replaced, moved by a compaction or a whole replacement, or dropped.
// Ids are long enough to live outside any in-place text buffer, so that a
// lookup left pointing at a dropped row's id shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/in_memory/chunk_table.hpp"
#include "core/in_memory/id_map.hpp"
#include "id_test_support.hpp"

using namespace vorn::core::in_memory;

namespace {

std::string id_of(int i) { return "chunk-with-a-long-identifier-" + std::to_string(i); }

Row row_of(const std::string& id, int version) {
  Row r;
  r.id = Datum::text(id);
  r.content = Datum::text("v" + std::to_string(version));
  r.metadata = Datum::map({Datum::text("version")}, {Datum::integer(version)});
  return r;
}

// Every id of `expected` is found with its version, in position order;
// `gone` ids are not found.
void expect_table(const ChunkTable& table, const std::map<std::string, int>& expected,
                  const std::vector<std::string>& gone) {
  EXPECT_EQ(table.size(), expected.size());
  for (const auto& [id, version] : expected) {
    SCOPED_TRACE(id);
    const ChunkTable::Entry* e = table.find(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->row.id.text(), id);
    EXPECT_EQ(e->row.metadata.find("version")->as_int(), version);
    const auto position = table.position_of(id);
    ASSERT_TRUE(position.has_value());
    EXPECT_EQ(&table.at(*position), e);
  }
  for (const std::string& id : gone) {
    SCOPED_TRACE(id);
    EXPECT_EQ(table.find(id), nullptr);
    EXPECT_FALSE(table.position_of(id).has_value());
  }
  IdSet all;
  for (const auto& [id, version] : expected) all.insert(id);
  EXPECT_EQ(table.positions_of(all), table.positions());
}

// Erases every id of the first `n` but each `kept`-th, noting them as gone.
void erase_all_but(ChunkTable& table, int n, int kept, std::map<std::string, int>& expected,
                   std::vector<std::string>& gone) {
  for (int i = 0; i < n; ++i) {
    if (i % kept == 0) continue;
    table.erase(id_of(i));
    expected.erase(id_of(i));
    gone.push_back(id_of(i));
  }
}

}  // namespace

TEST(InMemoryIdLookup, FindsEveryStoredIdThroughReplacesErasesAndCompaction) {
  ChunkTable table;
  std::map<std::string, int> expected;
  std::vector<std::string> gone;
  for (int i = 0; i < 3000; ++i) {
    table.put(row_of(id_of(i), 0), nullptr);
    expected[id_of(i)] = 0;
  }
  // Replaced in place again and again: each new row brings its own id text.
  for (int round = 1; round <= 3; ++round)
    for (int i = 0; i < 3000; i += 3) {
      table.put(row_of(id_of(i), round), nullptr);
      expected[id_of(i)] = round;
    }
  const auto position = table.position_of(id_of(1));
  ASSERT_TRUE(position.has_value());
  table.put_at(*position, row_of(id_of(1), 9), nullptr);
  expected[id_of(1)] = 9;
  expect_table(table, expected, gone);
  // Erased past half: the table compacts, and every row moves.
  erase_all_but(table, 3000, 5, expected, gone);
  expect_table(table, expected, gone);
  // Written again after the compaction: new ones last, stored ones in place.
  table.put(row_of(id_of(7), 4), nullptr);
  table.put(row_of(id_of(10), 4), nullptr);
  expected[id_of(7)] = 4;
  expected[id_of(10)] = 4;
  gone.erase(std::find(gone.begin(), gone.end(), id_of(7)));
  expect_table(table, expected, gone);
  EXPECT_EQ(table.at(table.positions().back()).row.id.text(), id_of(7));
}

TEST(InMemoryIdLookup, AWholeReplacementKeepsRowsNamedTwiceOnce) {
  ChunkTable table;
  for (int i = 0; i < 6; ++i) table.put(row_of(id_of(i), 0), nullptr);
  // Kept rows (no row given), one of them named twice, an unknown one, new
  // rows, and an id both kept and given anew.
  std::vector<ChunkTable::Incoming> incoming;
  incoming.push_back({id_of(4), nullptr, std::nullopt});
  incoming.push_back({id_of(1), nullptr, std::nullopt});
  incoming.push_back({id_of(4), nullptr, std::nullopt});  // named again: kept once
  incoming.push_back({id_of(99), nullptr, std::nullopt});  // not stored: skipped
  incoming.push_back({id_of(5), nullptr, row_of(id_of(5), 3)});  // a new row first,
  incoming.push_back({id_of(5), nullptr, std::nullopt});  // then the stored one: the new one stays
  incoming.push_back({id_of(7), nullptr, row_of(id_of(7), 1)});
  incoming.push_back({id_of(1), nullptr, row_of(id_of(1), 2)});  // replaces the kept one in place
  incoming.push_back({id_of(4), nullptr, std::nullopt});  // and again, after new rows
  const std::vector<void*> dropped = table.replace_all(std::move(incoming));
  EXPECT_EQ(dropped.size(), 3u);  // 0, 2, 3
  expect_table(table, {{id_of(4), 0}, {id_of(1), 2}, {id_of(5), 3}, {id_of(7), 1}},
               {id_of(0), id_of(2), id_of(3), id_of(99)});
  std::vector<std::string> order;
  for (std::uint32_t p : table.positions()) order.push_back(table.at(p).row.id.text());
  EXPECT_EQ(order, (std::vector<std::string>{id_of(4), id_of(1), id_of(5), id_of(7)}));
  // Written on after the replacement.
  table.put(row_of(id_of(4), 5), nullptr);
  table.erase(id_of(1));
  expect_table(table, {{id_of(4), 5}, {id_of(5), 3}, {id_of(7), 1}}, {id_of(1)});
  table.clear();
  expect_table(table, {}, {id_of(4), id_of(5), id_of(7)});
}

// A write that stores rows with their positions: new ids go last at the
// position given, a stored id keeps its place and gives back its payload,
// and the lookup holds through a later compaction.
TEST(InMemoryIdLookup, PutPlacedGivesEachRowsPositionAndReplacesInPlace) {
  ChunkTable table;
  std::map<std::string, int> expected;
  std::vector<std::string> gone;
  int payloads[3000];
  for (int i = 0; i < 3000; ++i) {
    const auto [old, position] = table.put_placed(row_of(id_of(i), 0), &payloads[i]);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(position, static_cast<std::uint32_t>(i));
    expected[id_of(i)] = 0;
  }
  for (int i = 0; i < 3000; i += 7) {
    const auto [old, position] = table.put_placed(row_of(id_of(i), 1), nullptr);
    EXPECT_EQ(old, &payloads[i]);
    EXPECT_EQ(position, static_cast<std::uint32_t>(i));
    expected[id_of(i)] = 1;
  }
  expect_table(table, expected, gone);
  erase_all_but(table, 3000, 4, expected, gone);
  const auto [old, position] = table.put_placed(row_of(id_of(5), 2), nullptr);
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(position, table.positions().back());
  expected[id_of(5)] = 2;
  gone.erase(std::find(gone.begin(), gone.end(), id_of(5)));
  expect_table(table, expected, gone);
}

// put_new stores what put() stores for a new id and refuses a stored one
// untouched; take_back_new leaves the table as it was before that put_new.
// Each case runs one list of steps on two tables, through put_new (a
// refused row then put the ordinary way) and through put() alone (a taken
// back row never put), and compares them, with a column read before the
// writes and a later write at the freed position.
TEST(InMemoryIdLookup, PutNewAndTakeBackMatchTheOrdinaryPut) {
  struct Step {
    int id;
    int version;
    bool take_back = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"new ids only", {{1, 0}, {2, 0}, {3, 0}}},
      {"a stored id in between", {{1, 0}, {2, 0}, {1, 1}, {3, 0}, {2, 2}}},
      {"the last new row taken back", {{1, 0}, {2, 0}, {3, 0, true}}},
      {"taken back, then its position used again", {{1, 0}, {2, 0, true}, {3, 0}, {2, 1}}},
      {"taken back, then the same id stored", {{1, 0}, {2, 0, true}, {2, 1}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkTable fast, general;
    const FieldPath path("metadata.version");
    (void)fast.column(path);
    (void)general.column(path);
    std::map<std::string, int> expected;
    std::vector<std::string> gone;
    for (const Step& s : c.steps) {
      const std::string id = id_of(s.id);
      const bool stored = expected.count(id) > 0;
      Row row = row_of(id, s.version);
      const std::optional<std::uint32_t> position = fast.put_new(std::move(row), nullptr);
      EXPECT_EQ(position.has_value(), !stored);
      if (!position) {
        EXPECT_EQ(row.id.text(), id);  // refused: the row is left as it was
        EXPECT_EQ(row.metadata.find("version")->as_int(), s.version);
        fast.put(std::move(row), nullptr);
      } else {
        EXPECT_EQ(*position, fast.positions().back());
      }
      if (s.take_back) {
        ASSERT_TRUE(position.has_value());
        fast.take_back_new(*position);
        if (std::find(gone.begin(), gone.end(), id) == gone.end()) gone.push_back(id);
        continue;
      }
      general.put(row_of(id, s.version), nullptr);
      expected[id] = s.version;
      gone.erase(std::remove(gone.begin(), gone.end(), id), gone.end());
    }
    expect_table(fast, expected, gone);
    expect_table(general, expected, gone);
    ASSERT_EQ(fast.positions(), general.positions());
    for (const std::uint32_t p : fast.positions()) {
      EXPECT_EQ(fast.at(p).row.id.text(), general.at(p).row.id.text());
      const Column::Cell& cell = fast.column(path).cells.at(p);
      ASSERT_NE(cell.value, nullptr);
      EXPECT_EQ(cell.value->as_int(), general.at(p).row.metadata.find("version")->as_int());
    }
    const Column& column = fast.column(path);
    for (std::size_t p = fast.positions().empty() ? 0 : fast.positions().back() + 1; p < column.cells.size(); ++p)
      EXPECT_EQ(column.cells[p].value, nullptr);  // nothing left where a taken back row was
  }
}


// Ids that share a hash are told apart by their rows' ids through every
// kind of write: one of a pair stored never stands for the other, and a
// write that drops one (an erase, a take-back, a compaction, a whole
// replacement) leaves the other found at its own row.
TEST(InMemoryIdLookup, IdsSharingAHashAreToldApartThroughEveryWrite) {
  const std::vector<std::string> ids = ids_sharing_hashes(3, "chunk-sharing-a-hash-with-another-");
  const auto first = [&](int k) { return ids[2 * k]; };
  const auto second = [&](int k) { return ids[2 * k + 1]; };
  ChunkTable table;
  std::map<std::string, int> expected;
  std::vector<std::string> gone;
  for (int k = 0; k < 3; ++k) {
    table.put(row_of(first(k), 0), nullptr);
    expected[first(k)] = 0;
  }
  expect_table(table, expected, {second(0), second(1), second(2)});
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(table.put_new(row_of(second(k), 1), nullptr).has_value());  // new, though its hash is held
    expected[second(k)] = 1;
  }
  EXPECT_FALSE(table.put_new(row_of(first(0), 9), nullptr).has_value());
  table.put(row_of(first(1), 2), nullptr);  // in place
  EXPECT_EQ(table.put_placed(row_of(second(1), 3), nullptr).second, *table.position_of(second(1)));
  expected[first(1)] = 2;
  expected[second(1)] = 3;
  expect_table(table, expected, gone);
  // The second of a pair erased and taken back anew: the first stays.
  table.erase(second(0));
  const std::optional<std::uint32_t> taken = table.put_new(row_of(second(0), 4), nullptr);
  ASSERT_TRUE(taken.has_value());
  table.take_back_new(*taken);
  table.erase(first(2));
  expected.erase(second(0));
  expected.erase(first(2));
  gone = {second(0), first(2)};
  expect_table(table, expected, gone);
  // Erased past half: the table compacts, and the pairs' rows move.
  for (int i = 0; i < 3000; ++i) table.put(row_of(id_of(i), 0), nullptr);
  for (int i = 0; i < 3000; ++i) table.erase(id_of(i));
  expect_table(table, expected, gone);
  // A whole replacement keeping rows by id: each finds its own row.
  std::vector<ChunkTable::Incoming> incoming;
  for (const std::string& id : {second(1), second(0), first(0), second(2), first(2), first(0)})
    incoming.push_back({id, nullptr, std::nullopt});
  incoming.push_back({first(2), nullptr, row_of(first(2), 5)});
  table.replace_all(std::move(incoming));
  expect_table(table, {{second(1), 3}, {first(0), 0}, {second(2), 1}, {first(2), 5}}, {first(1), second(0)});
  std::vector<std::string> order;
  for (std::uint32_t p : table.positions()) order.push_back(table.at(p).row.id.text());
  EXPECT_EQ(order, (std::vector<std::string>{second(1), first(0), second(2), first(2)}));
}

// The id map against a plain map through random inserts and erases, its
// owner knowing each value's id: small maps wrap their runs of cells around
// the end, large ones grow while full runs are being erased from, and an
// erase that moved a later cell wrongly (or not at all) loses an id or finds
// one that left. Among the ids, pairs that share a hash: a lookup that went
// by the hash alone would find the other one of its pair. Values are fresh
// at each insert, or taken again once dropped (as an index's slots are): a
// dropped value's cell left behind would find the id the owner now gives it.
TEST(InMemoryIdMap, AgreesWithAPlainMapThroughInsertsAndErases) {
  struct Case {
    int distinct;
    bool reused_values;
  };
  const std::vector<std::string> sharing = ids_sharing_hashes(3, "shared-hash-");
  for (const Case c : {Case{5, false}, Case{12, false}, Case{3000, false}, Case{12, true}, Case{3000, true}}) {
    SCOPED_TRACE(std::to_string(c.distinct) + (c.reused_values ? ", reused values" : ", fresh values"));
    std::vector<std::string> ids;
    for (int i = 0; i < c.distinct; ++i) ids.push_back(i % 2 ? id_of(i) : std::to_string(i));
    for (std::size_t i = 0; i < sharing.size(); ++i) ids[(i * 7) % ids.size()] = sharing[i];
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const auto n = static_cast<std::uint32_t>(ids.size());
    constexpr std::uint32_t kSteps = 20000;
    std::vector<std::string_view> id_at(kSteps);  // the owner: each value's id
    std::vector<std::uint32_t> free_values;
    const auto same = [&](std::uint32_t value, std::string_view id) { return id_at[value] == id; };
    IdMap map;
    std::map<std::string, std::uint32_t> model;
    std::uint32_t seed = 7;
    auto next = [&](std::uint32_t bound) { return seed = seed * 1103515245u + 12345u, (seed >> 8) % bound; };
    for (std::uint32_t step = 0; step < kSteps; ++step) {
      const std::string& id = ids[next(n)];
      if (next(3) == 0) {
        const auto it = model.find(id);
        if (it == model.end() || next(2) == 0) {
          EXPECT_EQ(map.erase(id, same), it != model.end());
        } else {
          EXPECT_TRUE(map.erase_value(id, it->second));
        }
        if (it != model.end()) {
          id_at[it->second] = {};
          if (c.reused_values) free_values.push_back(it->second);
          model.erase(it);
        }
      } else {
        std::uint32_t value = step;
        if (c.reused_values && !free_values.empty()) value = free_values.back();
        const auto [held, added] = map.try_emplace(id, value, same);
        const auto [it, model_added] = model.try_emplace(id, value);
        EXPECT_EQ(added, model_added);
        EXPECT_EQ(held, it->second);
        if (added) {
          id_at[value] = id;
          if (c.reused_values && !free_values.empty()) free_values.pop_back();
        }
      }
      ASSERT_EQ(map.size(), model.size());
      if (c.distinct > 12 && step % 500 != 0) continue;
      for (const std::string& each : ids) {
        auto it = model.find(each);
        ASSERT_EQ(map.find(each, same), it == model.end() ? std::nullopt : std::optional<std::uint32_t>(it->second))
            << each << " at step " << step;
      }
    }
  }
}
