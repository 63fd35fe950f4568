// The Milvus filter expression of a caller's filter, for every module of the
// back end: the native translation (core/milvus/expression.hpp) run once per
// call, its refusals raised as the Python errors they name.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "core/milvus/expression.hpp"

namespace vorn::datastore::milvus {

namespace py = pybind11;

// Raises the Python error of a refusal (ValueError, TypeError or NotImplementedError).
[[noreturn]] void raise_expression_error(const core::milvus::ExpressionError& e);

// The expression of a QueryFilter, a lone FilterClause or None: nullopt when
// there is no filter or no entry in it, else the text (empty when only empty
// groups remain).
std::optional<std::string> expression_of(py::handle filters);

// The expression as sent to the engine: the empty text for none.
inline std::string expression_text(py::handle filters) { return expression_of(filters).value_or(std::string()); }

}  // namespace vorn::datastore::milvus
