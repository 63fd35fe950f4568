// The walk out from the vertices whose properties match, shared by the
// NebulaGraph capability and the store-per-engine NebulaGraph store: the start
// statement, one GO statement per start vertex, the rows turned into node and
// relationship records, the property selection and the merge.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/task.hpp"

namespace vorn::datastore::nebula {

// How the two families differ: the method that runs the statements
// ("retrieve" or "query"), and whether a boolean start value is written as
// True/False (else true/false).
struct TraversalFamily {
  const char* runner;
  bool python_bools;
};
inline constexpr TraversalFamily kCapabilityTraversal{"retrieve", false};
inline constexpr TraversalFamily kStoreTraversal{"query", true};

// ValueError "node_properties cannot be empty" / "depth must be at least 1";
// then `_find_starting_nodes`, and per start vertex `_execute_traversal`,
// `_build_graph_structures` and `_filter_properties` through `self`; the first
// record of an id wins. (nodes, relationships).
pyrt::Task traverse_graph(pybind11::object self, pybind11::object node_properties,
                          pybind11::object extracted_node_properties,
                          pybind11::object extracted_relationship_properties, pybind11::object depth);
// The start statement through the family's runner: [(id, node record), ...].
pyrt::Task find_starting_nodes(pybind11::object self, pybind11::object node_properties, TraversalFamily family);
// The GO statement through the family's runner: its rows unchanged.
pyrt::Task execute_traversal(pybind11::object self, pybind11::object start_node_id, pybind11::object depth,
                             TraversalFamily family);

pybind11::tuple build_graph_structures(pybind11::handle start_node_id, pybind11::handle start_node_data,
                                       pybind11::handle traverse_results);
void process_node(pybind11::handle record, pybind11::handle nodes_dict);
void process_relationship(pybind11::handle record, pybind11::handle relationships_dict);
void filter_properties(pybind11::handle nodes_dict, pybind11::handle relationships_dict,
                       pybind11::handle extracted_node_properties, pybind11::handle extracted_relationship_properties);
pybind11::dict extract_properties(pybind11::handle properties, pybind11::handle property_names);

// The statements, as sent.
std::string start_statement(pybind11::handle node_properties, bool python_bools);
std::string traversal_statement(pybind11::handle start_node_id, pybind11::handle depth);

template <const TraversalFamily& F>
pyrt::Task find_starting_nodes_of(pybind11::object self, pybind11::object node_properties) {
  return find_starting_nodes(std::move(self), std::move(node_properties), F);
}
template <const TraversalFamily& F>
pyrt::Task execute_traversal_of(pybind11::object self, pybind11::object start_node_id, pybind11::object depth) {
  return execute_traversal(std::move(self), std::move(start_node_id), std::move(depth), F);
}

// The private steps of the walk, registered on a class of the family F.
template <const TraversalFamily& F>
void register_traversal_steps(pyrt::ClassBuilder& cls) {
  using pyrt::arg;
  namespace py = pybind11;
  const char* records = "dict[str, Any]";
  cls.method("_find_starting_nodes", &find_starting_nodes_of<F>, arg("node_properties", records),
             pyrt::result_type{"list[tuple[str, dict[str, Any]]]"},
             "The vertices (any tag) whose properties equal every pair of ``node_properties``,\n"
             "as (id, node record) in row order; ValueError for a key that is not a plain name.")
      .method("_execute_traversal", &execute_traversal_of<F>, arg("start_node_id", "str"), arg("depth", "int"),
              pyrt::result_type{"list[dict[str, Any]]"},
              "The rows of the GO statement walking 1 to ``depth`` steps, both ways, from the\n"
              "vertex ``start_node_id`` (written as a string literal).")
      .method("_build_graph_structures",
              [](py::object, py::object id, py::object data, py::object rows) {
                return build_graph_structures(id, data, rows);
              },
              arg("start_node_id", "str"), arg("start_node_data", records), arg("traverse_results", "list[dict[str, Any]]"),
              pyrt::result_type{"tuple[dict[str, Any], dict[str, Any]]"},
              "(nodes by id, starting with the start vertex; relationships by id) from the rows,\n"
              "the first record of an id kept.")
      .method("_process_node",
              [](py::object, py::object record, py::object nodes) {
                process_node(record, nodes);
                return py::none();
              },
              arg("record", records), arg("nodes_dict", records), pyrt::result_type{"None"},
              "Add the row's vertex unless its id is empty, null or zero, or already there.")
      .method("_process_relationship",
              [](py::object, py::object record, py::object relationships) {
                process_relationship(record, relationships);
                return py::none();
              },
              arg("record", records), arg("relationships_dict", records), pyrt::result_type{"None"},
              "Add the row's edge under \"<src>-[<type>@<rank>]-><dst>\" unless that id is there.")
      .method("_filter_properties",
              [](py::object, py::object nodes, py::object relationships, py::object node_names,
                 py::object relationship_names) {
                filter_properties(nodes, relationships, node_names, relationship_names);
                return py::none();
              },
              arg("nodes_dict", records), arg("relationships_dict", records),
              arg("extracted_node_properties", "list[str] | None"),
              arg("extracted_relationship_properties", "list[str] | None"), pyrt::result_type{"None"},
              "Narrow each record's properties to the non-empty list of names of its kind.")
      .method("_extract_properties",
              [](py::object, py::object properties, py::object names) { return extract_properties(properties, names); },
              arg("properties", records), arg("property_names", "list[str]"), pyrt::result_type{"dict[str, Any]"},
              "The named properties that are present, unwrapped, in the order of the names.");
}

}  // namespace vorn::datastore::nebula
