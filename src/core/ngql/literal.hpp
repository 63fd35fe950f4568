// nGQL literals: values written into statement text for an engine that takes
// no bound parameters.
//
//   literal(Value(Array{1, "x", Array{true, nullptr}}))  // [1, "x", [true, NULL]]
//   quote("a\"b")                                        // "a\"b"
//
// Texts: every backslash doubled first, then every double quote escaped;
// nothing else changes. Floats: Python's shortest repr ("2.0", "1e-05",
// "-0.0"). NaN and the infinities have no literal: NoLiteral.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/cypher/where.hpp"
#include "core/value/value.hpp"

namespace vorn::core::ngql {

class NoLiteral : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The double-quoted, escaped form of `text` (UTF-8, passed through unchanged).
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);
// Python's repr of a finite float; NoLiteral for NaN and the infinities.
std::string float_literal(double value);
// NULL, true/false, digits, a float, a quoted text, a bracketed list; an
// object is written as the quoted text of its Python display form.
std::string literal(const Value& value);

// Every clause's value written in as its literal; nothing bound.
class LiteralRenderer final : public cypher::Renderer {
 public:
  std::string placeholder(std::size_t number, const Value& value) const override;
  std::optional<std::string> parameter_name(std::size_t number) const override;
};

}  // namespace vorn::core::ngql
