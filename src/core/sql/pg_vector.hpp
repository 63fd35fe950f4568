// The pgvector text form of a vector, "[1.0,2.5,-3.0]": each number written
// as Python's repr of a float writes it (shortest round-trip digits;
// positional for exponents -4 to 15, else scientific with a two-digit
// exponent at least; nan, inf, -inf).
#pragma once

#include <string>
#include <vector>

namespace vorn::core::sql {

// One number in that form.
void append_float_repr(std::string& out, double value);
std::string float_repr(double value);

// "[" + the numbers joined by "," + "]".
std::string vector_text(const std::vector<double>& values);

}  // namespace vorn::core::sql
