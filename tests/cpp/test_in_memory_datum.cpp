// The in-memory engine's stored values: every kind keeps what it was made
// with through copies, moves and assignments (texts, big integers and
// containers live behind one pointer and are shared or copied), mapping
// keys are found by interned id and by text alike, and a mapping member
// keeps its address while its value changes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/in_memory/datum.hpp"
#include "core/in_memory/row.hpp"

using vorn::core::in_memory::Datum;
using vorn::core::in_memory::equals;
using vorn::core::in_memory::ErrorText;
using vorn::core::in_memory::intern_key;
using vorn::core::in_memory::kNoKey;
using vorn::core::in_memory::order;
using vorn::core::in_memory::sort_compare;
using K = Datum::Kind;

namespace {

Datum T(std::string s) { return Datum::text(std::move(s)); }
Datum I(std::int64_t i) { return Datum::integer(i); }
Datum F(double f) { return Datum::real(f); }
Datum M(std::vector<std::pair<std::string, Datum>> members) {
  std::vector<Datum> keys, values;
  for (auto& [k, v] : members) {
    keys.push_back(T(k));
    values.push_back(std::move(v));
  }
  return Datum::map(std::move(keys), std::move(values));
}
Datum Seq(K kind, std::vector<Datum> items) { return Datum::sequence(kind, std::move(items)); }

// A text longer than any in-place buffer, so that a wrong copy or a double
// free shows.
const std::string kLong(200, 'x');

struct Case {
  const char* name;
  Datum value;
  K kind;
  std::string text;       // text()
  std::string type_name;  // type_name()
};

std::vector<Case> every_kind() {
  std::vector<Case> cases;
  cases.push_back({"null", Datum::null(), K::Null, "", "NoneType"});
  cases.push_back({"bool", Datum::boolean(true), K::Bool, "", "bool"});
  cases.push_back({"int", I(-7), K::Int, "", "int"});
  cases.push_back({"big", Datum::big_integer("-123456789012345678901234567890", -1.2345678901234568e29), K::BigInt,
                   "-123456789012345678901234567890", "int"});
  cases.push_back({"float", F(2.5), K::Float, "", "float"});
  cases.push_back({"short text", T("c3"), K::Text, "c3", "str"});
  cases.push_back({"long text", T(kLong), K::Text, kLong, "str"});
  cases.push_back({"empty text", T(""), K::Text, "", "str"});
  cases.push_back({"bytes", Datum::bytes(std::string("a\0b", 3)), K::Bytes, std::string("a\0b", 3), "bytes"});
  cases.push_back({"list", Seq(K::List, {I(1), T(kLong)}), K::List, "", "list"});
  cases.push_back({"tuple", Seq(K::Tuple, {T("a")}), K::Tuple, "", "tuple"});
  cases.push_back({"set", Seq(K::Set, {I(1), I(2)}), K::Set, "", "set"});
  cases.push_back({"map", M({{"a", I(1)}, {"b", M({{"c", T(kLong)}})}}), K::Map, "", "dict"});
  cases.push_back({"vector", Datum::vector_ref(42), K::Vector, "", "list"});
  cases.push_back({"opaque", Datum::opaque("datetime"), K::Opaque, "datetime", "datetime"});
  return cases;
}

void expect_same(const Datum& got, const Case& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(got.kind(), c.kind);
  EXPECT_EQ(got.text(), c.text);
  EXPECT_EQ(got.type_name(), c.type_name);
  EXPECT_EQ(sort_compare(got, c.value), 0);
  if (c.kind != K::Opaque && c.kind != K::Vector && !(c.kind == K::Float && std::isnan(c.value.as_float()))) {
    EXPECT_TRUE(equals(got, c.value));
  }
  EXPECT_EQ(got.items().size(), c.value.items().size());
  EXPECT_EQ(got.values().size(), c.value.values().size());
  if (c.value.is_number()) {
    EXPECT_EQ(got.number(), c.value.number());
  }
  if (c.value.is_scalar_key()) {
    EXPECT_EQ(got.hash(), c.value.hash());
  }
}

}  // namespace

