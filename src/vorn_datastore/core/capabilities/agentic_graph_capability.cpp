// vorn_datastore.core.capabilities.agentic_graph_capability: the read-only
// graph exploration contract for agents, with its direction, position and
// triplet types.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"
#include "vorn_datastore/core/capabilities/agentic_graph_capability.hpp"

namespace py = pybind11;
using vorn::datastore::capabilities::not_implemented;
using O = py::object;

// The steps run in dependency order. The enums come first because the class at the end takes a
// member of one of them as a default argument, and the triplet record needs the graph schema
// imported before its fields can be typed. An exception in an early step ends the module's setup,
// so the handles set further down are then left unset.
PYRT_MODULE("vorn_datastore.core.capabilities.agentic_graph_capability",
            "Read-only, context-aware graph exploration for agents.") {
  // In each pair the member's name comes first and its string value second. The object is kept
  // because `search_rel_of_node` below reads BOTH from it by name, so renaming that member breaks
  // the import of this module.
  py::object direction = pyrt::make_str_enum(m, "RelationshipDirection",
                                             {{"OUTGOING", "outgoing"}, {"INCOMING", "incoming"}, {"BOTH", "both"}},
                                             "Direction of a relationship traversal.");
  // The three values are spelled like the field names of Triplet below, so a position says which
  // part of a triplet is searched for.
  py::object position = pyrt::make_str_enum(m, "SearchPosition",
                      {{"SOURCE", "source"}, {"RELATIONSHIP", "relationship"}, {"TARGET", "target"}},
                      "Position in a source-relationship-target pattern that a constrained search looks for.");

  // Node and Edge are fetched as real classes, not as names in a string, so the schema module must
  // be importable at this point; if it is not, the import of this module fails with the same
  // error.
  py::module_ graph = py::module_::import("vorn_core.schema.graph");
  // None of the three fields has a default: a triplet stands for a complete pattern, and a partial
  // one is expressed by the optional arguments of the search methods instead.
  pyrt::RecordBuilder triplet(m, "Triplet", "One graph pattern: source node, relationship, target node.");
  triplet.field("source", graph.attr("Node"), pyrt::RecordBuilder::required(), "The source node.")
      .field("relationship", graph.attr("Edge"), pyrt::RecordBuilder::required(),
             "A directed relationship from source to target.")
      .field("target", graph.attr("Node"), pyrt::RecordBuilder::required(), "The target node.");
  // The builder only collects fields until this call, whose result is the class that the handle
  // below must hold.
  py::object triplet_made = triplet.finish();
  // The handles are the ones declared in the header for C++ code in other modules. They receive
  // the same objects that Python sees, so identity and instance checks agree on both sides.
  vorn::datastore::capabilities::relationship_direction_enum.set(direction);
  vorn::datastore::capabilities::search_position_enum.set(position);
  vorn::datastore::capabilities::triplet_class.set(triplet_made);

  // The methods have no working body here. The docstrings state rules that an implementation has
  // to keep itself, such as the ValueError of `get_neighborhood` when no constraint is given,
  // since nothing in this class checks them.
  pyrt::ClassBuilder cls(m, "BaseAgenticGraphCapability",
                         "Read-only exploration of a graph by AI agents: find the nodes, relationship\n"
                         "types and patterns the graph actually holds.\n\n"
                         "Implementations must never change the graph; ``search_autocomplete`` runs\n"
                         "the caller's pattern in a read-only context of the engine.");
  // One Python int serves as the default `limit` of all the methods, so a change here moves them
  // together. An implementation that overrides a method brings its own signature and has to repeat
  // the default.
  const py::object ten = py::int_(10);
  // The number of O in each `not_implemented` equals the number of arguments listed after it:
  // `search_constrained` has six, for query, position, the three optional constraints and limit.
  // Adding a parameter means changing both places.
  cls.abc()
      .abstract_method_body("get_neighborhood", &not_implemented<O, O, O, O>, pyrt::arg("node_id", "str | None") = py::none(),
                            pyrt::arg("relationship_type", "str | None") = py::none(), pyrt::arg("target_node_id", "str | None") = py::none(),
                            pyrt::arg("limit", "int") = ten,
                            py::doc("Up to ``limit`` diverse patterns (triplets) matching the given partial\n"
                                    "constraints; ValueError when none of the three is given."), pyrt::result_type{"list[Triplet]"})
      .abstract_method_body("search_node", &not_implemented<O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("node_label", "str | None") = py::none(), pyrt::arg("limit", "int") = ten,
                            py::doc("Nodes whose id, name, title or description contains ``query`` (case\n"
                                    "insensitive), carrying ``node_label`` when it is given."), pyrt::result_type{"list[Node]"})
      .abstract_method_body("search_relationship", &not_implemented<O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("node_label", "str | None") = py::none(), pyrt::arg("limit", "int") = ten,
                            py::doc("Relationship types whose names contain ``query``, with their use counts,\n"
                                    "one triplet per type."), pyrt::result_type{"list[Triplet]"})
      .abstract_method_body("search_rel_of_node", &not_implemented<O, O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("node_id", "str"), pyrt::arg("direction", "RelationshipDirection") = direction.attr("BOTH"),
                            pyrt::arg("limit", "int") = ten,
                            py::doc("Relationship types matching ``query`` that connect to the node ``node_id``\n"
                                    "in the given direction."), pyrt::result_type{"list[Triplet]"})
      .abstract_method_body("search_target_of_rel", &not_implemented<O, O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("relationship_type", "str"), pyrt::arg("source_node_id", "str | None") = py::none(),
                            pyrt::arg("limit", "int") = ten,
                            py::doc("Target nodes matching ``query`` reachable over ``relationship_type``, from\n"
                                    "``source_node_id`` when it is given."), pyrt::result_type{"list[Node]"})
      .abstract_method_body("search_autocomplete", &not_implemented<O, O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("query_pattern", "str"), pyrt::arg("search_var", "str"), pyrt::arg("limit", "int") = ten,
                            py::doc("Nodes that can be bound to ``search_var`` in the partial pattern\n"
                                    "``query_pattern`` and that match ``query``."), pyrt::result_type{"list[Node]"})
      .abstract_method_body("search_constrained", &not_implemented<O, O, O, O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("position", "SearchPosition"), pyrt::arg("source_node_id", "str | None") = py::none(),
                            pyrt::arg("relationship_type", "str | None") = py::none(), pyrt::arg("target_node_id", "str | None") = py::none(),
                            pyrt::arg("limit", "int") = ten,
                            py::doc("Items at ``position`` of a constrained pattern that match ``query``: nodes\n"
                                    "for SOURCE and TARGET, triplets for RELATIONSHIP."), pyrt::result_type{"list[Node] | list[Triplet]"});
  // This comes last, once the chain above has added the methods, and passes the handle through
  // which C++ code elsewhere reaches the class.
  cls.finish(vorn::datastore::capabilities::agentic_graph_capability_base);
}
