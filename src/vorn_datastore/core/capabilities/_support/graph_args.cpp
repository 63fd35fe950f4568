// The graph capability's conversion of records and of the older upsert
// arguments into one parameter form.
#include "vorn_datastore/core/capabilities/_support/graph_args.hpp"

#include <string>

#include "pyrt/convert.hpp"

namespace py = pybind11;

namespace vorn::datastore::capabilities {
namespace {

// A copy of non-empty metadata; None for empty or absent metadata.
py::object properties_of(py::handle metadata) {
  // None is tested first, then Python truth, so {} also ends as None and callers have a single
  // form for "no properties".
  if (metadata.is_none() || !pyrt::truth(metadata)) return py::none();
  py::dict copy;
  // Merging into a new dict accepts mappings other than dict and keeps later key changes away from
  // the record. The copy is shallow: nested values are still shared. A failed merge leaves a
  // Python error set, which is rethrown here.
  if (PyDict_Merge(copy.ptr(), metadata.ptr(), 1) < 0) throw py::error_already_set();
  return copy;
}

}  // namespace

py::tuple node_to_legacy_params(py::object node) {
  py::object label = node.attr("type");
  py::object id = node.attr("id");
  py::object metadata = node.attr("metadata");
  // A record is identified by its id, so the identifier key is the fixed word "id". A node with
  // type "Person", id "p1" and empty metadata gives ("Person", "id", "p1", None).
  return py::make_tuple(label, "id", id, properties_of(metadata));
}

py::tuple edge_to_legacy_params(py::object edge) {
  py::object source = edge.attr("source_id");
  py::object relation = edge.attr("type");
  py::object target = edge.attr("target_id");
  py::object metadata = edge.attr("metadata");
  // Both ends are matched on "id", and the relation stands between source and target, the same
  // order as the separate arguments of an upsert.
  return py::make_tuple("id", source, relation, "id", target, properties_of(metadata));
}

void warn_deprecated(const std::string& message, int level) {
  // PyErr_WarnEx returns a negative number when the warning filters turn the warning into an
  // exception. Throwing then stops the upsert before any arguments are returned.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, message.c_str(), level) < 0) throw py::error_already_set();
}

py::tuple resolve_upsert_node_args(py::object label, py::object identifier_key, py::object identifier_value,
                                   py::object properties, py::object node, int warning_level,
                                   const char* receiver) {
  // A given record ends the work here: the separate arguments are neither checked nor merged, and
  // no warning is issued.
  if (!node.is_none()) return node_to_legacy_params(node);
  // Missing means None and nothing else, so an empty string passes this test. properties is left
  // out of the check because it may be None.
  if (label.is_none() || identifier_key.is_none() || identifier_value.is_none())
    throw py::value_error(
        "Either provide a 'node' (Node) or all of 'label', 'identifier_key', and 'identifier_value' as positional "
        "arguments.");
  // The warning comes after the check, so an incomplete call raises ValueError without also being
  // told that its form is deprecated.
  warn_deprecated(
      std::string("Calling upsert_node with positional string arguments is deprecated. Pass a Node object via the "
                  "'node' keyword argument instead, e.g.: await ") +
          receiver +
          ".upsert_node(node=Node(type=label, metadata={...})). The legacy interface will be removed in a future "
          "version.",
      warning_level);
  // Here properties is the caller's own object, passed on without a copy and without turning {}
  // into None, unlike the record path.
  return py::make_tuple(label, identifier_key, identifier_value, properties);
}

py::tuple resolve_upsert_relationship_args(py::object node_source_key, py::object node_source_value,
                                           py::object relation, py::object node_target_key,
                                           py::object node_target_value, py::object properties, py::object edge,
                                           int warning_level, const char* receiver) {
  // As for nodes, a given edge wins over the separate arguments and skips both the check and the
  // warning.
  if (!edge.is_none()) return edge_to_legacy_params(edge);
  // All five parts are needed to find both end nodes and name the relation; a single None among
  // them raises ValueError.
  if (node_source_key.is_none() || node_source_value.is_none() || relation.is_none() || node_target_key.is_none() ||
      node_target_value.is_none())
    throw py::value_error(
        "Either provide an 'edge' (Edge) or all of 'node_source_key', 'node_source_value', 'relation', "
        "'node_target_key', and 'node_target_value' as positional arguments.");
  warn_deprecated(
      std::string("Calling upsert_relationship with positional string arguments is deprecated. Pass an Edge object "
                  "via the 'edge' keyword argument instead, e.g.: await ") +
          receiver +
          ".upsert_relationship(edge=Edge(type=relation, source_id=..., target_id=..., metadata={...})). The legacy "
          "interface will be removed in a future version.",
      warning_level);
  // The tuple has the same six places as edge_to_legacy_params returns, so a back end unpacks one
  // shape whichever form the caller used.
  return py::make_tuple(node_source_key, node_source_value, relation, node_target_key, node_target_value, properties);
}

}  // namespace vorn::datastore::capabilities
