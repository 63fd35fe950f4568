// vorn_datastore.graph_data_store.graph_data_store: BaseGraphDataStore, the
// interface of the store-per-engine graph data stores, with the conversion of
// records and of the older upsert arguments into one set of values.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/core/capabilities/_support/graph_args.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"
#include "vorn_datastore/graph_data_store/graph_data_store.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace caps = vorn::datastore::capabilities;
using caps::not_implemented;
using O = py::object;
using vorn::datastore::graph_store::kReceiver;

namespace {

// Called from a Python override's own frame: level 2 is the host code that awaited it.
py::tuple node_args(py::object label, py::object identifier_key, py::object identifier_value, py::object properties,
                    py::object node) {
  // Returns label, identifier key, identifier value and properties, with a `node` winning over the
  // separate values. The 2 skips the override's own frame, so the deprecation warning points at
  // the code that has to change; the native FalkorDB store passes 1 as it has no such frame.
  return caps::resolve_upsert_node_args(label, identifier_key, identifier_value, properties, node, 2, kReceiver);
}

// The relationship counterpart, giving Python stores the same resolution that native stores call
// directly.
py::tuple relationship_args(py::object node_source_key, py::object node_source_value, py::object relation,
                            py::object node_target_key, py::object node_target_value, py::object properties,
                            py::object edge) {
  // Source values come before the relation and target values after it. The positions must stay
  // aligned with the registered signature below, because all of these arguments are plain objects
  // and the compiler would not notice a swap.
  return caps::resolve_upsert_relationship_args(node_source_key, node_source_value, relation, node_target_key,
                                                node_target_value, properties, edge, 2, kReceiver);
}

}  // namespace

// Registers an interface with no engine behind it: abstract operations, plus static helpers that
// concrete stores share. A store's upsert first resolves its arguments to the older tuple form and
// then works from that, so records and separate values follow one path.
PYRT_MODULE("vorn_datastore.graph_data_store.graph_data_store", "The graph data-store interface.") {
  // Kept as a named builder so that the long chain of registrations can end before `finish` is
  // called on it.
  pyrt::ClassBuilder cls(m, "BaseGraphDataStore",
                         "One object per connection to a graph engine: upsert and delete nodes and\n"
                         "relationships, run statements in the engine's own language, traverse the\n"
                         "neighbourhood of matching nodes, and close.\n\n"
                         "Upserts take a ``Node`` / ``Edge`` by name, or (deprecated, with a\n"
                         "DeprecationWarning) the older separate values; every store resolves both with\n"
                         "``_resolve_upsert_node_args`` / ``_resolve_upsert_relationship_args``.");
  // The hook declarations are the same ones that stores override, which keeps signatures in step.
  // The number of `O` arguments must equal the hook's parameters after `self`: five for
  // `upsert_node`, seven for `upsert_relationship`, none for `close`. The record converters copy
  // the metadata, so changing the returned properties leaves the record as it was. Empty metadata
  // becomes None and not an empty dictionary, and callers have to allow for that.
  cls.abc()
      .staticmethod("_node_to_legacy_params", &caps::node_to_legacy_params, pyrt::arg("node", "Node"),
                    "(label, \"id\", identifier value, properties) of a Node; properties are a copy of\n"
                    "its metadata, None when it is empty.",
                    pyrt::result_type{"tuple[str, str, str, dict[str, Any] | None]"})
      .staticmethod("_edge_to_legacy_params", &caps::edge_to_legacy_params, pyrt::arg("edge", "Edge"),
                    "(\"id\", source id, type, \"id\", target id, properties) of an Edge; properties are a\n"
                    "copy of its metadata, None when it is empty.",
                    pyrt::result_type{"tuple[str, str, str, str, str, dict[str, Any] | None]"})
      .abstract_hook(hooks::graph_store::upsert_node, &not_implemented<O, O, O, O, O>)
      .abstract_hook(hooks::graph_store::upsert_relationship, &not_implemented<O, O, O, O, O, O, O>)
      .abstract_hook(hooks::graph_store::delete_node, &not_implemented<O, O, O>)
      .abstract_hook(hooks::graph_store::delete_relationship, &not_implemented<O, O, O, O, O>)
      .abstract_hook(hooks::graph_store::query, &not_implemented<O, O>)
      .abstract_hook(hooks::graph_store::traverse_graph, &not_implemented<O, O, O, O>)
      .abstract_hook(hooks::graph_store::close, &not_implemented<>)
      .staticmethod("_resolve_upsert_node_args", &node_args, pyrt::arg("label", "str | None"),
                    pyrt::arg("identifier_key", "str | None"), pyrt::arg("identifier_value", "str | None"),
                    pyrt::arg("properties", "dict[str, Any] | None"), pyrt::arg("node", "Node | None"),
                    "The legacy node values of a record (which wins), or of the older arguments\n"
                    "(with a DeprecationWarning); ValueError when neither is complete.",
                    pyrt::result_type{"tuple[str, str, str, dict[str, Any] | None]"})
      .staticmethod("_resolve_upsert_relationship_args", &relationship_args, pyrt::arg("node_source_key", "str | None"),
                    pyrt::arg("node_source_value", "str | None"), pyrt::arg("relation", "str | None"),
                    pyrt::arg("node_target_key", "str | None"), pyrt::arg("node_target_value", "str | None"),
                    pyrt::arg("properties", "dict[str, Any] | None"), pyrt::arg("edge", "Edge | None"),
                    "The legacy relationship values of a record (which wins), or of the older\n"
                    "arguments (with a DeprecationWarning); ValueError when neither is complete.",
                    pyrt::result_type{"tuple[str, str, str, str, str, dict[str, Any] | None]"});
  // Comes last, once every member is registered. The FalkorDB store takes its base class from this
  // same handle, so the two modules agree on one class object.
  cls.finish(vorn::datastore::graph_store::base_graph_data_store_class);
}
