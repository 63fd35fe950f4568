/*
 * Converts doubles to text and date-time text to doubles, keeping no state between calls. The
 * float writer lets std::to_chars choose the digits, splits its output into sign, digits and
 * exponent, and lays these out again at the end of the caller's string. The date reader checks
 * shape and ranges itself before mktime sees the fields, and its result depends on the process's
 * time zone.
 */
#include "core/chroma/text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace vorn::core::chroma {

void append_float_repr(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // The shortest round-trip digits, in scientific form: d[.ddd]e[+-]x.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars takes a leading minus but not a plus; with the plus left in, the exponent
  // would stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Python's rule: the decimal point sits after `decpt` digits.
  const int decpt = exponent + 1;
  if (negative) out.push_back('-');
  // 1.5 has digits "15" and decpt 1; 0.0001 has decpt -3, so three zeros follow "0."; 1e16 has
  // decpt 17 and takes the exponent form below.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(decpt));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  const int shown = decpt - 1;
  out.push_back('e');
  out.push_back(shown < 0 ? '-' : '+');
  const int magnitude = shown < 0 ? -shown : shown;
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
}

namespace {

// Accepts plain digits only, no sign or space. After a false return, value may be unset or hold a
// partial number.
bool digits_at(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::optional<double> local_iso_datetime_seconds(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (text.size() < 19 || !digits_at(text, 0, 4, year) || text[4] != '-' || !digits_at(text, 5, 2, month) ||
      text[7] != '-' || !digits_at(text, 8, 2, day) || text[10] != 'T' || !digits_at(text, 11, 2, hour) ||
      text[13] != ':' || !digits_at(text, 14, 2, minute) || text[16] != ':' || !digits_at(text, 17, 2, second))
    return std::nullopt;
  int micro = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20) return std::nullopt;
    int scale = 100000;
    for (std::size_t i = 20; i < text.size(); ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return std::nullopt;
      // The first digit weighs 100000, so ".5" gives 500000. After six digits scale is 0: later
      // ones must still be digits but are dropped without rounding.
      if (scale > 0) {
        micro += (c - '0') * scale;
        scale /= 10;
      }
    }
  }
  static constexpr int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const int last = days_in[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  // mktime would roll 30 February over into March, so impossible dates must be refused before the
  // call.
  if (day > last || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative flag makes mktime work out whether daylight saving time applies; 0 would read
  // summer times as standard time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return static_cast<double>(t) + micro / 1e6;
}

}  // namespace vorn::core::chroma
