/*
 * Translates a caught Python error by the first matching row of an ordered table, or rethrows it.
 */
#include "pyrt/helpers.hpp"

#include "pyrt/task.hpp"
#include "pyrt/text.hpp"

namespace pyrt {

void raise_mapped(py::error_already_set& error, std::initializer_list<ErrorMapping> table) {
  for (const ErrorMapping& row : table)
    if (error.matches(row.from())) raise_from(row.to(), shown(error.value()), error);
  throw error;
}

}  // namespace pyrt
