/*
 * Writes doubles in Python's repr form and joins them into a bracketed list. append_float_repr
 * does the work: it settles nan, infinities and zeros first, takes digits and exponent from
 * std::to_chars, then places the decimal point itself; the other functions wrap it.
 */
#include "core/sql/pg_vector.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vorn::core::sql {

void append_float_repr(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, in scientific form: d[.ddd]e±XX
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  // For -1.25e-03 the sign is already written, the digits become "125" and the exponent -3.
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_at; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // Exponent -3 puts two zeros before the digits: 0.00125.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      // 150 has digits "15" and int_len 3, so one zero is added for "150.0"; 12.5 has "125" and
      // int_len 2, so the point falls inside.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(exponent);
  // Pads to two digits: 1e-05, but 1e+100 stays as it is.
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

std::string float_repr(double value) {
  std::string out;
  append_float_repr(out, value);
  return out;
}

std::string vector_text(const std::vector<double>& values) {
  std::string out = "[";
  out.reserve(values.size() * 12 + 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    append_float_repr(out, values[i]);
  }
  out += ']';
  return out;
}

}  // namespace vorn::core::sql
