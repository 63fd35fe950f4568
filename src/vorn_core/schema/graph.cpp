// vorn_core.schema.graph: graph node and relationship records.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_core/schema/_support/fields.hpp"
#include "vorn_core/schema/graph.hpp"

namespace py = pybind11;
namespace t = pyrt::t;

PYRT_MODULE("vorn_core.schema.graph", "Graph node and relationship records.") {
  pyrt::RecordBuilder node(m, "Node", "A graph node: identifier, label and further properties.");
  // The same helper as for chunks and edges, so a node's id is text and an explicit None also
  // gives a new UUID.
  vorn::core_lib::schema::id_field(node, "Identifier value of the node; a fresh UUID when not given.");
  // Required and not nullable, unlike the id: leaving it out or passing None is an error.
  node.field("type", t::builtin("str"), pyrt::RecordBuilder::required(), "Label of the node.");
  vorn::core_lib::schema::metadata_field(node, "Further properties of the node; None is taken as an empty mapping.");
  vorn::core_lib::node_class.set(node.finish());

  pyrt::RecordBuilder edge(m, "Edge", "A graph relationship between two nodes, given by their identifier values.");
  vorn::core_lib::schema::id_field(edge, "Identifier of the relationship; a fresh UUID when not given.");
  // Both ends are plain texts, and nothing here checks that nodes with those identifiers exist. A
  // caller linking two nodes must therefore pass on their id values, including generated ones.
  edge.field("type", t::builtin("str"), pyrt::RecordBuilder::required(), "Type of the relationship.")
      .field("source_id", t::builtin("str"), pyrt::RecordBuilder::required(), "Identifier value of the source node.")
      .field("target_id", t::builtin("str"), pyrt::RecordBuilder::required(), "Identifier value of the target node.");
  vorn::core_lib::schema::metadata_field(edge, "Properties of the relationship; None is taken as an empty mapping.");
  // Each class has its own slot, filled as soon as its builder is finished.
  vorn::core_lib::edge_class.set(edge.finish());

  pyrt::set_exports(m, {"Node", "Edge"});
}
