// What the Redis modules share at the Python boundary: the filterable field
// configurations read once into native form, the translation errors raised
// as Python's, and the module's "redis_query" logger.
#pragma once

#include <pybind11/pybind11.h>

#include "core/redis/query_syntax.hpp"

namespace vorn::datastore::redis {

namespace py = pybind11;

// The configurations as the query syntax reads them: "name" (empty when
// absent or not text) and "type" (lower-cased text, "text" when absent) of
// each mapping; an entry that is not a mapping reads as empty.
core::redis::FieldConfigs field_configs(py::handle list);

// TypeError, ValueError or NotImplementedError with the message.
[[noreturn]] void raise_translation_error(const core::redis::TranslationError& error);

// The logger named "redis_query".
py::object query_logger();

// The translator's configurations: its `_get_filterable_fields()`, read into
// native form (an empty list for None).
core::redis::FieldConfigs translator_fields(py::handle translator);

}  // namespace vorn::datastore::redis
