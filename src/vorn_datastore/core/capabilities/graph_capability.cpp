// vorn_datastore.core.capabilities.graph_capability: the graph capability
// contract, with the conversion of records and of the older upsert arguments
// into one parameter form.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/core/capabilities/graph_capability.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/graph_args.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using vorn::datastore::capabilities::not_implemented;
using O = py::object;
using vorn::datastore::capabilities::edge_to_legacy_params;
using vorn::datastore::capabilities::node_to_legacy_params;
using vorn::datastore::capabilities::resolve_upsert_node_args;
using vorn::datastore::capabilities::resolve_upsert_relationship_args;

namespace {

// Declares the abstract contract of a graph back end and gives implementations static helpers that
// bring every upsert into one tuple form. A back end's upsert passes its arguments, record or
// separate values, to the matching resolver and works with the returned tuple alone. The
// conversions live in the shared graph_args support code; the two wrappers here only fix its last
// argument. There is no state and no tracing, and the agent property is the one member with a
// refusing default instead of an abstract hook.
py::tuple node_args(py::object label, py::object identifier_key, py::object identifier_value, py::object properties,
                    py::object node) {
  return resolve_upsert_node_args(label, identifier_key, identifier_value, properties, node, 2);
}

// The arguments run source, relation, target, in the same order as the tuple that comes back. An
// edge of type KNOWS from a to b without metadata gives ("id", "a", "KNOWS", "id", "b", None). The
// keys and values are all strings, so swapping the two ends would raise no error and would reverse
// the relationship.
py::tuple relationship_args(py::object node_source_key, py::object node_source_value, py::object relation,
                            py::object node_target_key, py::object node_target_value, py::object properties,
                            py::object edge) {
  return resolve_upsert_relationship_args(node_source_key, node_source_value, relation, node_target_key,
                                          node_target_value, properties, edge, 2);
}

// The getter raises NotImplementedError, not AttributeError, so hasattr(capability, "agent") and
// getattr with a default let the exception through instead of reporting the property as absent.
// Callers that probe for support must catch it.
py::object agent(py::object) {
  // The Python error has to be set before the throw, because error_already_set takes over the
  // pending exception and pybind11 hands it back to the caller.
  PyErr_SetString(PyExc_NotImplementedError, "This datastore does not support agentic capability.");
  throw py::error_already_set();
}

}  // namespace

PYRT_MODULE("vorn_datastore.core.capabilities.graph_capability", "The graph capability contract.") {
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "BaseGraphCapability",
                         "Contract of a graph back end: upserts of nodes and relationships, read-only\n"
                         "and read-write queries, single and bulk deletes, and the agentic exploration\n"
                         "sub-capability.\n\n"
                         "Upserts take a ``Node`` / ``Edge`` record, or (deprecated) the older separate\n"
                         "arguments; implementations resolve both with ``_resolve_upsert_node_args`` and\n"
                         "``_resolve_upsert_relationship_args``.");
  // The helpers are static, so they can be used without a concrete back end. Unlike the file and
  // full-text hooks, the hooks here take no extra keywords, and their template arguments leave out
  // self: the five of upsert_node are label, identifier key, identifier value, properties and
  // node. Because agent is a plain property, a back end without agentic support can still be
  // instantiated once it implements the abstract hooks.
  cls.abc()
      .staticmethod("_node_to_legacy_params", &node_to_legacy_params, pyrt::arg("node", "Node"),
                    "(label, \"id\", identifier value, properties) of a Node; properties are a copy of\n"
                    "its metadata, None when it is empty.", pyrt::result_type{"tuple[str, str, str, dict[str, Any] | None]"})
      .staticmethod("_edge_to_legacy_params", &edge_to_legacy_params, pyrt::arg("edge", "Edge"),
                    "(\"id\", source id, type, \"id\", target id, properties) of an Edge; properties are a\n"
                    "copy of its metadata, None when it is empty.", pyrt::result_type{"tuple[str, str, str, str, str, dict[str, Any] | None]"})
      .abstract_hook(hooks::graph::upsert_node, &not_implemented<O, O, O, O, O>)
      .abstract_hook(hooks::graph::upsert_relationship, &not_implemented<O, O, O, O, O, O, O>)
      .abstract_hook(hooks::graph::retrieve, &not_implemented<O, O>)
      .abstract_hook(hooks::graph::query, &not_implemented<O, O>)
      .abstract_hook(hooks::graph::delete_node, &not_implemented<O, O, O>)
      .abstract_hook(hooks::graph::delete_nodes, &not_implemented<O, O>)
      .abstract_hook(hooks::graph::delete_relationship, &not_implemented<O, O, O, O, O>)
      .property("agent", &agent,
                "The agentic exploration sub-capability; the base raises NotImplementedError.", pyrt::result_type{"BaseAgenticGraphCapability"})
      .staticmethod("_resolve_upsert_node_args", &node_args, pyrt::arg("label", "str | None"),
                    pyrt::arg("identifier_key", "str | None"), pyrt::arg("identifier_value", "str | None"), pyrt::arg("properties", "dict[str, Any] | None"), pyrt::arg("node", "Node | None"),
                    "The legacy node parameters of a record, or of the older arguments (with a\n"
                    "DeprecationWarning); ValueError when neither is complete.", pyrt::result_type{"tuple[str, str, str, dict[str, Any] | None]"})
      .staticmethod("_resolve_upsert_relationship_args", &relationship_args,
                    pyrt::arg("node_source_key", "str | None"), pyrt::arg("node_source_value", "str | None"), pyrt::arg("relation", "str | None"),
                    pyrt::arg("node_target_key", "str | None"), pyrt::arg("node_target_value", "str | None"), pyrt::arg("properties", "dict[str, Any] | None"),
                    pyrt::arg("edge", "Edge | None"),
                    "The legacy relationship parameters of a record, or of the older arguments\n"
                    "(with a DeprecationWarning); ValueError when neither is complete.", pyrt::result_type{"tuple[str, str, str, str, str, dict[str, Any] | None]"});
  // Other C++ modules reach the class through this handle, so it is filled only once all members
  // are registered.
  cls.finish(vorn::datastore::capabilities::graph_capability_base);
}
