// vorn_datastore.graph_data_store.mixins.agentic_graph_tools_mixin: the
// exploration tools an agent uses on a graph data store: a guarded read-only
// query and seven searches. The mixin holds no state and implements nothing.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"
#include "vorn_datastore/core/capabilities/agentic_graph_capability.hpp"

namespace py = pybind11;
using vorn::datastore::capabilities::not_implemented;
using O = py::object;

// Builds, at import, one abstract Python class that names the graph exploration methods a store
// must supply. The body creates the shared default values first, then opens a class builder,
// chains one declaration per method onto it and closes it. Each declaration binds the same
// not_implemented template, so what sets the methods apart is their names, argument lists, docs
// and result types. A concrete store inherits the class and overrides the methods, and an agent
// calls them through that store.
PYRT_MODULE("vorn_datastore.graph_data_store.mixins.agentic_graph_tools_mixin",
            "Agentic graph exploration tools for graph data stores.") {
  // One None object serves as the default of every optional argument below. Sharing it between
  // methods is harmless because None is immutable.
  const py::object none = py::none();
  // The common default for limit in the seven methods that take one. read_only_query does not use
  // it: its row bound is max_results, with a default of 100.
  const py::object ten = py::int_(10);
  // The default is the enum member itself, not its name as a string, so an override receives the
  // same type whether or not the caller passes a direction. The lookup runs while the module is
  // being imported, so the enum must be obtainable by then; a failed lookup raises here, before
  // the class is made.
  const py::object both = vorn::datastore::capabilities::relationship_direction_enum().attr("BOTH");
  // The builder collects the declarations that follow. The docstring states the contract for
  // implementers: the read-only promise of read_only_query must be kept by the overriding store,
  // since no checking code stands behind it here.
  pyrt::ClassBuilder cls(m, "AgenticGraphToolsMixin",
                         "Graph exploration and query-generation tools for agents.\n\n"
                         "A store's own ``query`` may write; ``read_only_query`` guarantees that nothing\n"
                         "is written. The seven searches help an agent find the nodes, relationship\n"
                         "types and patterns the graph actually holds.");
  // Each not_implemented instantiation takes one O per declared argument, with self not counted:
  // search_node has query, node_label and limit, hence three, and search_constrained has six. When
  // an argument is added or removed, change the template list and the pyrt::arg list together. The
  // order of the pyrt::arg entries is the positional order that Python callers use, and arguments
  // without a default must stay ahead of those with one.
  cls.abc()
      .abstract_method_body("read_only_query", &not_implemented<O, O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("parameters", "dict[str, Any] | None") = none,
                            pyrt::arg("max_results", "int") = py::int_(100), pyrt::arg("timeout", "int") = py::int_(60),
                            py::doc("Run ``query`` as a validated read-only query (every write refused): at most\n"
                                    "``max_results`` rows, within ``timeout`` seconds."),
                            pyrt::result_type{"list[dict[str, Any]]"})
      .abstract_method_body("get_neighborhood", &not_implemented<O, O, O, O>,
                            pyrt::arg("node_id", "str | None") = none, pyrt::arg("relationship_type", "str | None") = none,
                            pyrt::arg("target_node_id", "str | None") = none, pyrt::arg("limit", "int") = ten,
                            py::doc("Up to ``limit`` diverse patterns (triplets) matching the given partial\n"
                                    "constraints on source node, relationship type and target node."),
                            pyrt::result_type{"list[Triplet]"})
      .abstract_method_body("search_node", &not_implemented<O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("node_label", "str | None") = none, pyrt::arg("limit", "int") = ten,
                            py::doc("Nodes whose id, name, title or description contains ``query`` (case\n"
                                    "insensitive), of ``node_label`` when it is given."),
                            pyrt::result_type{"list[Node]"})
      .abstract_method_body("search_relationship", &not_implemented<O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("node_label", "str | None") = none, pyrt::arg("limit", "int") = ten,
                            py::doc("Relationship types in the graph whose names contain ``query``, with their\n"
                                    "use counts, one triplet per type."),
                            pyrt::result_type{"list[Triplet]"})
      .abstract_method_body("search_rel_of_node", &not_implemented<O, O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("node_id", "str"), pyrt::arg("direction", "RelationshipDirection") = both,
                            pyrt::arg("limit", "int") = ten,
                            py::doc("Relationship types matching ``query`` that connect to the node ``node_id``\n"
                                    "in ``direction``, as triplets for that node."),
                            pyrt::result_type{"list[Triplet]"})
      .abstract_method_body("search_target_of_rel", &not_implemented<O, O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("relationship_type", "str"), pyrt::arg("source_node_id", "str | None") = none,
                            pyrt::arg("limit", "int") = ten,
                            py::doc("Target nodes matching ``query`` reachable over ``relationship_type``, from\n"
                                    "``source_node_id`` when it is given."),
                            pyrt::result_type{"list[Node]"})
      .abstract_method_body("search_autocomplete", &not_implemented<O, O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("query_pattern", "str"), pyrt::arg("search_var", "str"),
                            pyrt::arg("limit", "int") = ten,
                            py::doc("Nodes matching ``query`` that can be bound to ``search_var`` in the partial\n"
                                    "pattern ``query_pattern``."),
                            pyrt::result_type{"list[Node]"})
      .abstract_method_body("search_constrained", &not_implemented<O, O, O, O, O, O>, pyrt::arg("query", "str"),
                            pyrt::arg("position", "SearchPosition"), pyrt::arg("source_node_id", "str | None") = none,
                            pyrt::arg("relationship_type", "str | None") = none,
                            pyrt::arg("target_node_id", "str | None") = none, pyrt::arg("limit", "int") = ten,
                            py::doc("Items at ``position`` of a constrained source-relationship-target pattern\n"
                                    "that match ``query``: nodes for SOURCE and TARGET, triplets for RELATIONSHIP."),
                            pyrt::result_type{"list[Node] | list[Triplet]"});
  // Comes after the last declaration, because it completes the class. No exported handle is
  // passed, unlike in the concrete stores, so this call gives C++ code no handle for reaching the
  // class.
  cls.finish();
}