TEST(InMemoryDatumStorage, EveryKindSurvivesCopiesMovesAndAssignments) {
  static_assert(sizeof(Datum) == 16);
  for (const Case& c : every_kind()) {
    Datum copy(c.value);
    expect_same(copy, c);
    Datum moved(std::move(copy));
    expect_same(moved, c);
    EXPECT_EQ(copy.kind(), K::Null);  // NOLINT: a moved-from value is null
    Datum assigned = T(kLong);
    assigned = moved;
    expect_same(assigned, c);
    Datum move_assigned = M({{"k", T(kLong)}});
    move_assigned = std::move(assigned);
    expect_same(move_assigned, c);
    const Datum& self = move_assigned;
    move_assigned = self;  // self-assignment keeps the value
    expect_same(move_assigned, c);
    // Copies are independent: dropping the original leaves the copy whole.
    auto original = std::make_unique<Datum>(c.value);
    Datum survivor(*original);
    original.reset();
    expect_same(survivor, c);
  }
}

TEST(InMemoryDatumStorage, EqualityOrderingAndHashAcrossKinds) {
  const auto cases = every_kind();
  for (const Case& a : cases) {
    for (const Case& b : cases) {
      SCOPED_TRACE(std::string(a.name) + " / " + b.name);
      const bool same_case = &a == &b;
      const bool numbers = a.value.is_number() && b.value.is_number();
      // Distinct cases differ, but for numbers (compared by value: -7,
      // true, 2.5 and the big one are all different) and the null pair.
      if (!same_case && !numbers) {
        EXPECT_FALSE(equals(a.value, b.value));
      }
      EXPECT_EQ(sort_compare(a.value, b.value), -sort_compare(b.value, a.value));
      const auto ab = order(a.value, b.value), ba = order(b.value, a.value);
      EXPECT_EQ(ab.has_value(), ba.has_value());
      if (ab) {
        EXPECT_EQ(*ab, -*ba);
      }
    }
  }
  EXPECT_TRUE(equals(F(1.0), I(1)));
  EXPECT_EQ(F(1.0).hash(), I(1).hash());
  EXPECT_EQ(T("x").hash(), T(std::string("x")).hash());
  EXPECT_NE(T("x").hash(), Datum::bytes("x").hash());
  EXPECT_FALSE(equals(T("x"), Datum::bytes("x")));
  EXPECT_FALSE(equals(F(NAN), F(NAN)));
  EXPECT_FALSE(F(NAN).is_scalar_key());
  EXPECT_FALSE(order(F(NAN), I(1)).has_value());
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(order(Datum::big_integer("100000000000000000000", 1e20), F(inf)), -1);
}

TEST(InMemoryDatum, FilterValuesPastSixtyFourBitsBecomeBigIntegers) {
  using vorn::core::Value;
  const Datum two64 = Datum::from_value(Value(Value::BigInt{"18446744073709551616"}));
  ASSERT_EQ(two64.kind(), K::BigInt);
  EXPECT_EQ(two64.text(), "18446744073709551616");
  EXPECT_EQ(two64.number(), 18446744073709551616.0);  // the nearest double, as float(int) gives it
  EXPECT_TRUE(equals(two64, F(18446744073709551616.0)));
  EXPECT_EQ(two64.hash(), F(18446744073709551616.0).hash());
  EXPECT_EQ(order(two64, Datum::big_integer("18446744073709551617", 18446744073709551616.0)), -1);
  EXPECT_EQ(order(two64, F(1.8e19)), 1);
  EXPECT_EQ(order(two64, I(std::numeric_limits<std::int64_t>::max())), 1);
  const Datum huge = Datum::from_value(Value(Value::BigInt{"-1" + std::string(400, '0')}));
  EXPECT_EQ(huge.number(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(order(huge, F(-std::numeric_limits<double>::infinity())), 1);
}

TEST(InMemoryDatumStorage, EqualTextsMadeApartStayApartInValue) {
  // Texts made one after another may share their characters; each still
  // reads as what it was made with, and dropping one leaves the others.
  std::vector<Datum> texts;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 100; ++i) texts.push_back(T("v" + std::to_string(i % 7)));
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].text(), "v" + std::to_string(i % 100 % 7));
  texts.erase(texts.begin(), texts.begin() + 150);
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(texts[i].text(), "v" + std::to_string((i + 150) % 100 % 7));
  // Made on other threads, read here after those threads ended.
  std::vector<Datum> made(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < 1000; ++i) made[t] = T("shared-" + std::to_string(i % 3));
    });
  for (auto& th : threads) th.join();
  for (const Datum& d : made) EXPECT_EQ(d.text(), "shared-0");
}

