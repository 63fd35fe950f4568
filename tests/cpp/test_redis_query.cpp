// The Redis back end's query text and chunk hash: clause forms by operator,
// field type and value kind, escaping, Python's number text, the filter walk,
// the metadata JSON, the packed vector and the key forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/redis/hash_layout.hpp"
#include "core/value/json.hpp"
#include "core/redis/query_syntax.hpp"
#include "filter_test_support.hpp"

namespace rq = vorn::core::redis;

namespace {

using namespace filter_test;
using Kind = rq::ErrorKind;
using ClauseCase = filter_test::ClauseCase<Kind>;  // expected: the clause text

// Field types shared by the clause and walk tests. The keys metadata.other, metadata.title and
// content have no entry, so cases on them cover fields without a configured type. The bare key
// "city" has no entry of its own either, yet its case expects type TEXT: a key is also looked up
// with "metadata." in front.
const rq::FieldConfigs kFields{{"metadata.score", "numeric"},
                               {"metadata.flag", "tag"},
                               {"metadata.city", "text"},
                               {"metadata.tags", "tag"}};

// Each row gives a name, key, value, operator and expected clause; a failing row adds the error
// kind and the exact message. The error text decides which sort a row is, not the expected text,
// because all_empty succeeds with an empty clause. An empty IN list must match nothing, so it
// becomes a contradiction: the range [(0 (0] excludes its only point, and TAG or TEXT fields use
// "x and not x". Dots in a key turn into underscores in the query, as metadata.score becomes
// @metadata_score.
std::vector<ClauseCase> clause_cases() {
  return {
      // NUMERIC fields: ranges, numbers in Python's text form
      {"eq_numeric_int", "metadata.score", 5, Op::Eq, "@metadata_score:[5 5]"},
      {"eq_numeric_float", "metadata.score", 2.5, Op::Eq, "@metadata_score:[2.5 2.5]"},
      {"eq_numeric_whole_float", "metadata.score", 25.0, Op::Eq, "@metadata_score:[25.0 25.0]"},
      {"eq_numeric_small", "score", 1e-05, Op::Eq, "@score:[1e-05 1e-05]"},
      {"eq_numeric_bool", "metadata.score", true, Op::Eq, "@metadata_score:[1 1]"},
      {"ne_numeric", "metadata.score", -3, Op::Ne, "-@metadata_score:[-3 -3]"},
      {"eq_numeric_text", "metadata.score", "5", Op::Eq, "", Kind::Type,
       "Operator == on NUMERIC field 'metadata.score' requires numeric value, got str"},
      {"in_numeric", "metadata.score", list({1, 2.5}), Op::In, "(@metadata_score:[1 1]|@metadata_score:[2.5 2.5])"},
      {"nin_numeric", "metadata.score", list({1}), Op::Nin, "-(@metadata_score:[1 1])"},
      {"in_numeric_empty", "metadata.score", list({}), Op::In, "@metadata_score:[(0 (0]"},
      {"gt", "metadata.score", 9, Op::Gt, "@metadata_score:[(9 +inf]"},
      {"lt", "metadata.score", 1.5, Op::Lt, "@metadata_score:[-inf (1.5]"},
      {"gte", "metadata.score", 0.0, Op::Gte, "@metadata_score:[0.0 +inf]"},
      {"lte_big", "metadata.score", 1e16, Op::Lte, "@metadata_score:[-inf 1e+16]"},
      // NaN and the infinities make no range the caller means
      {"eq_numeric_nan", "metadata.score", std::nan(""), Op::Eq, "", Kind::Value,
       "Filter value for field 'metadata.score' must be a finite number, got nan"},
      {"ne_untyped_inf", "metadata.other", std::numeric_limits<double>::infinity(), Op::Ne, "", Kind::Value,
       "Filter value for field 'metadata.other' must be a finite number, got inf"},
      {"in_numeric_nan", "metadata.score", list({1, std::nan("")}), Op::In, "", Kind::Value,
       "Filter value for field 'metadata.score' must be a finite number, got nan"},
      {"gt_minus_inf", "metadata.score", -std::numeric_limits<double>::infinity(), Op::Gt, "", Kind::Value,
       "Filter value for field 'metadata.score' must be a finite number, got -inf"},
      {"lte_nan", "score", std::nan(""), Op::Lte, "", Kind::Value,
       "Filter value for field 'score' must be a finite number, got nan"},
      {"eq_tag_nan_text", "metadata.flag", std::nan(""), Op::Eq, "@metadata_flag:{nan}"},
      {"gt_untyped", "metadata.other", 3, Op::Gt, "@metadata_other:[(3 +inf]"},
      {"gt_bool", "metadata.score", true, Op::Gt, "", Kind::Type,
       "Operator > cannot be used with boolean values. Use EQ or NE instead."},
      {"gt_text_value", "metadata.score", "9", Op::Gt, "", Kind::Type, "Operator > requires numeric value, got str"},
      {"gt_tag_field", "metadata.flag", 1, Op::Gt, "", Kind::Value,
       "Operator > can only be used with NUMERIC fields, but field 'metadata.flag' is of type TAG. Use EQ or NE "
       "for TAG fields instead."},
      {"lte_text_field", "city", 1, Op::Lte, "", Kind::Value,
       "Operator <= can only be used with NUMERIC fields, but field 'city' is of type TEXT. Use EQ or NE for TEXT "
       "fields instead."},
      // TAG fields: braces, "|" alternatives, booleans as 1 / 0, every sign escaped
      {"eq_tag_true", "metadata.flag", true, Op::Eq, "@metadata_flag:{1}"},
      {"ne_tag_false", "metadata.flag", false, Op::Ne, "-@metadata_flag:{0}"},
      {"eq_tag_spaces", "metadata.flag", "new york", Op::Eq, "@metadata_flag:{new\\ york}"},
      {"eq_tag_reserved", "metadata.flag", "a+b:(c)*?", Op::Eq, "@metadata_flag:{a\\+b\\:\\(c\\)\\*\\?}"},
      {"eq_tag_number", "metadata.flag", 2.5, Op::Eq, "@metadata_flag:{2\\.5}"},
      {"in_tag", "metadata.flag", list({"x", "a b"}), Op::In, "@metadata_flag:{x|a\\ b}"},
      {"nin_tag", "metadata.flag", list({"x"}), Op::Nin, "-@metadata_flag:{x}"},
      {"any_tag", "metadata.tags", list({"red", "blue"}), Op::Any, "@metadata_tags:{red|blue}"},
      {"in_tag_empty", "metadata.flag", list({}), Op::In, "(@metadata_flag:{x} -@metadata_flag:{x})"},
      {"all_tag", "metadata.tags", list({"red", "o'neil"}), Op::All, "@metadata_tags:{red} @metadata_tags:{o\\'neil}"},
      {"all_empty", "metadata.tags", list({}), Op::All, ""},
      {"array_contains", "metadata.tags", "green", Op::ArrayContains, "@metadata_tags:{green}"},
      // TEXT fields and fields without a configuration: the value's words
      {"eq_text_words", "metadata.city", "new york", Op::Eq, "@metadata_city:(new york)"},
      {"eq_text_one_word", "metadata.city", "york", Op::Eq, "@metadata_city:york"},
      {"eq_text_signs", "metadata.city", "o'neil & co/x", Op::Eq, "@metadata_city:(o neil co\\/x)"},
      {"eq_text_only_signs", "metadata.city", "()", Op::Eq, "(@metadata_city:x -@metadata_city:x)"},
      {"ne_text", "content", "hello world", Op::Ne, "-@content:(hello world)"},
      {"eq_text_bool", "metadata.city", true, Op::Eq, "@metadata_city:1"},
      {"eq_text_number", "metadata.city", 42, Op::Eq, "@metadata_city:42"},
      {"eq_untyped_number", "metadata.other", 42, Op::Eq, "@metadata_other:[42 42]"},
      {"eq_untyped_text", "metadata.other", "a b", Op::Eq, "@metadata_other:(a b)"},
      {"in_text", "metadata.city", list({"ann smith", "bob"}), Op::In,
       "(@metadata_city:(ann smith)|@metadata_city:bob)"},
      {"text_contains", "content", "quick", Op::TextContains, "@content:*quick*"},
      // several pieces: bracketed, so the field scope covers every one of them
      {"text_contains_words", "metadata.title", "quarterly report", Op::TextContains,
       "@metadata_title:(*quarterly report*)"},
      {"text_contains_blanks", "content", " a\tb\n\r\v\fc  ", Op::TextContains, "@content:(*a b c*)"},
      {"text_contains_outer_blanks", "content", "\tab ", Op::TextContains, "@content:*ab*"},
      {"text_contains_words_reserved", "content", "a-b c|d", Op::TextContains, "@content:(*a\\-b c\\|d*)"},
      {"text_contains_empty", "content", "", Op::TextContains, "", Kind::Value,
       "TEXT_CONTAINS operator requires a value with a character other than white space"},
      {"text_contains_blank", "content", " \t\n", Op::TextContains, "", Kind::Value,
       "TEXT_CONTAINS operator requires a value with a character other than white space"},
      {"text_contains_reserved", "content", "a-b", Op::TextContains, "@content:*a\\-b*"},
      {"text_contains_number", "content", 5, Op::TextContains, "", Kind::Type,
       "TEXT_CONTAINS operator requires string value, got int"},
      // list operators want lists
      {"in_scalar", "metadata.flag", "x", Op::In, "", Kind::Type, "Operator IN requires list value, got str"},
      {"nin_scalar", "metadata.flag", 1, Op::Nin, "", Kind::Type, "Operator NIN requires list value, got int"},
      {"any_scalar", "metadata.flag", true, Op::Any, "", Kind::Type, "Operator ANY requires list value, got bool"},
      {"all_scalar", "metadata.flag", 1.5, Op::All, "", Kind::Type, "Operator ALL requires list value, got float"},
      // keys must be plain dotted names: no query syntax through a key
      {"key_with_braces", "metadata.a} | @x:{y", "1", Op::Eq, "", Kind::Value,
       "Invalid filter field name 'metadata.a} | @x:{y': use letters, digits and underscores, with dots between "
       "the parts."},
      {"key_with_space", "a b", 1, Op::Gt, "", Kind::Value,
       "Invalid filter field name 'a b': use letters, digits and underscores, with dots between the parts."},
      {"key_empty_segment", "metadata..a", "x", Op::In, "", Kind::Value,
       "Invalid filter field name 'metadata..a': use letters, digits and underscores, with dots between the parts."},
      // EXISTS, FUZZY and None
      {"exists", "metadata.a", Value(), Op::Exists, "", Kind::NotImplemented,
       "Operator 'exists' is not supported by Redis because RediSearch FT.SEARCH query syntax has no "
       "backend-agnostic field-existence predicate for indexed hash fields."},
      {"fuzzy", "metadata.a", "x", Op::Fuzzy, "", Kind::NotImplemented,
       "Operator 'fuzzy' is not supported by Redis. Consider using TEXT_CONTAINS for substring matching or "
       "implement fuzzy logic at the application layer."},
      {"fuzzy_none", "metadata.a", Value(), Op::Fuzzy, "", Kind::Value, "Filter value cannot be None for operator fuzzy"},
      {"eq_none", "metadata.a", Value(), Op::Eq, "", Kind::Value, "Filter value cannot be None for operator =="},
  };
}

// Runs the table row by row. The trace puts the row's name into failure output, since all rows
// share the same assertions.
TEST(RedisQuerySyntax, ClauseByOperatorFieldTypeAndValue) {
  for (const ClauseCase& c : clause_cases()) {
    SCOPED_TRACE(c.name);
    FilterClause clause{c.key, c.value, c.op};
    // An empty message means the row must translate. Testing c.expected instead would send
    // all_empty to the error branch.
    if (c.error.empty()) {
      EXPECT_EQ(rq::clause_text(clause, kFields), c.expected);
      continue;
    }
    // A try block is used because both the kind and the message of the one thrown error are
    // compared, and EXPECT_THROW would give access to neither.
    try {
      rq::clause_text(clause, kFields);
      // Reached only when the call returned normally. The failure is recorded without leaving the
      // loop, so later rows still run.
      ADD_FAILURE() << "no error";
    } catch (const rq::TranslationError& e) {
      // The kind is checked apart from the text: a wrong value type such as "5" on a NUMERIC field
      // is Type, a bad key or a non-finite number is Value, and an operator without a Redis form
      // is NotImplemented.
      EXPECT_EQ(e.kind(), c.error_kind);
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(RedisQuerySyntax, Escaping) {
  EXPECT_EQ(rq::escape("a.b-c d"), "a\\.b\\-c d");
  EXPECT_EQ(rq::escape("a.b-c d", true), "a\\.b\\-c\\ d");
  // The backslash is itself reserved and must be doubled, otherwise it would escape whatever
  // follows it in the query.
  EXPECT_EQ(rq::escape("\\"), "\\\\");
  EXPECT_EQ(rq::escape(""), "");
  // Tab, underscore, question mark, hash and apostrophe are outside the reserved set and pass
  // through unchanged. escape_tag is stricter, as the last check shows for the question mark.
  EXPECT_EQ(rq::escape("tab\there_?#'"), "tab\there_?#'");
  std::string every_reserved;
  // The inner append returns the string itself, so the outer one adds to the same string. Each
  // character contributes a backslash and then itself.
  for (char c : rq::kSpecialChars) (every_reserved += '\\') += c;
  EXPECT_EQ(rq::escape(rq::kSpecialChars), every_reserved);
  // The expectation above is built from kSpecialChars and would follow a change to it. This count
  // makes a character added to or dropped from the set show up as a failure.
  EXPECT_EQ(rq::kSpecialChars.size(), 26u);
  // The two-byte letter is copied whole, since a backslash between its bytes would break the
  // UTF-8. The space and the question mark are escaped, the underscore is not.
  EXPECT_EQ(rq::escape_tag("é a_1?"), "é\\ a_1\\?");
}

// Covers the points where Python changes notation: 0.0001 and 1e15 are still written out in full,
// while 1e-05 and 1e16 take an exponent with a sign and at least two digits. Whole floats keep
// ".0", and negative zero keeps its sign.
TEST(RedisQuerySyntax, NumbersInPythonReprForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{25.0, "25.0"},   {0.0, "0.0"},        {-0.0, "-0.0"},   {0.1, "0.1"},
               {1e-05, "1e-05"}, {0.0001, "0.0001"},  {1e16, "1e+16"},  {1e15, "1000000000000000.0"},
               {1e20, "1e+20"},  {-2.5, "-2.5"},      {1.5e300, "1.5e+300"}, {123456.789, "123456.789"},
               {5e-324, "5e-324"}, {std::numeric_limits<double>::infinity(), "inf"},
               {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "nan"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vorn::core::python_float_repr(c.value), c.text);
  }
  // Integers take no ".0", which is why 5 gives [5 5] in a range while 25.0 gives [25.0 25.0].
  EXPECT_EQ(rq::number_text(Value(std::int64_t{-42})), "-42");
  // Inside a list, strings are quoted and booleans are written as True, following Python's str of
  // a list and not the 1 / 0 used in clauses.
  EXPECT_EQ(rq::python_str(list({true, 2, "x", Value()})), "[True, 2, 'x', None]");
}


// AND joins its parts with a space and OR with " | ". A nested group gets its own brackets even
// when it holds one clause, and NOT puts one more pair around its operand, hence the double
// brackets in not_nested. Without the brackets, a nested group's operator could bind to its
// neighbours.
TEST(RedisQuerySyntax, WalkJoinsAndWraps) {
  using C = FilterCondition;
  // These are the clause texts for score equal to 1, flag equal to true and city equal to "x"
  // under kFields. The expected strings are put together from them, so the table shows only
  // joining and wrapping.
  const std::string a = "@metadata_score:[1 1]";
  const std::string b = "@metadata_flag:{1}";
  const std::string c = "@metadata_city:x";
  // The last three rows separate kinds of emptiness. A nested group with no filters becomes "(*)"
  // and matches everything. A clause whose own text is empty, such as ALL over an empty list,
  // still counts as a part and leaves a leading space. A nested group whose text comes out empty
  // is dropped, so the NOT in empty_nested_dropped is left with one operand and passes the
  // exactly-one rule.
  struct Case {
    const char* name;
    FilterTree filter;
    std::string text;
  } cases[] = {
      {"single_and", tree(C::And, {eq("metadata.score", 1)}), a},
      {"single_or", tree(C::Or, {eq("metadata.score", 1)}), a},
      {"and", tree(C::And, {eq("metadata.score", 1), eq("metadata.flag", true)}), a + " " + b},
      {"and_nested", tree(C::And, {eq("metadata.score", 1), tree(C::And, {eq("metadata.flag", true)})}),
       a + " (" + b + ")"},
      {"or_of_and", tree(C::Or, {tree(C::And, {eq("metadata.score", 1), eq("metadata.flag", true)}),
                                 eq("metadata.city", "x")}),
       "(" + a + " " + b + ") | " + c},
      {"not", tree(C::Not, {eq("metadata.score", 1)}), "-(" + a + ")"},
      {"not_nested", tree(C::Not, {tree(C::And, {eq("metadata.score", 1)})}), "-((" + a + "))"},
      {"empty_nested", tree(C::And, {tree(C::And, {}), eq("metadata.score", 1)}), "(*) " + a},
      {"empty_part_counts",
       tree(C::And, {FilterNode(FilterClause{"metadata.tags", list({}), Op::All}), eq("metadata.score", 1)}), " " + a},
      {"empty_nested_dropped",
       tree(C::Not, {tree(C::And, {FilterNode(FilterClause{"metadata.tags", list({}), Op::All})}),
                     eq("metadata.score", 1)}),
       "-(" + a + ")"},
  };
  // Inside the loop, c names the current case and hides the clause text c declared above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rq::translate(c.filter, kFields), c.text);
  }
  // At the top level an empty filter gives no text at all, unlike the "(*)" of an empty nested
  // group. The caller can therefore tell "no filter" from a filter that matches everything.
  EXPECT_EQ(rq::translate(tree(C::Or, {}), kFields), std::nullopt);
  try {
    // Both clauses have text, so neither is dropped and NOT sees two operands. The message must
    // report that number.
    rq::translate(tree(C::Not, {eq("metadata.score", 1), eq("metadata.score", 2)}), kFields);
    ADD_FAILURE() << "no error";
  } catch (const rq::TranslationError& e) {
    EXPECT_EQ(std::string(e.what()), "NOT condition must have exactly one filter, got 2");
  }
}

TEST(RedisQuerySyntax, FieldTypeLookup) {
  // Order matters here: the bare key "score" fits both of the first two entries. The entry with
  // the empty name checks that such a name does not act as a catch-all for unknown keys.
  const rq::FieldConfigs fields{{"score", "tag"}, {"metadata.score", "numeric"}, {"", "tag"}};
  EXPECT_EQ(rq::field_type("score", fields), "tag");  // the earlier entry decides
  EXPECT_EQ(rq::field_type("metadata.score", fields), "numeric");
  EXPECT_EQ(rq::field_type("other", fields), std::nullopt);
  EXPECT_EQ(rq::field_type("x", {}), std::nullopt);
  // Plain keys hold ASCII letters, digits and underscores, in non-empty parts separated by dots.
  EXPECT_TRUE(rq::is_plain_field_key("metadata.a_1.B"));
  // Covers an empty key, an empty part at either end and characters with a meaning in query
  // syntax. An accented letter fails too, because only ASCII letters count.
  for (const char* bad : {"", ".a", "a.", "a b", "a-b", "a:b", "é", "a*"}) EXPECT_FALSE(rq::is_plain_field_key(bad)) << bad;
}

// filter_field_type differs from field_type for the key "id" alone: it does not fall back to
// metadata.id. The key "score" still finds metadata.score.
TEST(RedisQuerySyntax, ChunkIdTypedByItsOwnField) {
  // a metadata key "id" never types the chunk id; other keys are looked up as before
  const rq::FieldConfigs metadata_only{{"metadata.id", "numeric"}, {"metadata.score", "numeric"}};
  const rq::FieldConfigs with_id{{"id", "tag"}, {"metadata.id", "numeric"}};
  EXPECT_EQ(rq::filter_field_type("id", metadata_only), std::nullopt);
  EXPECT_EQ(rq::filter_field_type("id", with_id), "tag");
  EXPECT_EQ(rq::filter_field_type("metadata.id", with_id), "numeric");
  EXPECT_EQ(rq::filter_field_type("score", metadata_only), "numeric");
  // With an entry for id the chunk id is a TAG, so these clauses use braces and tag escaping,
  // including the space and dash in "c-1 x". An empty IN list gives the match-nothing pair, and
  // the last row shows metadata.id keeping its own NUMERIC type beside it.
  const struct {
    const char* name;
    FilterClause clause;
    const char* text;
  } cases[] = {
      {"eq_escaped", eq("id", "c-1 x"), "@id:{c\\-1\\ x}"},
      {"ne", {"id", "c0", Op::Ne}, "-@id:{c0}"},
      {"in", {"id", list({"a", "b.c"}), Op::In}, "@id:{a|b\\.c}"},
      {"nin", {"id", list({"a"}), Op::Nin}, "-@id:{a}"},
      {"in_empty", {"id", list({}), Op::In}, "(@id:{x} -@id:{x})"},
      {"metadata_id_numeric", eq("metadata.id", 3), "@metadata_id:[3 3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rq::clause_text(c.clause, with_id), c.text);
  }
  // without an id field the chunk id is untyped: a text value is no longer refused as NUMERIC
  EXPECT_EQ(rq::clause_text(eq("id", "c"), metadata_only), "@id:c");
}

// Looks for the first filter key under "metadata." that has no configured field, going depth first
// through the tree in written order. first_in_order shows this: metadata.b sits inside a NOT but
// comes before metadata.a, so it is the one returned.
TEST(RedisQuerySyntax, UnconfiguredMetadataKey) {
  using C = FilterCondition;
  // Names are compared in their indexed form, with dots as underscores. The key metadata.info.lang
  // and the entry metadata.info_lang both become metadata_info_lang, so that key counts as
  // configured.
  const rq::FieldConfigs fields{{"id", "tag"}, {"metadata.score", "numeric"}, {"metadata.info_lang", "text"}};
  // An absent key means every metadata key in the filter is configured. Keys without the
  // "metadata." prefix are not reported, whether configured or not, and neither is the bare word
  // "metadata".
  const struct {
    const char* name;
    FilterTree filter;
    std::optional<std::string> key;
  } cases[] = {
      {"configured", tree(C::And, {eq("metadata.score", 1)}), std::nullopt},
      {"dots_read_as_underscores", tree(C::And, {eq("metadata.info.lang", "en")}), std::nullopt},
      {"not_metadata", tree(C::And, {eq("id", "a"), eq("content", "x"), eq("other", 1)}), std::nullopt},
      {"bare_prefix", tree(C::And, {eq("metadata", "x")}), std::nullopt},
      {"missing", tree(C::And, {eq("metadata.score", 1), eq("metadata.late", 2)}), "metadata.late"},
      {"first_in_order", tree(C::Or, {tree(C::Not, {eq("metadata.b", 1)}), eq("metadata.a", 1)}), "metadata.b"},
      {"nested", tree(C::And, {eq("id", "a"), tree(C::Or, {eq("metadata.x", 1)})}), "metadata.x"},
      {"empty", tree(C::And, {}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rq::unconfigured_metadata_key(c.filter, fields), c.key);
  }
  // With no configuration at all, the first metadata key is reported, even one that is configured
  // elsewhere in these tests.
  EXPECT_EQ(rq::unconfigured_metadata_key(tree(C::And, {eq("metadata.score", 1)}), {}), "metadata.score");
}

// The text must equal Python's json.dumps with default settings: a space after each comma and
// colon, keys in insertion order, and NaN written as a bare word although strict JSON has none.
TEST(RedisHashLayout, MetadataJsonAsPythonDumps) {
  Value::Object nested{{"b", list({1, 2.5, Value(), false})}};
  // The emoji is given as its four UTF-8 bytes. It lies above U+FFFF, so ASCII-only output needs
  // the surrogate pair d83d de00. The delete character is escaped as well, although it is ASCII.
  Value::Object meta{{"score", 5}, {"name", "é \"q\"\n"}, {"nested", Value(nested)}, {"emoji", "\xF0\x9F\x98\x80"},
                     {"del", "\x7F"}, {"nan", std::nan("")}};
  EXPECT_EQ(vorn::core::to_python_json(Value(meta)),
            "{\"score\": 5, \"name\": \"\\u00e9 \\\"q\\\"\\n\", \"nested\": {\"b\": [1, 2.5, null, false]}, "
            "\"emoji\": \"\\ud83d\\ude00\", \"del\": \"\\u007f\", \"nan\": NaN}");
}

TEST(RedisHashLayout, PackedVector) {
  // Four bytes per number, lowest byte first: 0.5 is 0x3F000000 and 1.0 is 0x3F800000. The
  // explicit length 8 is needed because the literal begins with a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(rq::pack_float32({0.5, 1.0}), std::string("\x00\x00\x00\x3f\x00\x00\x80\x3f", 8));
  EXPECT_EQ(rq::pack_float32({}), "");
  // Both numbers are exact in float32, so the round trip can be compared for equality.
  const auto back = rq::unpack_float32(rq::pack_float32({0.25, -3.0}));
  // Stops the test on a wrong size, before the elements are indexed.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], 0.25f);
  EXPECT_EQ(back[1], -3.0f);
}

// Stripping removes one leading separator, with or without the index name before it, and prefers
// "::" to ":". From "my_index:::doc1" the prefix "my_index::" goes and ":doc1" stays. The prefix
// of another index is treated as part of the id.
TEST(RedisHashLayout, KeysAndIds) {
  const struct {
    const char* id;
    const char* stripped;
  } strip_cases[] = {{"my_index::doc1", "doc1"}, {"my_index:doc1", "doc1"}, {"::doc1", "doc1"}, {":doc1", "doc1"},
                     {"other:doc1", "other:doc1"}, {"doc1", "doc1"}, {"my_index:::doc1", ":doc1"}, {"", ""}};
  for (const auto& c : strip_cases) EXPECT_EQ(rq::strip_index_prefix(c.id, "my_index"), c.stripped) << c.id;
  // The id may contain colons itself. key_to_id removes the known index prefix instead of cutting
  // at the last colon, so "a:b" comes back whole.
  EXPECT_EQ(rq::chunk_key("docs", "a:b"), "docs::a:b");
  EXPECT_EQ(rq::key_to_id("docs::a:b", "docs"), "a:b");
  EXPECT_EQ(rq::key_to_id("docs::", "docs"), "");
  // Keys with a single colon after the index name are read too, although chunk_key writes two.
  EXPECT_EQ(rq::key_to_id("docs:x", "docs"), "x");
}

// An empty filter, blanks or a lone star all mean every document and leave a bare "*" before the
// arrow. Other text is trimmed and bracketed, so that the KNN part applies to the whole filter;
// otherwise an OR could leave it attached to the last alternative. "**" is not the lone star and
// is bracketed like other text.
TEST(RedisQuerySyntax, KnnQuery) {
  const struct {
    const char* filter;
    const char* expected;
  } cases[] = {
      {"", "*=>[KNN 12 @vector $vector AS vector_distance]"},
      {"  \t", "*=>[KNN 12 @vector $vector AS vector_distance]"},
      {" * ", "*=>[KNN 12 @vector $vector AS vector_distance]"},
      {"@a:{x} @b:[1 2]", "(@a:{x} @b:[1 2])=>[KNN 12 @vector $vector AS vector_distance]"},
      {" -(@a:{x}) | @b:(y) ", "(-(@a:{x}) | @b:(y))=>[KNN 12 @vector $vector AS vector_distance]"},
      {"**", "(**)=>[KNN 12 @vector $vector AS vector_distance]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rq::knn_query(c.filter, 12, "vector", "vector", "vector_distance"), c.expected) << c.filter;
}

// Each metadata entry becomes one hash field, named with "metadata_" and the key's dots as
// underscores. Numbers stay numbers only where the field is configured as numeric: score is kept
// as an integer, while half has no entry and becomes the text "0.5".
TEST(RedisHashLayout, TypedFields) {
  Value::Object meta{{"score", 5},          {"tags", list({"a", "b"})}, {"active", true}, {"author.name", "x"},
                     {"note", Value()},     {"mixed", list({true, 2, "x"})}, {"empty", list({})}, {"half", 0.5},
                     {"flag_num", false},   {"a_b", "later"}};
  const rq::FieldConfigs fields{{"metadata.score", "numeric"}, {"metadata.flag_num", "numeric"}};
  Value::Object with_dup = meta;
  // Placed fourth, after score, tags and active, while a_b stays at the end. Both keys map to
  // metadata_a_b, which makes a duplicate with a known first position.
  with_dup.insert(with_dup.begin() + 3, {"a.b", "first"});
  const auto typed = rq::typed_fields(with_dup, fields);
  // The fallback text keeps an absent field apart from one that is present but empty, such as
  // metadata_empty. A field holding a number makes std::get throw, so the helper also checks that
  // the value is text.
  auto text = [&](const char* name) -> std::string {
    for (const auto& f : typed)
      if (f.name == name) return std::get<std::string>(f.value);
    return "<missing>";
  };
  // Output follows the order of the metadata, so the first field is score.
  EXPECT_EQ(std::get<std::int64_t>(typed[0].value), 5);
  EXPECT_EQ(text("metadata_tags"), "a,b");
  EXPECT_EQ(text("metadata_active"), "1");
  EXPECT_EQ(text("metadata_author_name"), "x");
  EXPECT_EQ(text("metadata_note"), "None");
  // List items use Python's str form and give True, whereas the single boolean in metadata_active
  // is written as 1.
  EXPECT_EQ(text("metadata_mixed"), "True,2,x");
  EXPECT_EQ(text("metadata_empty"), "");
  EXPECT_EQ(text("metadata_half"), "0.5");
  EXPECT_EQ(text("metadata_flag_num"), "0");  // a boolean stays 1 / 0 on a numeric field
  // a.b and a_b name one field: the later value, in the first one's place
  EXPECT_EQ(typed[3].name, "metadata_a_b");
  EXPECT_EQ(text("metadata_a_b"), "later");
  // Eleven entries go in and ten fields come out, because only the one pair of clashing names is
  // merged.
  EXPECT_EQ(typed.size(), with_dup.size() - 1);
}

}  // namespace
