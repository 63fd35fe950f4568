/*
 * Checks lower-casing of whole UTF-32 strings and the word test for single code points, each
 * through a table of named cases. Lower-casing is tested on strings because one character can
 * become two and because a sigma depends on its neighbours. Both tables reach past U+10FFFF, where
 * the functions must still give a defined answer.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/unicode/unicode.hpp"

namespace unicode = vorn::core::unicode;

// The name is printed on failure and also becomes the test's suffix, so it must be unique in its
// table and hold only letters, digits and underscores.
struct LowerCase {
  const char* name;
  std::u32string input;
  std::u32string expected;
};
void PrintTo(const LowerCase& c, std::ostream* os) { *os << c.name; }

class UnicodeLower : public ::testing::TestWithParam<LowerCase> {};

TEST_P(UnicodeLower, MatchesFullDefaultLowerCasing) {
  EXPECT_EQ(unicode::to_lower(GetParam().input), GetParam().expected);
}

// In the apostrophe case the search backwards skips the apostrophe, finds alpha and gives the
// final form U+03C2; in the combining case the search forwards skips U+0301, finds alpha and gives
// U+03C3. The last case needs braces: parentheses would ask for 0x10FFFF copies of one character.
// It is built from integers because no escape can write 0x110000.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeLower,
    ::testing::Values(
        LowerCase{"ascii", U"Hello, WORLD_42", U"hello, world_42"},
        LowerCase{"latin1", U"\u00C9T\u00C9 \u00C0 \u00DF", U"\u00E9t\u00E9 \u00E0 \u00DF"},
        // capital dotted I becomes i + combining dot above (two code points)
        LowerCase{"dotted_capital_i", U"\u0130stanbul", U"i\u0307stanbul"},
        LowerCase{"dotless_small_i_unchanged", U"\u0131", U"\u0131"},
        // final sigma: after a cased letter and not before one
        LowerCase{"final_sigma", U"\u039F\u0394\u039F\u03A3", U"\u03BF\u03B4\u03BF\u03C2"},
        LowerCase{"medial_sigma", U"\u03A3\u039F\u03A3\u039F", U"\u03C3\u03BF\u03C3\u03BF"},
        LowerCase{"lone_sigma", U"\u03A3", U"\u03C3"},
        LowerCase{"sigma_before_punctuation", U"\u0391\u03A3.", U"\u03B1\u03C2."},
        // case-ignorable characters are skipped when looking around the sigma
        LowerCase{"sigma_after_apostrophe", U"\u0391'\u03A3", U"\u03B1'\u03C2"},
        LowerCase{"sigma_before_combining_then_letter", U"\u0391\u03A3\u0301\u0391", U"\u03B1\u03C3\u0301\u03B1"},
        LowerCase{"cyrillic", U"\u041C\u041E\u0421\u041A\u0412\u0410", U"\u043C\u043E\u0441\u043A\u0432\u0430"},
        LowerCase{"deseret_astral", U"\U00010400", U"\U00010428"},
        LowerCase{"kelvin_sign", U"\u212A", U"k"},
        LowerCase{"unassigned_and_beyond", std::u32string{0x10FFFF, 0x110000}, std::u32string{0x10FFFF, 0x110000}}),
    [](const auto& info) { return std::string(info.param.name); });

struct WordChar {
  const char* name;
  char32_t cp;
  bool word;
};
void PrintTo(const WordChar& c, std::ostream* os) { *os << c.name; }

class UnicodeWord : public ::testing::TestWithParam<WordChar> {};

TEST_P(UnicodeWord, ClassifiesLikeTheRegexWordClass) { EXPECT_EQ(unicode::is_word(GetParam().cp), GetParam().word); }

// U+0307 is not a word character, yet lower-casing U+0130 produces it, so a word can gain a
// non-word character when lowered. Superscript two and the Roman numeral count as word characters
// although they are not decimal digits. The value beyond the range must give false.
INSTANTIATE_TEST_SUITE_P(Cases, UnicodeWord,
                         ::testing::Values(WordChar{"letter", U'a', true}, WordChar{"digit", U'7', true},
                                           WordChar{"underscore", U'_', true}, WordChar{"space", U' ', false},
                                           WordChar{"hyphen", U'-', false}, WordChar{"accented", U'\u00E9', true},
                                           WordChar{"sharp_s", U'\u00DF', true},
                                           WordChar{"combining_dot", U'\u0307', false},
                                           WordChar{"superscript_two", U'\u00B2', true},
                                           WordChar{"roman_numeral", U'\u2163', true},
                                           WordChar{"cjk", U'\u4E2D', true}, WordChar{"euro_sign", U'\u20AC', false},
                                           WordChar{"astral_letter", U'\U00010400', true},
                                           WordChar{"beyond_range", static_cast<char32_t>(0x110000), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only asks for some text, so moving to tables of another version does not fail here.
TEST(Unicode, ReportsTableVersion) { EXPECT_FALSE(std::string(unicode::version()).empty()); }
