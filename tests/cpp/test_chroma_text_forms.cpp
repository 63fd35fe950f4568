/*
 * Checks how floats, JSON characters and local date-times are turned into or read from text, by
 * comparing fixed inputs with exact results. Two small helpers wrap the appending writers so that
 * each check starts from an empty string. The date-time test changes the time zone of the whole
 * process, and that setting stays in force afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "core/chroma/text_forms.hpp"

namespace ch = vorn::core::chroma;

namespace {

std::string repr(double d) {
  std::string out;
  ch::append_float_repr(out, d);
  return out;
}

std::string escaped(std::uint32_t cp) {
  std::string out;
  ch::append_json_char(out, cp);
  return out;
}

// The rows sit on both sides of each change of notation: 1e15 is written out while 1e16 takes an
// exponent, and 0.0001 is written out while 0.00001 becomes 1e-05. Exponents have a sign and at
// least two digits, and negative zero keeps its sign.
TEST(ChromaFloatRepr, WritesAsTheHostWritesFloats) {
  EXPECT_EQ(repr(1.0), "1.0");
  EXPECT_EQ(repr(-0.0), "-0.0");
  EXPECT_EQ(repr(0.1), "0.1");
  EXPECT_EQ(repr(3.14), "3.14");
  EXPECT_EQ(repr(100000.0), "100000.0");
  EXPECT_EQ(repr(1e15), "1000000000000000.0");
  EXPECT_EQ(repr(1e16), "1e+16");
  EXPECT_EQ(repr(1.5e16), "1.5e+16");
  EXPECT_EQ(repr(0.0001), "0.0001");
  EXPECT_EQ(repr(0.00001), "1e-05");
  EXPECT_EQ(repr(1.2345e-7), "1.2345e-07");
  EXPECT_EQ(repr(123456789.125), "123456789.125");
  EXPECT_EQ(repr(5e-324), "5e-324");
  EXPECT_EQ(repr(1.7976931348623157e308), "1.7976931348623157e+308");
  EXPECT_EQ(repr(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(repr(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(repr(-std::numeric_limits<double>::infinity()), "-Infinity");
}

// A code point above 0xffff takes two escapes: 0x1f600 less 0x10000 is 0xf600, whose upper ten
// bits give d83d and lower ten de00. A lone surrogate is escaped as it stands.
TEST(ChromaJsonChar, EscapesEverythingOutsidePrintableAscii) {
  EXPECT_EQ(escaped('a'), "a");
  EXPECT_EQ(escaped('/'), "/");
  EXPECT_EQ(escaped('"'), "\\\"");
  EXPECT_EQ(escaped('\\'), "\\\\");
  EXPECT_EQ(escaped('\n'), "\\n");
  EXPECT_EQ(escaped('\b'), "\\b");
  EXPECT_EQ(escaped(0x01), "\\u0001");
  EXPECT_EQ(escaped(0x7f), "\\u007f");
  EXPECT_EQ(escaped(0xe9), "\\u00e9");
  EXPECT_EQ(escaped(0xd800), "\\ud800");
  EXPECT_EQ(escaped(0x1f600), "\\ud83d\\ude00");
}

TEST(ChromaLocalDateTime, ReadsTheExactShapeAsLocalTime) {
  // Local time must equal UTC for the fixed second counts below to hold on any machine; tzset
  // makes the C library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(ch::local_iso_datetime_seconds("2025-11-18T12:23:58"), 1763468638.0);
  EXPECT_DOUBLE_EQ(*ch::local_iso_datetime_seconds("2025-11-18T12:23:58.5"), 1763468638.5);
  EXPECT_DOUBLE_EQ(*ch::local_iso_datetime_seconds("2025-11-18T12:23:58.1234567"), 1763468638.123456);
  EXPECT_EQ(ch::local_iso_datetime_seconds("2024-02-29T00:00:00"), 1709164800.0);
  // Each text breaks the shape or a range in one place, such as a zone suffix, a space for the T,
  // or 29 February in 2025, which is no leap year.
  for (const char* other : {"2025-11-18T12:23:58Z", "2025-11-18 12:23:58", "2025-11-18", "2025-11-18T12:23",
                            "2025-13-18T12:23:58", "2025-02-29T00:00:00", "2025-01-01T24:00:00",
                            "2025-01-01T00:00:60", "2025-11-18T12:23:58.", "2025-11-18t12:23:58", ""})
    EXPECT_FALSE(ch::local_iso_datetime_seconds(other).has_value()) << other;
}

}  // namespace
