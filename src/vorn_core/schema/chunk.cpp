// vorn_core.schema.chunk: the stored and returned text unit.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_core/schema/_support/fields.hpp"
#include "vorn_core/schema/chunk.hpp"

namespace py = pybind11;
namespace t = pyrt::t;

PYRT_MODULE("vorn_core.schema.chunk", "The chunk record.") {
  pyrt::RecordBuilder chunk(m, "Chunk",
                            "One stored text unit: an identifier, its content, metadata and, on retrieval, a score.");
  // Two paths lead to a fresh identifier: the factory covers a missing id, the validator that runs
  // before type checking covers an explicit None.
  vorn::core_lib::schema::id_field(chunk, "Identifier of the chunk; a fresh UUID when not given.");
  // Required yet nullable: the caller must pass content, but may pass None.
  chunk.field("content", t::optional(t::builtin("str")), pyrt::RecordBuilder::required(), "Content of the chunk.");
  vorn::core_lib::schema::metadata_field(chunk, "Metadata of the chunk; None is taken as an empty mapping.");
  chunk.field("score", t::optional(t::builtin("float")), py::none(), "Relevance score set by a retrieval, or None.");
  // The class exists only once finish() returns, so all fields must be added above.
  vorn::core_lib::chunk_class.set(chunk.finish());
  pyrt::set_exports(m, {"Chunk"});
}
