// Time-to-live parsing: a whole number of seconds, or a short text made of a
// number and a unit letter ("2h", "1d"), turned into seconds.
//
// Counts are signed 64-bit; a value or product beyond that range is reported
// as a failure of its own (kIntegerTooLarge / kTextTooLarge).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core::ttl {

struct Unit {
  char letter;
  std::int64_t seconds;
};

// In this order; messages list the units in this order too.
inline constexpr std::array<Unit, 6> kUnits{{
    {'s', 1},
    {'m', 60},
    {'h', 3600},
    {'d', 86400},
    {'w', 604800},
    {'y', 31536000},
}};

enum class Failure {
  kNegativeInteger,  // subject: the integer in decimal
  kIntegerTooLarge,  // subject: the integer in decimal
  kWrongType,        // subject: the type name of the argument
  kEmpty,            // no subject
  kNegativeText,     // subject: the normalised text
  kInvalidNumber,    // subject: the number part before the unit letter
  kInvalidFormat,    // subject: the normalised text
  kTextTooLarge,     // subject: the normalised text
};

struct Error {
  Failure failure;
  std::string subject;
};

struct Outcome {
  std::int64_t seconds = 0;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Integer input: rejects negative counts, returns the others unchanged.
Outcome check_seconds(std::int64_t seconds);

// Text input (UTF-8; surrogates encoded as three-byte sequences are taken as
// ordinary characters). The text is stripped of white space (the characters
// Python's str.isspace accepts) and its ASCII letters are lower-cased first;
// every failure names that normalised text or its number part.
Outcome parse(std::string_view text);

// How a text subject is quoted in a message (the Python layer passes repr).
using Quote = std::function<std::string(std::string_view)>;

// The full message of a failure.
std::string message(const Error& error, const Quote& quote);

}  // namespace vorn::core::ttl
