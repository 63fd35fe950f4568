// vorn_core.schema: the record types, gathered from their modules.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_core.schema", "Record types: chunks and graph records.") {
  pyrt::reexport(m, "vorn_core.schema.chunk", "Chunk");
  pyrt::reexport(m, "vorn_core.schema.graph", "Node");
  pyrt::reexport(m, "vorn_core.schema.graph", "Edge");
  pyrt::set_exports(m, {"Chunk", "Edge", "Node"});
}
