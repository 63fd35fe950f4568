// The graph capability's resolution of upsert arguments (a record, or the
// deprecated separate arguments), for back ends written in C++.
//
// `warning_level` is the stack level of the deprecation warning: 1 names the
// innermost Python frame, which for a native coroutine body is the host code
// that awaited the upsert; 2 is for the static methods of the base class,
// which a Python override calls from its own frame. `receiver` is the word the
// deprecation message's example awaits on ("capability" or "store").
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::capabilities {

pybind11::tuple resolve_upsert_node_args(pybind11::object label, pybind11::object identifier_key,
                                         pybind11::object identifier_value, pybind11::object properties,
                                         pybind11::object node, int warning_level,
                                         const char* receiver = "capability");

pybind11::tuple resolve_upsert_relationship_args(pybind11::object node_source_key, pybind11::object node_source_value,
                                                 pybind11::object relation, pybind11::object node_target_key,
                                                 pybind11::object node_target_value, pybind11::object properties,
                                                 pybind11::object edge, int warning_level,
                                                 const char* receiver = "capability");

}  // namespace vorn::datastore::capabilities

namespace vorn::datastore::capabilities {
// (label, "id", id, properties) of a Node; properties a copy of its metadata, None when empty.
pybind11::tuple node_to_legacy_params(pybind11::object node);
// ("id", source id, type, "id", target id, properties) of an Edge.
pybind11::tuple edge_to_legacy_params(pybind11::object edge);
}  // namespace vorn::datastore::capabilities
