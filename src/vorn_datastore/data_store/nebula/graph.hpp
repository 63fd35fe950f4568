// What other modules use of vorn_datastore.data_store.nebula.graph in C++,
// and the statement core that the rest of the capability builds on.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"
#include "pyrt/task.hpp"

namespace vorn::datastore::nebula {

// NebulaGraphCapability
inline pyrt::Exported graph_capability_class{"vorn_datastore.data_store.nebula.graph"};

// A connection pool of at most `max_size` connections to url:port, `init`
// called (a pool that reports failure there fails at its first session).
pybind11::object open_pool(pybind11::handle url, pybind11::handle port, pybind11::handle max_size);
// The pool and the session settings every NebulaGraph object keeps.
void keep_settings(pybind11::handle self, pybind11::handle pool, pybind11::handle space, pybind11::handle user,
                   pybind11::handle password, pybind11::handle operation_wait_time);
// "<class>(space=..., user=..., operation_wait_time=...)": no password.
pybind11::str settings_repr(pybind11::handle self);

// One statement in a session of its own on capability `self` (space checked
// first, "USE <space>", the wait, the statement, one release on every path).
// The result rows: one dict per record, column name to the client's value
// wrapper; RuntimeError "Nebula query failed: <message>" when the engine
// rejects the statement.
pyrt::Task run_statement(pybind11::object self, pybind11::object statement);
// The same for a statement run for its effect: the engine's success flag.
pyrt::Task execute_write(pybind11::object self, pybind11::object statement);
// The client's value wrapper converted by its own cast(); anything else as it is.
pybind11::object unwrap_value(pybind11::handle value);

// --- what the store-per-engine NebulaGraph store shares -----------------------------
// Each works on any `self` that carries connection_pool, space, user, password
// and operation_wait_time and offers _use_space, _wait_process and
// _create_schema, as the capability and that store both do.

// ValueError "Invalid space: ..." unless the space is a plain name.
void check_space_of(pybind11::handle self);
// ValueError for non-empty statement parameters (values go into the text).
void refuse_statement_parameters(pybind11::handle parameters);
// A session of the pool, signed in with self's user and password.
pybind11::object session_of(pybind11::handle self);
void release_session(pybind11::handle session);
pybind11::object execute_in(pybind11::handle session, pybind11::handle statement);
bool result_succeeded(pybind11::handle result);
// RuntimeError "Nebula query failed: <the result's error_msg()>".
[[noreturn]] void raise_rejected(pybind11::handle result);
// "USE <space>" in the session, then the wait.
pyrt::Task use_space_of(pybind11::object self, pybind11::object session);
// Sleep operation_wait_time seconds on the loop.
pyrt::Task wait_process_of(pybind11::object self);
pyrt::Task create_schema_of(pybind11::object self, pybind11::object schema_name, pybind11::object properties,
                            pybind11::object schema_type);
pybind11::str infer_property_type(pybind11::object value);
// The upserts after argument resolution (`args` as the resolvers return it);
// `on_miss` is the answer when the read-back finds nothing.
pyrt::Task upsert_resolved_node(pybind11::object self, pybind11::object args, pybind11::object on_miss);
pyrt::Task upsert_resolved_relationship(pybind11::object self, pybind11::object args, pybind11::object edge,
                                        pybind11::object on_miss);
// The tag comes off the vertex; the vertex goes with its edges when it was the
// last tag. False when the vertex lacks the tag.
pyrt::Task delete_tagged_vertex(pybind11::object self, pybind11::object label, pybind11::object identifier_value);
// DELETE EDGE after a FETCH finds the edge; false when it is not there.
pyrt::Task delete_edge_if_found(pybind11::object self, pybind11::object relation, pybind11::object source_value,
                                pybind11::object target_value);
pyrt::Task list_nodes(pybind11::object self, pybind11::object label);
pyrt::Task list_relationships(pybind11::object self, pybind11::object source_value, pybind11::object relation);

}  // namespace vorn::datastore::nebula
