// vorn_datastore.core.capabilities.agentic_graph_capability: the read-only
// graph exploration contract for agents, with its direction, position and
// triplet types.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;
using vorn::datastore::capabilities::not_implemented;
using O = py::object;

PYRT_MODULE("vorn_datastore.core.capabilities.agentic_graph_capability",
            "Read-only, context-aware graph exploration for agents.") {
  py::object direction = pyrt::make_str_enum(m, "RelationshipDirection",
                                             {{"OUTGOING", "outgoing"}, {"INCOMING", "incoming"}, {"BOTH", "both"}},
                                             "Direction of a relationship traversal.");
  pyrt::make_str_enum(m, "SearchPosition",
                      {{"SOURCE", "source"}, {"RELATIONSHIP", "relationship"}, {"TARGET", "target"}},
                      "Position in a source-relationship-target pattern that a constrained search looks for.");

  py::module_ graph = py::module_::import("vorn_core.schema.graph");
  pyrt::RecordBuilder triplet(m, "Triplet", "One graph pattern: source node, relationship, target node.");
  triplet.field("source", graph.attr("Node"), pyrt::RecordBuilder::required(), "The source node.")
      .field("relationship", graph.attr("Edge"), pyrt::RecordBuilder::required(),
             "A directed relationship from source to target.")
      .field("target", graph.attr("Node"), pyrt::RecordBuilder::required(), "The target node.");
  triplet.finish();

  pyrt::ClassBuilder cls(m, "BaseAgenticGraphCapability",
                         "Read-only exploration of a graph by AI agents: find the nodes, relationship\n"
                         "types and patterns the graph actually holds.\n\n"
                         "Implementations must never change the graph; ``search_autocomplete`` runs\n"
                         "the caller's pattern in a read-only context of the engine.");
  const py::object ten = py::int_(10);
  cls.abc()
      .abstract_method_body("get_neighborhood", &not_implemented<O, O, O, O>, py::arg("node_id") = py::none(),
                            py::arg("relationship_type") = py::none(), py::arg("target_node_id") = py::none(),
                            py::arg("limit") = ten,
                            py::doc("Up to ``limit`` diverse patterns (triplets) matching the given partial\n"
                                    "constraints; ValueError when none of the three is given."))
      .abstract_method_body("search_node", &not_implemented<O, O, O>, py::arg("query"),
                            py::arg("node_label") = py::none(), py::arg("limit") = ten,
                            py::doc("Nodes whose id, name, title or description contains ``query`` (case\n"
                                    "insensitive), carrying ``node_label`` when it is given."))
      .abstract_method_body("search_relationship", &not_implemented<O, O, O>, py::arg("query"),
                            py::arg("node_label") = py::none(), py::arg("limit") = ten,
                            py::doc("Relationship types whose names contain ``query``, with their use counts,\n"
                                    "one triplet per type."))
      .abstract_method_body("search_rel_of_node", &not_implemented<O, O, O, O>, py::arg("query"),
                            py::arg("node_id"), py::arg("direction") = direction.attr("BOTH"),
                            py::arg("limit") = ten,
                            py::doc("Relationship types matching ``query`` that connect to the node ``node_id``\n"
                                    "in the given direction."))
      .abstract_method_body("search_target_of_rel", &not_implemented<O, O, O, O>, py::arg("query"),
                            py::arg("relationship_type"), py::arg("source_node_id") = py::none(),
                            py::arg("limit") = ten,
                            py::doc("Target nodes matching ``query`` reachable over ``relationship_type``, from\n"
                                    "``source_node_id`` when it is given."))
      .abstract_method_body("search_autocomplete", &not_implemented<O, O, O, O>, py::arg("query"),
                            py::arg("query_pattern"), py::arg("search_var"), py::arg("limit") = ten,
                            py::doc("Nodes that can be bound to ``search_var`` in the partial pattern\n"
                                    "``query_pattern`` and that match ``query``."))
      .abstract_method_body("search_constrained", &not_implemented<O, O, O, O, O, O>, py::arg("query"),
                            py::arg("position"), py::arg("source_node_id") = py::none(),
                            py::arg("relationship_type") = py::none(), py::arg("target_node_id") = py::none(),
                            py::arg("limit") = ten,
                            py::doc("Items at ``position`` of a constrained pattern that match ``query``: nodes\n"
                                    "for SOURCE and TARGET, triplets for RELATIONSHIP."));
  cls.finish();
}
