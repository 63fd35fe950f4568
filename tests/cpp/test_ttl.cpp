/*
 * Table-driven checks of how a TTL text becomes either a count of seconds or a structured failure.
 * Two parameterised suites feed parse: one compares the seconds, the other the failure kind, its
 * subject and the finished message. The plain tests after them take other paths: integers through
 * check_seconds, failures built by hand for message, and the unit table itself. An error holds
 * only a kind and a subject; message turns it into a sentence with a quoting callback, which the
 * tests supply.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "core/ttl/ttl.hpp"

namespace ttl = vorn::core::ttl;
using ttl::Failure;

namespace {

// Passed to message as the quoting callback, so the single quotes in the expected sentences come
// from here: subject -5 appears as '-5'.
std::string quote(std::string_view s) { return "'" + std::string(s) + "'"; }

struct Accepted {
  const char* text;
  std::int64_t seconds;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing case would be shown as raw bytes of the struct.
void PrintTo(const Accepted& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class TtlAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(TtlAccepted, GivesSeconds) {
  auto out = ttl::parse(GetParam().text);
  // The streamed operand is evaluated only when the assertion fails, so the error is dereferenced
  // only when there is one.
  ASSERT_TRUE(out.ok()) << ttl::message(*out.error, quote);
  EXPECT_EQ(out.seconds, GetParam().seconds);
}

// The last case is the largest whole number of days that fits: 106751991167300 * 86400 =
// 9223372036854720000, which is 55807 below INT64_MAX, less than one more day. The no-break space
// case splits its literal because a hex escape takes in every hex digit after it, so the '2' of
// "2h" would otherwise join \xA0.
INSTANTIATE_TEST_SUITE_P(
    Texts, TtlAccepted,
    ::testing::Values(
        // bare numbers are seconds
        Accepted{"5", 5}, Accepted{"0", 0}, Accepted{"300", 300}, Accepted{"+7", 7}, Accepted{"007", 7},
        // every unit, in table order
        Accepted{"1s", 1}, Accepted{"2m", 120}, Accepted{"1h", 3600}, Accepted{"1d", 86400},
        Accepted{"1w", 604800}, Accepted{"1y", 31536000}, Accepted{"0h", 0},
        // normalisation: strip white space, lower-case units
        Accepted{" 2h ", 7200}, Accepted{"2H", 7200}, Accepted{"\t\n2h\r\f\v", 7200},
        Accepted{"\xC2\xA0" "2h" "\xE3\x80\x80", 7200},  // no-break space, ideographic space
        // number syntax: sign, underscores between digits, space before the unit
        Accepted{"+2h", 7200}, Accepted{"2 h", 7200}, Accepted{"2\t h", 7200}, Accepted{"1_000s", 1000},
        Accepted{"1_0_0", 100}, Accepted{"2\xE2\x80\x83h", 7200},  // em space before the unit
        // the range limit itself
        Accepted{"9223372036854775807", INT64_MAX}, Accepted{"9223372036854775807s", INT64_MAX},
        Accepted{"106751991167300d", 106751991167300LL * 86400}));

// The subject is the text after stripping and lower-casing, so " -5H " is reported as "-5h". For
// kInvalidNumber it is only the part before the unit letter, for instance "2.5" from "2.5h"; for
// kEmpty it is empty.
struct Rejected {
  const char* text;
  Failure failure;
  const char* subject;
  const char* message;
};
void PrintTo(const Rejected& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class TtlRejected : public ::testing::TestWithParam<Rejected> {};

TEST_P(TtlRejected, FailsWithMessage) {
  const Rejected& c = GetParam();
  auto out = ttl::parse(c.text);
  // Must be fatal: the lines below dereference the error, which an accepted text does not have.
  ASSERT_FALSE(out.ok()) << "accepted as " << out.seconds;
  EXPECT_EQ(out.error->failure, c.failure);
  EXPECT_EQ(out.error->subject, c.subject);
  EXPECT_EQ(ttl::message(*out.error, quote), c.message);
}

constexpr const char* kEmpty = "TTL string cannot be empty. Please provide a value like '2h' or '1d'.";
// UNITS and LARGEST are macros because the cases join them to neighbouring string literals, which
// a const char* constant such as kEmpty does not allow.
#define UNITS "Must be an integer or end with a valid unit: 's', 'm', 'h', 'd', 'w', 'y'."
#define LARGEST "The largest supported TTL is 9223372036854775807 seconds."

// Many cases pin which check wins. "-x" is negative before it is malformed, and "1h30m" ends in a
// unit letter, so "1h30" is read as its number and fails: units cannot be combined. "5 min" ends
// in 'n', which is no unit, so the whole text is the subject. 106751991167301 days come to
// 9223372036854806400 seconds, 30593 over the limit. The upper-case bytes \xC3\x89 come back
// unchanged, so lower-casing does not reach that letter.
INSTANTIATE_TEST_SUITE_P(
    Texts, TtlRejected,
    ::testing::Values(
        Rejected{"", Failure::kEmpty, "", kEmpty},
        Rejected{"   ", Failure::kEmpty, "", kEmpty},
        Rejected{"\xE2\x80\xA8\t", Failure::kEmpty, "", kEmpty},  // line separator
        // the sign is tested before any number is read
        Rejected{"-5", Failure::kNegativeText, "-5", "TTL value cannot be negative. Got '-5'."},
        Rejected{" -5H ", Failure::kNegativeText, "-5h", "TTL value cannot be negative. Got '-5h'."},
        Rejected{"-0", Failure::kNegativeText, "-0", "TTL value cannot be negative. Got '-0'."},
        Rejected{"-0s", Failure::kNegativeText, "-0s", "TTL value cannot be negative. Got '-0s'."},
        Rejected{"-x", Failure::kNegativeText, "-x", "TTL value cannot be negative. Got '-x'."},
        // a unit letter last: the number part must be an integer
        Rejected{"h", Failure::kInvalidNumber, "", "Invalid TTL value: '' is not a valid integer."},
        Rejected{"2.5h", Failure::kInvalidNumber, "2.5", "Invalid TTL value: '2.5' is not a valid integer."},
        Rejected{"1h30m", Failure::kInvalidNumber, "1h30", "Invalid TTL value: '1h30' is not a valid integer."},
        Rejected{"+h", Failure::kInvalidNumber, "+", "Invalid TTL value: '+' is not a valid integer."},
        Rejected{"+ 2h", Failure::kInvalidNumber, "+ 2", "Invalid TTL value: '+ 2' is not a valid integer."},
        Rejected{"++2h", Failure::kInvalidNumber, "++2", "Invalid TTL value: '++2' is not a valid integer."},
        Rejected{"2 0h", Failure::kInvalidNumber, "2 0", "Invalid TTL value: '2 0' is not a valid integer."},
        Rejected{"1__0s", Failure::kInvalidNumber, "1__0", "Invalid TTL value: '1__0' is not a valid integer."},
        Rejected{"_1s", Failure::kInvalidNumber, "_1", "Invalid TTL value: '_1' is not a valid integer."},
        Rejected{"1_s", Failure::kInvalidNumber, "1_", "Invalid TTL value: '1_' is not a valid integer."},
        Rejected{"0x10s", Failure::kInvalidNumber, "0x10", "Invalid TTL value: '0x10' is not a valid integer."},
        Rejected{"1e3s", Failure::kInvalidNumber, "1e3", "Invalid TTL value: '1e3' is not a valid integer."},
        Rejected{"mm", Failure::kInvalidNumber, "m", "Invalid TTL value: 'm' is not a valid integer."},
        // no unit letter last: the whole text must be an integer
        Rejected{"5x", Failure::kInvalidFormat, "5x", "Invalid TTL format: '5x'. " UNITS},
        Rejected{" 5X ", Failure::kInvalidFormat, "5x", "Invalid TTL format: '5x'. " UNITS},
        Rejected{"2.5", Failure::kInvalidFormat, "2.5", "Invalid TTL format: '2.5'. " UNITS},
        Rejected{"1_", Failure::kInvalidFormat, "1_", "Invalid TTL format: '1_'. " UNITS},
        Rejected{"5 min", Failure::kInvalidFormat, "5 min", "Invalid TTL format: '5 min'. " UNITS},
        Rejected{"5\xC3\x89", Failure::kInvalidFormat, "5\xC3\x89", "Invalid TTL format: '5\xC3\x89'. " UNITS},
        Rejected{"\xD9\xA5", Failure::kInvalidFormat, "\xD9\xA5", "Invalid TTL format: '\xD9\xA5'. " UNITS},
        // beyond a signed 64-bit count
        Rejected{"9223372036854775808", Failure::kTextTooLarge, "9223372036854775808",
                 "TTL value is too large. Got '9223372036854775808'. " LARGEST},
        Rejected{"9223372036854775808s", Failure::kTextTooLarge, "9223372036854775808s",
                 "TTL value is too large. Got '9223372036854775808s'. " LARGEST},
        Rejected{"106751991167301D", Failure::kTextTooLarge, "106751991167301d",
                 "TTL value is too large. Got '106751991167301d'. " LARGEST},
        // a syntax error is reported before a range error
        Rejected{"99999999999999999999.5h", Failure::kInvalidNumber, "99999999999999999999.5",
                 "Invalid TTL value: '99999999999999999999.5' is not a valid integer."}));

// Integers skip the text parser, and their value appears in the message without quotes: "Got -1."
// against "Got '-5'." for a text.
TEST(TtlIntegers, NegativeRejectedOthersUnchanged) {
  EXPECT_EQ(ttl::check_seconds(0).seconds, 0);
  EXPECT_EQ(ttl::check_seconds(300).seconds, 300);
  EXPECT_EQ(ttl::check_seconds(INT64_MAX).seconds, INT64_MAX);
  auto out = ttl::check_seconds(-1);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(ttl::message(*out.error, quote), "TTL value cannot be negative. Got -1.");
  // INT64_MIN has no positive counterpart in 64 bits, so forming the message by negating the value
  // would break here. The temporary result lives until the end of the full expression, which keeps
  // its error valid during the call.
  EXPECT_EQ(ttl::message(*ttl::check_seconds(INT64_MIN).error, quote),
            "TTL value cannot be negative. Got -9223372036854775808.");
}

// These failures are built directly, as neither subject comes from a TTL text. Angle brackets show
// whether message called the callback: the type name goes through it, the oversized integer does
// not.
TEST(TtlMessages, SubjectsOfTheBoundaryAreQuotedOnlyWhereTexts) {
  auto upper = [](std::string_view s) { return "<" + std::string(s) + ">"; };
  EXPECT_EQ(ttl::message({Failure::kWrongType, "float"}, upper),
            "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. Got <float>.");
  EXPECT_EQ(ttl::message({Failure::kIntegerTooLarge, "9223372036854775808"}, upper),
            "TTL value is too large. Got 9223372036854775808. " LARGEST);
}

TEST(TtlUnits, TableOrderAndLengths) {
  std::string letters;
  for (const auto& u : ttl::kUnits) letters += u.letter;
  EXPECT_EQ(letters, "smhdwy");
  // Indexes 3, 4 and 5 are day, week and year in the order checked above, so reordering the table
  // breaks these lines too. A week is 7 * 86400 = 604800 seconds and a year is 365 days, with no
  // leap day.
  EXPECT_EQ(ttl::kUnits[4].seconds, 7 * ttl::kUnits[3].seconds);
  EXPECT_EQ(ttl::kUnits[5].seconds, 365 * ttl::kUnits[3].seconds);
}

}  // namespace
