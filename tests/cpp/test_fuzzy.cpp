/*
 * Checks word splitting, the sliding-window distance and the Levenshtein routines. The first two
 * are compared with tables of hand-written answers, the last with a plain dynamic-programming
 * distance over random texts from fixed seeds. The reference shares no code with the measured
 * routines, so an error in their block-wise work shows up as a difference. Bounded distances
 * follow a looser rule than unbounded ones: over the bound, a result need only be greater than the
 * bound.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "core/fuzzy/fuzzy.hpp"

namespace fuzzy = vorn::core::fuzzy;

namespace {

// Plain dynamic-programming reference.
std::size_t reference_levenshtein(std::u32string_view a, std::u32string_view b) {
  // One row of the matrix is enough, as each row depends on the one before it alone. The extra
  // column 0 stands for the empty prefix of b.
  std::vector<std::size_t> row(b.size() + 1);
  // Turning an empty text into the first j code points of b takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value one column to the left, which the loop has already
    // overwritten in row by the time it is needed.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // The three choices are a deletion, an insertion, and a match or substitution. For "a"
      // against "b", row starts as 0, 1; then row[0] becomes 1 and row[1] is the least of 2, 2 and
      // 0 + 1, which gives 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Copies each word into a string of its own, so the result outlives the local Words object.
std::vector<std::u32string> words_of(std::u32string_view text) {
  fuzzy::Words words(text);
  std::vector<std::u32string> out;
  for (std::size_t i = 0; i < words.size(); ++i) out.emplace_back(words.word(i));
  return out;
}

// The distance expected when there is no window to measure: a query without words, content with
// fewer words than the window, or a window of zero words.
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

struct WordsCase {
  const char* name;
  std::u32string text;
  std::vector<std::u32string> words;
};
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class FuzzyWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(FuzzyWords, SplitsLowerCasedText) { EXPECT_EQ(words_of(GetParam().text), GetParam().words); }

// Lower-casing U+0130 gives an i followed by a combining dot, and the dot ends the word, hence "i"
// and "stanbul". A capital sigma at the end of a word becomes the final form, while the underscore
// and digits count as word characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, FuzzyWords,
    ::testing::Values(
        WordsCase{"punctuation_and_numbers",
                  U"Hello, World! e-mail 3.14 _under_score caf\u00E9",
                  {U"hello", U"world", U"e", U"mail", U"3", U"14", U"_under_score", U"caf\u00E9"}},
        WordsCase{"dotted_capital_i_splits", U"Stra\u00DFe \u0130stanbul", {U"stra\u00DFe", U"i", U"stanbul"}},
        WordsCase{"empty", U"", {}}, WordsCase{"no_word_characters", U"!!! ...", {}},
        WordsCase{"greek_final_sigma", U"\u039F\u0394\u039F\u03A3 \u039A\u0391\u039B\u039F\u03A3",
                  {U"\u03BF\u03B4\u03BF\u03C2", U"\u03BA\u03B1\u03BB\u03BF\u03C2"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DistanceCase {
  const char* name;
  std::u32string query;
  std::u32string content;
  double expected;
};
void PrintTo(const DistanceCase& c, std::ostream* os) { *os << c.name; }

class FuzzySlidingWindow : public ::testing::TestWithParam<DistanceCase> {};

// Exact comparison of doubles works here because the expected values are whole edit counts or
// infinity, which equals itself.
TEST_P(FuzzySlidingWindow, SmallestWindowDistance) {
  EXPECT_EQ(fuzzy::sliding_window_distance(GetParam().query, GetParam().content), GetParam().expected);
}

// The content is reduced to its words but the query keeps its punctuation: "hello, world!" against
// "hello world" costs the comma and the exclamation mark, so 2. In the last row "strasse" becomes
// "straße" by one substitution and one deletion, also 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, FuzzySlidingWindow,
    ::testing::Values(DistanceCase{"query_punctuation_counts", U"Hello, World!", U"hello world again", 2},
                      DistanceCase{"content_punctuation_free", U"hello world", U"Hello,   World! again", 0},
                      DistanceCase{"one_typo", U"quick brwn", U"The quick brown fox", 1},
                      DistanceCase{"empty_query", U"", U"anything", kInf},
                      DistanceCase{"query_without_words", U"?!", U"anything", kInf},
                      DistanceCase{"empty_content", U"word", U"", kInf},
                      DistanceCase{"fewer_content_words", U"a b c", U"a b", kInf},
                      DistanceCase{"exactly_one_window", U"a b", U"A, B", 0},
                      DistanceCase{"sharp_s_kept", U"STRASSE", U"die Stra\u00DFe", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FuzzySlidingWindow, GivenWordCountFixesTheWindow) {
  // two-word windows measured against the whole lower-cased query
  EXPECT_EQ(fuzzy::sliding_window_distance(U"Fox", U"the fox", 2), 4);
  EXPECT_EQ(fuzzy::sliding_window_distance(U"Fox", U"the fox", 0), kInf);
}

TEST(Levenshtein, MatchesDynamicProgrammingAcrossBlockSizes) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated from the lengths
  // in its message.
  std::mt19937 rng(12345);
  // Few symbols make matches frequent, and they range from ASCII to a code point beyond 16 bits,
  // so pattern lookups for small and large code points are both used.
  const std::u32string alphabet = U"ab\u00E9\u03B1\u4E2D\U0001F600 ";
  auto random_text = [&](std::size_t n) {
    std::u32string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  // lengths around the 64-bit block boundaries
  for (std::size_t m : {0u, 1u, 5u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
    for (std::size_t n : {0u, 1u, 7u, 64u, 70u, 150u}) {
      const std::u32string a = random_text(m), b = random_text(n);
      EXPECT_EQ(fuzzy::levenshtein(a, b), reference_levenshtein(a, b)) << "m=" << m << " n=" << n;
      const std::size_t exact = reference_levenshtein(a, b);
      // One pattern is built from a and then measures b under several bounds, so a call that left
      // state behind would spoil the next one.
      const fuzzy::LevenshteinPattern pattern(a);
      EXPECT_EQ(pattern.distance(b), exact) << "m=" << m << " n=" << n;
      // cut off at a bound: exact at or under it, above it otherwise
      for (std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{2}, exact > 0 ? exact - 1 : 0, exact,
                                exact + 3}) {
        // With an exact distance of 5 and a bound of 4 the result may be any number over 4, so
        // callers must not read it as the distance.
        const std::size_t cut = pattern.distance(b, bound);
        if (exact <= bound)
          EXPECT_EQ(cut, exact) << "m=" << m << " n=" << n << " bound=" << bound;
        else
          EXPECT_GT(cut, bound) << "m=" << m << " n=" << n << " bound=" << bound;
      }
    }
  }
}

// Texts a few edits from the pattern, over many 64-row blocks, so that the
// band of diagonals the bounded distance keeps cuts through the matrix: exact
// at or under the bound, above it otherwise, for bounds on both sides.
TEST(Levenshtein, BoundedDistanceOfNearTextsMatchesDynamicProgramming) {
  std::mt19937 rng(2024);
  const std::u32string alphabet = U"ab\u00E9\u4E2D ";
  auto random_text = [&](std::size_t n) {
    std::u32string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  // Each round makes at most one edit, so the distance from the original is no more than edits. A
  // replacement or deletion drawn at the end position does nothing, and an empty text can only
  // grow.
  auto mutate = [&](std::u32string s, std::size_t edits) {
    for (std::size_t e = 0; e < edits; ++e) {
      // The extra position lets an insertion append at the end.
      const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      const unsigned kind = s.empty() ? 0 : rng() % 3;
      if (kind == 0)
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % alphabet.size()]);
      else if (at < s.size() && kind == 1)
        s[at] = alphabet[rng() % alphabet.size()];
      else if (at < s.size())
        s.erase(s.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return s;
  };
  for (std::size_t m : {65u, 130u, 300u, 700u}) {
    for (std::size_t edits : {0u, 1u, 5u, 40u, 200u}) {
      const std::u32string a = random_text(m);
      const std::u32string b = mutate(a, edits);
      const std::size_t exact = reference_levenshtein(a, b);
      const fuzzy::LevenshteinPattern pattern(a);
      // The bounds lie under, at and over the exact distance; the last one is far longer than
      // these texts, so it cuts nothing off.
      for (std::size_t bound : {std::size_t{0}, std::size_t{1}, exact / 2, exact > 0 ? exact - 1 : 0, exact,
                                exact + 1, exact + 70, std::size_t{1} << 40}) {
        const std::size_t cut = pattern.distance(b, bound);
        if (exact <= bound)
          EXPECT_EQ(cut, exact) << "m=" << m << " edits=" << edits << " bound=" << bound;
        else
          EXPECT_GT(cut, bound) << "m=" << m << " edits=" << edits << " bound=" << bound;
      }
    }
  }
}

TEST(Levenshtein, AsciiBytesMeasureAsTheirCodePoints) {
  std::mt19937 rng(777);
  const std::string alphabet = "abcxyz .-";
  for (std::size_t m : {1u, 7u, 64u, 65u, 130u})
    for (std::size_t n : {0u, 3u, 64u, 66u, 140u}) {
      std::string a, b;
      for (std::size_t i = 0; i < m; ++i) a.push_back(alphabet[rng() % alphabet.size()]);
      for (std::size_t i = 0; i < n; ++i) b.push_back(alphabet[rng() % alphabet.size()]);
      // ASCII bytes have the same numbers as their code points, so widening byte by byte gives the
      // same text.
      const std::u32string a32(a.begin(), a.end()), b32(b.begin(), b.end());
      const fuzzy::LevenshteinPattern pattern(a32);
      const std::size_t exact = reference_levenshtein(a32, b32);
      // Both routes must return the same number even over the bound, which is stricter than both
      // merely exceeding it.
      for (std::size_t bound : {std::size_t{0}, std::size_t{2}, exact, exact + 1})
        EXPECT_EQ(pattern.distance_ascii(b, bound), pattern.distance(b32, bound)) << "m=" << m << " n=" << n;
      EXPECT_EQ(pattern.distance_ascii(b, exact), exact);
    }
}

TEST(Levenshtein, KnownDistances) {
  EXPECT_EQ(fuzzy::levenshtein(U"kitten", U"sitting"), 3u);
  EXPECT_EQ(fuzzy::levenshtein(U"", U"abc"), 3u);
  EXPECT_EQ(fuzzy::levenshtein(U"abc", U"abc"), 0u);
  // Swapping two neighbours costs two edits, since a transposition is not an edit of its own here.
  EXPECT_EQ(fuzzy::levenshtein(U"\u03B1\u03B2", U"\u03B2\u03B1"), 2u);
}
