/*
 * Turns a TTL given as an integer or as text into seconds, and turns failures into readable
 * messages. Text is normalised first, and then its last character decides whether it is read as a
 * number with a unit or as a bare number; both readings share one integer parser. A bad value is
 * not thrown but travels in the returned Outcome, whose Error holds the kind of failure and the
 * text that message later puts into a sentence.
 */
#include "core/ttl/ttl.hpp"

#include <limits>

namespace vorn::core::ttl {
namespace {

// Python's str.isspace: ASCII controls 9-13 and 28-31, the blank, and the
// Unicode spaces and separators.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the UTF-8 sequence that starts with `lead`, or 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The caller passes a `len` from sequence_length and makes sure that many bytes exist.
// Continuation bytes are not verified, only their low six bits are used: E2 80 83 gives 0x2000 | 0
// | 3 = U+2003, a space.
char32_t decode(std::string_view s, std::size_t at, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  switch (len) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                    (b(3) & 0x3F);
  }
}

// Length in bytes of the white-space character at the front, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t len = sequence_length(static_cast<unsigned char>(s[0]));
  // A stray continuation byte or a sequence cut off by the end counts as no space, which also
  // keeps decode inside the text.
  if (len == 0 || len > s.size()) return 0;
  return is_space(decode(s, 0, len)) ? len : 0;
}

// Length in bytes of the white-space character at the back, or 0.
std::size_t space_at_back(std::string_view s) {
  // back up over at most three continuation bytes to the lead byte
  std::size_t start = s.size();
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80; ++k) --start;
  if (start == 0) return 0;
  --start;
  std::size_t len = sequence_length(static_cast<unsigned char>(s[start]));
  // The lead byte must account for exactly the bytes up to the end. In "h" followed by a lone
  // 0x85, the lead found is "h" with length 1 while two bytes remain, so nothing is stripped.
  if (len != s.size() - start) return 0;
  return is_space(decode(s, start, len)) ? len : 0;
}

// True for empty text as well, so parse_integer accepts a number with nothing after it.
bool only_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = space_at_front(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string normalise(std::string_view text) {
  for (std::size_t n; (n = space_at_front(text)) != 0;) text.remove_prefix(n);
  for (std::size_t n; (n = space_at_back(text)) != 0;) text.remove_suffix(n);
  std::string out(text);
  // Only bytes A to Z change, so multi-byte sequences stay intact.
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Syntax and range errors stay apart because parse reports them as different failures.
enum class Number { kOk, kInvalid, kOverflow };

// An optional "+", decimal digits with single underscores between digits,
// then optional white space. Syntax errors win over range errors.
Number parse_integer(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  if (i >= s.size() || !is_digit(s[i])) return Number::kInvalid;
  bool overflow = false;
  std::int64_t value = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      // After the first overflow the short-circuit skips the arithmetic, but the loop still walks
      // the remaining digits so that a syntax error behind them is found.
      overflow = overflow || __builtin_mul_overflow(value, 10, &value) ||
                 __builtin_add_overflow(value, s[i] - '0', &value);
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      // An underscore is passed only when a digit follows: "1_000" reads as 1000, while "1_" and
      // "1__0" stop here and fail the check below.
      ++i;
    } else {
      break;
    }
  }
  // Trailing space is allowed because the unit letter has already been cut off: "2 h" arrives here
  // as "2 ".
  if (!only_space(s.substr(i))) return Number::kInvalid;
  if (overflow) return Number::kOverflow;
  // `out` is written only on success.
  out = value;
  return Number::kOk;
}

// Matches lower-case letters only, so it relies on normalise having run.
std::optional<std::int64_t> unit_seconds(char letter) {
  for (const Unit& u : kUnits)
    if (u.letter == letter) return u.seconds;
  return std::nullopt;
}

Outcome fail(Failure f, std::string subject = {}) { return Outcome{0, Error{f, std::move(subject)}}; }

std::string unit_list() {
  std::string out;
  for (const Unit& u : kUnits) {
    if (!out.empty()) out += ", ";
    out += '\'';
    out += u.letter;
    out += '\'';
  }
  return out;
}

}  // namespace

Outcome check_seconds(std::int64_t seconds) {
  if (seconds < 0) return fail(Failure::kNegativeInteger, std::to_string(seconds));
  return Outcome{seconds, std::nullopt};
}

Outcome parse(std::string_view text) {
  std::string norm = normalise(text);
  if (norm.empty()) return fail(Failure::kEmpty);
  // Tested before the unit, so "-5h" is reported as negative rather than as a bad number.
  // parse_integer accepts no minus sign, so the numbers below are zero or more.
  if (norm.front() == '-') return fail(Failure::kNegativeText, norm);

  std::int64_t number = 0;
  if (auto unit = unit_seconds(norm.back())) {
    // A view into `norm`, hence the copy when it becomes the subject of an error. For a lone "h"
    // it is empty, which gives kInvalidNumber.
    std::string_view number_part = std::string_view(norm).substr(0, norm.size() - 1);
    switch (parse_integer(number_part, number)) {
      case Number::kInvalid: return fail(Failure::kInvalidNumber, std::string(number_part));
      case Number::kOverflow: return fail(Failure::kTextTooLarge, norm);
      case Number::kOk: break;
    }
    std::int64_t seconds = 0;
    // A number that fits may still overflow once multiplied: "2h" gives 2 * 3600 = 7200, but
    // "292471208678y" exceeds 64 bits.
    if (__builtin_mul_overflow(number, *unit, &seconds)) return fail(Failure::kTextTooLarge, norm);
    return Outcome{seconds, std::nullopt};
  }
  switch (parse_integer(norm, number)) {
    // Without a known unit the whole text is at fault, so "10x" is named in full.
    case Number::kInvalid: return fail(Failure::kInvalidFormat, norm);
    case Number::kOverflow: return fail(Failure::kTextTooLarge, norm);
    case Number::kOk: break;
  }
  return Outcome{number, std::nullopt};
}

// Integer subjects and the type-independent texts are inserted as they are; `quote` is called only
// for the others, and must then hold a callable.
std::string message(const Error& error, const Quote& quote) {
  static const std::string kLargest = std::to_string(std::numeric_limits<std::int64_t>::max());
  const std::string& s = error.subject;
  switch (error.failure) {
    case Failure::kNegativeInteger:
      return "TTL value cannot be negative. Got " + s + ".";
    case Failure::kIntegerTooLarge:
      return "TTL value is too large. Got " + s + ". The largest supported TTL is " + kLargest + " seconds.";
    case Failure::kWrongType:
      return "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. Got " + quote(s) + ".";
    case Failure::kEmpty:
      return "TTL string cannot be empty. Please provide a value like '2h' or '1d'.";
    case Failure::kNegativeText:
      return "TTL value cannot be negative. Got " + quote(s) + ".";
    case Failure::kInvalidNumber:
      return "Invalid TTL value: " + quote(s) + " is not a valid integer.";
    case Failure::kInvalidFormat:
      return "Invalid TTL format: " + quote(s) + ". Must be an integer or end with a valid unit: " + unit_list() + ".";
    case Failure::kTextTooLarge:
      return "TTL value is too large. Got " + quote(s) + ". The largest supported TTL is " + kLargest + " seconds.";
  }
  return {};
}

}  // namespace vorn::core::ttl
