// vorn_core.schema: the record types, gathered from their modules.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_core.schema", "Record types: chunks and graph records.") {
  pyrt::export_from(m, {{"vorn_core.schema.chunk", "Chunk"},
                        {"vorn_core.schema.graph", "Edge"},
                        {"vorn_core.schema.graph", "Node"}});
}