TEST(InMemoryDatumStorage, MappingKeysAreFoundByIdAndByText) {
  const Datum m = M({{"category", T("c1")}, {"year", I(2020)}, {kLong, I(1)}, {"", T("empty key")}});
  ASSERT_EQ(m.items().size(), 4u);
  EXPECT_EQ(m.items()[0].text(), "category");
  EXPECT_EQ(m.values()[1].as_int(), 2020);
  for (const std::string key : {"category", "year", "", "missing"}) {
    SCOPED_TRACE(key);
    const Datum* by_text = m.find(key);
    const Datum* by_id = m.find(key, intern_key(key));
    const Datum* unknown_id = m.find(key, kNoKey);
    EXPECT_EQ(by_text, by_id);
    EXPECT_EQ(by_text, unknown_id);
    EXPECT_EQ(by_text == nullptr, key == "missing");
  }
  // A key too long to intern is compared as text.
  EXPECT_EQ(intern_key(kLong), kNoKey);
  ASSERT_NE(m.find(kLong), nullptr);
  EXPECT_EQ(m.find(kLong)->as_int(), 1);
  // Keys that are not texts are never found by a text.
  const Datum by_number = Datum::map({I(1)}, {T("one")});
  EXPECT_EQ(by_number.find("1"), nullptr);
  EXPECT_EQ(by_number.items()[0].as_int(), 1);
  EXPECT_TRUE(equals(m, M({{"year", I(2020)}, {"category", T("c1")}, {"", T("empty key")}, {kLong, F(1.0)}})));
  EXPECT_FALSE(equals(m, M({{"year", I(2020)}, {"category", T("c2")}, {"", T("empty key")}, {kLong, I(1)}})));
}

TEST(InMemoryDatumStorage, SetMemberKeepsPointersAndLeavesOtherMappingsAlone) {
  // Mappings made alike share their key list; a member added to one of
  // them changes that one alone.
  std::vector<Datum> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(M({{"category", T("c" + std::to_string(i))}, {"year", I(2000 + i)}}));
  Datum& target = rows[2];
  const Datum* year = target.find("year");
  EXPECT_TRUE(target.set_member("year", I(1999)));
  EXPECT_EQ(target.find("year"), year);  // replaced in place
  EXPECT_EQ(year->as_int(), 1999);
  EXPECT_FALSE(target.set_member("lang", T("en")));
  EXPECT_EQ(target.items().size(), 3u);
  EXPECT_EQ(target.find("lang")->text(), "en");
  EXPECT_EQ(target.find("year")->as_int(), 1999);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == 2) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].items().size(), 2u);
    EXPECT_EQ(rows[i].find("lang"), nullptr);
    EXPECT_EQ(rows[i].find("year")->as_int(), static_cast<std::int64_t>(2000 + i));
  }
  // A copy made before the change keeps the old members.
  Datum before = rows[3];
  EXPECT_FALSE(rows[3].set_member("new", I(1)));
  EXPECT_EQ(before.find("new"), nullptr);
  EXPECT_EQ(rows[3].find("new")->as_int(), 1);
  EXPECT_THROW(T("x").set_member("k", I(1)), std::logic_error);
  // A member of a nested mapping keeps its address when the outer mapping moves.
  Datum outer = M({{"inner", M({{"a", I(1)}})}});
  const Datum* a = outer.find("inner")->find("a");
  Datum moved = std::move(outer);
  EXPECT_EQ(moved.find("inner")->find("a"), a);
}

TEST(InMemoryDatumStorage, ContainerTypeNamesAndErrorTexts) {
  Datum frozen = Seq(K::Set, {I(1)});
  frozen.set_type_name("frozenset");
  const Datum copy = frozen;
  EXPECT_EQ(copy.type_name(), "frozenset");
  frozen.set_type_name("other");
  EXPECT_EQ(copy.type_name(), "frozenset");
  EXPECT_THROW(Datum::sequence(K::Text, {}), std::logic_error);
  EXPECT_THROW(Datum::map({T("a")}, {}), std::logic_error);
  EXPECT_THROW(Datum::text_alias(I(1)), std::logic_error);
  EXPECT_EQ(Datum::text_alias(T(kLong)).text(), kLong);

  ErrorText error;
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(error.str(), "");
  error = std::string("could not convert string to float: 'x'");
  ErrorText kept = error;
  error = std::string("other");
  EXPECT_EQ(kept.str(), "could not convert string to float: 'x'");
  const std::string& as_text = kept;
  EXPECT_EQ(as_text, kept.str());
}
