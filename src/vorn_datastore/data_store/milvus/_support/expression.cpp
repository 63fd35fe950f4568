/*
 * Turns a Python filter into Milvus expression text by way of the native filter tree, and gives
 * the translator's refusals their Python exception types.
 */
#include "vorn_datastore/data_store/milvus/_support/expression.hpp"

#include "vorn_datastore/core/filters/_support/native.hpp"

namespace vorn::datastore::milvus {

void raise_expression_error(const core::milvus::ExpressionError& e) {
  switch (e.kind()) {
    case core::milvus::ErrorKind::Type:
      throw py::type_error(e.what());
    case core::milvus::ErrorKind::NotImplemented:
      PyErr_SetString(PyExc_NotImplementedError, e.what());
      throw py::error_already_set();
    case core::milvus::ErrorKind::Value:
      break;
  }
  throw py::value_error(e.what());
}

std::optional<std::string> expression_of(py::handle filters) {
  if (filters.is_none()) return std::nullopt;
  // Conversion stays outside the try, so an error raised there reaches the caller as it is.
  core::FilterTree tree = to_native_filter(filters);
  try {
    return core::milvus::translate(tree);
  } catch (const core::milvus::ExpressionError& e) {
    raise_expression_error(e);
  }
}

}  // namespace vorn::datastore::milvus
