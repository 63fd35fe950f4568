// vorn_datastore.graph_data_store.nebula_graph_data_store: NebulaGraphDataStore,
// the store-per-engine graph interface on one NebulaGraph graph space over a
// client connection pool of 10 that the store owns. Every statement runs
// through `query` in a session of its own ("USE <space>", the operation wait,
// the statement, one release on every path); only schema creation takes a
// session itself. Statements are plain text: names are checked, values written
// in as escaped literals, and a statement the engine rejects raises. The
// client's calls block on the loop's thread; the client library loads at
// construction.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/core/capabilities/_support/graph_args.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/data_store/nebula/graph.hpp"
#include "vorn_datastore/data_store/nebula/traversal.hpp"
#include "vorn_datastore/graph_data_store/graph_data_store.hpp"
#include "vorn_datastore/graph_data_store/nebula_graph_data_store.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace caps = vorn::datastore::capabilities;
namespace nb = vorn::datastore::nebula;
using pyrt::arg;

namespace {
namespace nebula_graph_data_store_unit {

// the client library, loaded by the first construction
pyrt::Lazy nebula_ValueWrapper{"nebula3.data.DataObject", "ValueWrapper"};

// Opens the pool first and then records it with the settings on the instance. If opening raises,
// the settings are never stored, so a half-made store has no pool attribute for later calls to
// find.
py::object init(py::object self, py::object url, py::object port, py::object user, py::object password,
                py::object space, py::object operation_wait_time) {
  // The 10 is fixed here and not a constructor argument. The class and constructor docs repeat the
  // number, so change all of them together.
  py::object pool = nb::open_pool(url, port, py::int_(10));
  // From here on the instance carries the pool and the settings. The other methods take self and
  // no separate connection argument, so they depend on this call having run.
  nb::keep_settings(self, pool, space, user, password, operation_wait_time);
  // Python requires __init__ to return None, and this function returns an object, so it has to do
  // so explicitly.
  return py::none();
}

// The text comes from the shared settings helper. Its documented rule is that the password never
// appears, which matters because a repr easily ends up in logs.
py::str repr(py::object self) { return nb::settings_repr(self); }

// Parameters are checked before the statement is handed on, so a refused call never reaches
// run_statement and takes no session.
pyrt::Task query_(py::object self, py::object query, py::object parameters) {
  // Statements are plain text here, so there is nothing to bind parameters to. Raising tells the
  // caller that the values were not used, where ignoring them would run a different statement from
  // the one intended. None and an empty mapping are accepted, which keeps the call compatible with
  // the common query signature.
  nb::refuse_statement_parameters(parameters);
  co_return co_await nb::run_statement(self, query);
}

// A plain forwarder: it returns the task that the helper makes and has no coroutine frame of its
// own. Self and the session are moved, so the helper's task holds the references it needs.
pyrt::Task use_space(py::object self, py::object session) { return nb::use_space_of(std::move(self), std::move(session)); }
// Exposes the shared wait as a method of the store. The length comes from the instance's
// operation_wait_time, so there is no argument for it.
pyrt::Task wait_process(py::object self) { return nb::wait_process_of(std::move(self)); }
// Handles tags and edge types alike, with schema_type choosing between them; the registration
// below defaults it to "TAG". The values in properties matter here for their types, from which the
// property types are inferred.
pyrt::Task create_schema(py::object self, py::object schema_name, py::object properties, py::object schema_type) {
  return nb::create_schema_of(std::move(self), std::move(schema_name), std::move(properties), std::move(schema_type));
}

// Turns the accepted call forms, a node object or the older separate arguments, into one argument
// tuple and passes that to the shared upsert.
pyrt::Task upsert_node(py::object self, py::object label, py::object identifier_key, py::object identifier_value,
                       py::object properties, py::object node) {
  // Resolving comes before any engine work, so a call whose arguments do not fit fails without a
  // statement being sent.
  py::tuple args = caps::resolve_upsert_node_args(label, identifier_key, identifier_value, properties, node, 1,
                                                  vorn::datastore::graph_store::kReceiver);
  // Self and args are moved into the new task and must not be used after this line. node is passed
  // as well as the resolved tuple because it is the fallback result when the read-back finds
  // nothing; with the older arguments that fallback is None.
  pyrt::Task upserting = nb::upsert_resolved_node(std::move(self), std::move(args), node);
  co_return co_await std::move(upserting);
}

// Follows the same two steps as upsert_node: resolve the edge object or the separate arguments
// into one tuple, then await the shared upsert.
pyrt::Task upsert_relationship(py::object self, py::object node_source_key, py::object node_source_value,
                               py::object relation, py::object node_target_key, py::object node_target_value,
                               py::object properties, py::object edge) {
  py::tuple args = caps::resolve_upsert_relationship_args(node_source_key, node_source_value, relation,
                                                          node_target_key, node_target_value, properties, edge, 1,
                                                          vorn::datastore::graph_store::kReceiver);
  // The edge is passed beside the resolved tuple so that it can be given back unchanged, both
  // after a plain insert without properties and when the read-back does not find the edge.
  pyrt::Task upserting = nb::upsert_resolved_relationship(std::move(self), std::move(args), edge, edge);
  co_return co_await std::move(upserting);
}

// identifier_key has no effect, because the vertex is addressed by its id. A call with ("Person",
// "name", "42") therefore does the same as one with ("Person", "id", "42"). The parameter stays
// because the common delete_node signature has it.
pyrt::Task delete_node(py::object self, py::object label, py::object identifier_key, py::object identifier_value) {
  (void)identifier_key;
  return nb::delete_tagged_vertex(std::move(self), std::move(label), std::move(identifier_value));
}

// Both keys are ignored, since the two ends are addressed by their vertex ids. They remain in the
// list to keep the positions of the common signature.
pyrt::Task delete_relationship(py::object self, py::object node_source_key, py::object node_source_value,
                               py::object relation, py::object node_target_key, py::object node_target_value) {
  (void)node_source_key, (void)node_target_key;
  // The helper takes the relation first and then source and target, which differs from the order
  // of this method's own parameters. Swapping the last two would address the edge in the opposite
  // direction.
  return nb::delete_edge_if_found(std::move(self), std::move(relation), std::move(node_source_value),
                                  std::move(node_target_value));
}

// A label of None, the registered default, lists vertices of every tag.
pyrt::Task get_nodes(py::object self, py::object label) { return nb::list_nodes(std::move(self), std::move(label)); }
// The two filters are independent: either may be None, and with both None every edge is listed.
pyrt::Task get_relationships(py::object self, py::object source_value, py::object relation) {
  return nb::list_relationships(std::move(self), std::move(source_value), std::move(relation));
}

// Awaitable like the other operations although it awaits nothing: the client's close is an
// ordinary call that blocks the loop's thread until it returns.
pyrt::Task close_store(py::object self) {
  // The pool is read from the instance at the time of the call, so the pool that is closed is the
  // one the attribute holds now.
  self.attr(pyrt::name<"connection_pool">()).attr("close")();
  co_return py::none();
}

// Every pair of `target_properties` equals the unwrapped entry of the row's
// "properties" map (plain equality: 1 == 1.0, "1" != 1).
py::bool_ matches_properties(py::object, py::object result, py::object target_properties) {
  // Stays None when the row has no "properties" entry, which later leaves the map empty and is not
  // an error.
  py::object wrapped = py::none();
  // A dict, including a subclass, is read through the C API, so a subclass's own get or
  // __missing__ is not consulted.
  if (PyDict_Check(result.ptr())) {
    PyObject* got = PyDict_GetItemWithError(result.ptr(), pyrt::name<"properties">().ptr());
    // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup. The
    // pending Python error tells the two apart: a missing key goes on, a failure is thrown.
    if (!got && PyErr_Occurred()) throw py::error_already_set();
    // The lookup returns a borrowed reference, so wrapped takes its own to stay valid even if the
    // row changes.
    if (got) wrapped = py::reinterpret_borrow<py::object>(got);
  } else {
    // Any other row type must offer a get method that accepts a single key.
    wrapped = result.attr("get")(pyrt::name<"properties">());
  }
  // Stays empty unless the entry is a client wrapper that holds a map. A plain Python dict under
  // "properties" is not a wrapper and so counts as having no properties.
  py::dict map;
  if (pyrt::isinstance(wrapped, nebula_ValueWrapper()) && pyrt::truth(wrapped.attr("is_map")()))
    map = py::dict(wrapped.attr("as_map")());
  // Starts true, so an empty target_properties matches every row, even one without properties.
  bool all = true;
  pyrt::for_each_item(target_properties, [&](py::object key, py::object value) {
    // The callback cannot stop the iteration, so after the first mismatch it skips the remaining
    // pairs without comparing them.
    if (!all) return;
    PyObject* got = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!got && PyErr_Occurred()) throw py::error_already_set();
    // A missing property is compared as None. A target of {"age": None} thus matches a row without
    // "age", while {"age": 3} does not.
    py::object plain = got ? nb::unwrap_value(got) : py::none();
    // This call treats the same object as equal without asking its __eq__, and otherwise uses
    // Python's ==. It returns 1, 0 or -1, where -1 means that the comparison raised.
    const int equal = PyObject_RichCompareBool(plain.ptr(), value.ptr(), Py_EQ);
    // Has to be checked before the result is used, or a raised exception would pass as a mere
    // mismatch and stay pending in the interpreter.
    if (equal < 0) throw py::error_already_set();
    all = equal == 1;
  });
  return py::bool_(all);
}

// Gives the shared helper the instance argument that a method receives; the instance itself is not
// used.
py::object unwrap(py::object, py::object value) { return nb::unwrap_value(value); }

// Registers the class at import. No pool is opened and the client library is not needed until a
// store is constructed.
PYRT_MODULE("vorn_datastore.graph_data_store.nebula_graph_data_store", "The NebulaGraph graph data store.") {
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "NebulaGraphDataStore",
                         "Graph data store on one NebulaGraph graph space over a client connection pool of\n"
                         "10 that the store owns (the client library loads at construction). Every\n"
                         "statement runs through ``query`` in a session of its own: \"USE <space>\", a wait\n"
                         "of ``operation_wait_time`` seconds, the statement, one release on every path.\n"
                         "Tags and edge types are created on first write from the value types and never\n"
                         "altered; the space, tags, edge types and property keys must match\n"
                         "^[A-Za-z_][A-Za-z0-9_]*$ (ValueError, nothing sent); values are written in as\n"
                         "escaped literals. A statement the engine rejects raises RuntimeError\n"
                         "\"Nebula query failed: <message>\". The client's calls block.");
  // The override entries carry a hook, a function and a doc but no argument list, whereas the
  // method entries spell theirs out. A C++ function given to override must therefore keep its
  // parameters in step with its hook. traverse_graph is bound straight to the shared Nebula
  // implementation, with no wrapper in this unit.
  cls.base(vorn::datastore::graph_store::base_graph_data_store_class())
      .annotate("connection_pool", "ConnectionPool")
      .annotate("space", "str")
      .annotate("user", "str")
      .annotate("password", "str")
      .annotate("operation_wait_time", "int")
      .method("__init__", &init, arg("url", "str"), arg("port", "int"), arg("user", "str"), arg("password", "str"),
              arg("space", "str"), arg("operation_wait_time", "int") = py::int_(5), pyrt::result_type{"None"},
              "Make the client configuration (a pool of at most 10 connections) and the pool,\n"
              "and initialise it against (``url``, ``port``); what ``init`` answers is not\n"
              "examined (a pool that could not connect fails at its first session). Opens no\n"
              "session and validates nothing.")
      .method("__repr__", &repr, pyrt::result_type{"str"}, "The space, the user and the wait; never the password.")
      .override(hooks::graph_store::upsert_node, &upsert_node,
                "Create the tag when absent (typed from the values), UPSERT the vertex (the id as a\n"
                "string) with the identifier and ``properties``, and read it back; the stored Node,\n"
                "or the ``node`` given (None for the older arguments) when the read-back finds\n"
                "nothing. ValueError for a NaN or infinite number; RuntimeError when the engine\n"
                "refuses.")
      .override(hooks::graph_store::upsert_relationship, &upsert_relationship,
                "Create the edge type when absent and UPSERT the edge from the source to the target\n"
                "id with ``properties`` (no properties: a plain insert, and the ``edge`` given back);\n"
                "the Edge as read back, or the ``edge`` given when it is not found.")
      .override(hooks::graph_store::delete_node, &delete_node,
                "Take ``label`` off the vertex ``identifier_value``: the whole vertex and its edges\n"
                "when it is its only tag. False when the vertex lacks the tag; True once the engine\n"
                "took the deletion, RuntimeError \"Nebula query failed: ...\" when it refused it.")
      .override(hooks::graph_store::delete_relationship, &delete_relationship,
                "Delete the ``relation`` edge from the source to the target id when a FETCH finds\n"
                "it; False when it is not there, True once the engine took the deletion, RuntimeError\n"
                "\"Nebula query failed: ...\" when it refused it.")
      .override(hooks::graph_store::query, &query_,
                "Run one statement in a session of its own; the rows, each column to the client's\n"
                "value wrapper. ValueError for non-empty ``parameters`` (values go into the text);\n"
                "RuntimeError \"Nebula query failed: <message>\" when the engine rejects it.")
      .override(hooks::graph_store::traverse_graph, &nb::traverse_graph,
                "From every vertex whose properties equal ``node_properties`` (any tag), walk 1 to\n"
                "``depth`` steps over every edge type in both directions, one GO statement per\n"
                "start vertex; (nodes, relationships) as records, each id once, the first record\n"
                "of an id winning. A rejected statement raises RuntimeError.")
      .override(hooks::graph_store::close, &close_store, "Close the connection pool.")
      .method("get_nodes", &get_nodes, arg("label", "str | None") = none, pyrt::result_type{"list[dict[str, Any]]"},
              "Every vertex (of tag ``label`` when given), as rows of \"v\".")
      .method("get_relationships", &get_relationships, arg("source_value", "str | None") = none,
              arg("relation", "str | None") = none, pyrt::result_type{"list[dict[str, Any]]"},
              "Every edge (from ``source_value``, of type ``relation``, when given), as rows of\n"
              "\"v1\", \"e\", \"v2\".")
      .method("_create_schema", &create_schema, arg("schema_name", "str"), arg("properties", "dict[str, Any]"),
              arg("schema_type", "str") = py::str("TAG"), pyrt::result_type{"None"},
              "Create the tag or edge type unless DESCRIBE finds it, one property per key typed\n"
              "from its value, then wait once more. RuntimeError \"Failed to create schema ...\".")
      .staticmethod("_infer_type", &nb::infer_property_type, arg("value", "Any"), pyrt::result_type{"str"},
                    "\"bool\", \"int64\", \"double\" by exact type; \"string\" for anything else.")
      .method("_use_space", &use_space, arg("session", "Session"), pyrt::result_type{"None"},
              "\"USE <space>\" in ``session``, then the wait.")
      .method("_wait_process", &wait_process, pyrt::result_type{"None"},
              "Sleep ``operation_wait_time`` seconds on the event loop.")
      .method("_unwrap_value", &unwrap, arg("value_wrapper", "Any"), pyrt::result_type{"Any"},
              "A client value wrapper's cast(); anything else unchanged.")
      .method("_matches_properties", &matches_properties, arg("result", "dict[str, Any]"),
              arg("target_properties", "dict[str, Any]"), pyrt::result_type{"bool"},
              "Whether every pair of ``target_properties`` equals the entry of the row's\n"
              "\"properties\" map (plain equality: 1 equals 1.0, \"1\" equals no number).");
  // Adds the traversal step methods to the same builder, so it has to run before finish. The
  // template argument selects the variant for this store.
  nb::register_traversal_steps<nb::kStoreTraversal>(cls);
  // Passing the handle declared in this store's header ties it to the finished class, so other C++
  // modules can reach the class through it.
  cls.finish(vorn::datastore::graph_store::nebula_graph_data_store_class);
  // Lists the class as the module's one public name.
  pyrt::set_exports(m, {"NebulaGraphDataStore"});
}

}  // namespace nebula_graph_data_store_unit
}  // namespace
