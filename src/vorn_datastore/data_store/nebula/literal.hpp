// The nGQL literal form of Python values, shared by the translator and the
// capability's statements (the engine takes no bound parameters).
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace vorn::datastore::nebula {

// NULL, true/false, an int's own digits (a subclass's __str__ / __repr__
// never reach the text; ValueError beyond the signed 64-bit range), a float's shortest repr (ValueError for NaN and
// infinity), a text quoted with backslashes doubled and then double quotes
// escaped (a text enum member: its value), a list bracketed element by
// element; an enumeration member with a text value that text; anything else
// the quoted text of its str().
std::string literal(pybind11::handle value);
void append_literal(std::string& out, pybind11::handle value);
// The quoted text of str(value): the vertex id of an identifier value.
std::string quoted_display(pybind11::handle value);
// The quoted form of a text's own characters.
std::string quoted(pybind11::handle text);

}  // namespace vorn::datastore::nebula
