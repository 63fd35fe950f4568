// vorn_datastore.data_store.nebula.data_store: NebulaDataStore, one NebulaGraph
// graph space over one client connection pool that the store owns. Its only
// capability is the graph capability, built on the same pool; it counts the
// vertices and edges of its space (optionally of the subgraph a filter
// induces). The counts run on the calling thread: the client's calls block,
// and nothing is awaited. The client library loads at construction.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/nebula/graph.hpp"
#include "vorn_datastore/data_store/nebula/query_translator.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace nb = vorn::datastore::nebula;
using pyrt::arg;

namespace {
namespace nebula_data_store {

using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;
using vorn::datastore::handles::schema_FilterClause;

// Filled by `cls.finish` while the module is set up. The super calls below start their lookup
// after this class, so they reach the base store even when `self` is an instance of a subclass.
pyrt::ClassRef store_class;

// Each name is both an attribute of the store and a keyword of the graph capability, so
// `with_graph` copies them by name alone. A name added here must also be set by `keep_settings`,
// and read by `init_graph` to have an effect.
constexpr const char* kOwnOptions[] = {"connection_pool", "space", "user", "password", "operation_wait_time"};

// The settings are stored last: if the pool cannot be made, the error leaves before the store has
// any of its five attributes. `keep_settings` takes the space before the account, unlike this
// parameter list, so the order of its arguments matters. The pool size goes into the pool and is
// not kept on the store.
py::object init(py::object self, py::object url, py::object port, py::object user, py::object password,
                py::object space, py::object operation_wait_time, py::object max_connection_pool_size) {
  pyrt::call_super(store_class, self, pyrt::name<"__init__">());
  py::object pool = nb::open_pool(url, port, max_connection_pool_size);
  nb::keep_settings(self, pool, space, user, password, operation_wait_time);
  return py::none();
}

py::str repr(py::object self) { return nb::settings_repr(self); }

// The list is built anew for each call, so a caller that changes it does not change what the next
// caller sees.
py::list supported_capabilities(py::object) {
  py::list out;
  out.append(base_CapabilityType().attr("GRAPH"));
  return out;
}

py::object graph(py::object self) { return pyrt::super_(store_class, self).attr("graph"); }

py::object with_graph(py::object self, py::kwargs kwargs) {
  // A clash is refused before anything is registered. Without this loop the update below would let
  // a caller's `space` or `connection_pool` replace the store's own, and the capability would work
  // on another space or pool than the store.
  for (const char* name : kOwnOptions)
    if (kwargs.contains(name))
      throw py::type_error(std::string("with_graph() got multiple values for keyword argument '") + name + "'");
  py::dict options;
  // The settings are read from the instance at the time of the call, so an attribute reassigned
  // since construction is the one passed on.
  for (const char* name : kOwnOptions) options[name] = self.attr(name);
  if (PyDict_Update(options.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
  return pyrt::super_(store_class, self).attr("with_graph")(**options);
}

// The four required options are looked up in this order, so with several missing the error names
// the first. Only these five names are read from the keywords; that is how unknown options come to
// be ignored.
py::object init_graph(py::object, py::kwargs kwargs) {
  namespace cy = vorn::datastore::cypher;
  py::object pool = cy::required_option(kwargs, "connection_pool");
  py::object space = cy::required_option(kwargs, "space");
  py::object user = cy::required_option(kwargs, "user");
  py::object password = cy::required_option(kwargs, "password");
  // The fallback of 5 equals the default of both constructors, so a capability built without the
  // option waits as long as one built through a store with default settings.
  py::object wait = kwargs.contains("operation_wait_time") ? py::object(kwargs["operation_wait_time"]) : py::int_(5);
  return py::reinterpret_borrow<py::object>(nb::graph_capability_class())(
      py::arg("connection_pool") = pool, py::arg("space") = space, py::arg("user") = user,
      py::arg("password") = password, py::arg("operation_wait_time") = wait);
}

// One count statement in a session of its own ("USE <space>" first, no wait);
// the session goes back on every path, an error of the release itself
// replacing the one in flight.
py::object count(py::object self, py::object query) {
  // The space is written into the USE statement unquoted, so it has to pass the name check first.
  // Checking before a session is taken also means that a bad name leaves nothing to give back.
  nb::check_space_of(self);
  py::object session = nb::session_of(self);
  py::object counted;
  try {
    nb::execute_in(session, py::str("USE " + pyrt::shown(self.attr(pyrt::name<"space">()))));
    py::object result = nb::execute_in(session, query);
    // A rejected statement has to be turned into an error before the rows are looked at; otherwise
    // it could be taken for an empty answer and counted as 0.
    if (!nb::result_succeeded(result)) nb::raise_rejected(result);
    counted = py::int_(0);
    if (pyrt::truth(result.attr(pyrt::name<"keys">())())) {
      py::iterator rows = py::iter(result);
      // Only the first record is read. An iterator equal to the sentinel has no record at all, and
      // then the 0 set above stands.
      if (rows != py::iterator::sentinel()) {
        py::object values = (*rows).attr(pyrt::name<"values">())();
        py::object value = nb::unwrap_value(values[py::int_(0)]);
        // `unwrap_value` hands back anything that is not the client's value wrapper unchanged, so
        // another object that offers `cast` is converted here. A plain int has no such attribute
        // and passes through.
        if (!value.is_none() && py::hasattr(value, "cast")) value = value.attr("cast")();
        if (!value.is_none()) {
          // The conversion gives a new reference, or null with a Python error set, hence the steal
          // and the check. A None value skips this and counts as 0.
          counted = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
          if (!counted) throw py::error_already_set();
        }
      }
    }
  } catch (...) {
    nb::release_session(session);
    throw;
  }
  // This release stands outside the try block, so when it fails the handler above does not release
  // the same session a second time.
  nb::release_session(session);
  return counted;
}

// Adds as Python does, so large counts do not overflow, and a subclass's `_count` may return any
// type that supports addition.
py::object add(py::handle a, py::handle b) {
  py::object sum = py::reinterpret_steal<py::object>(PyNumber_Add(a.ptr(), b.ptr()));
  if (!sum) throw py::error_already_set();
  return sum;
}

// Translates the same filter again for another alias, with a translator of its own. The text is
// copied into a string before the components object goes away.
std::string where_of(py::handle translator_class, const char* alias, py::handle filters) {
  py::object components = translator_class(py::arg("alias") = alias).attr("translate")(filters);
  return std::string(pyrt::utf8(components.attr("where_clause"), "where_clause"));
}

// Without a filter, or with one whose `filters` is empty, the whole space is counted. With a
// filter, 3 matching vertices of which two are joined by one edge give 3 + 1 = 4; an edge that
// leads to a vertex outside the filter is not counted.
py::object size_of(py::object self, py::object filters) {
  // Goes through the instance's `_count`, so a subclass that overrides it sees both statements.
  auto counted = [&](const std::string& statement) {
    return pyrt::call_method(self, pyrt::name<"_count">(), py::str(statement));
  };
  if (filters.is_none() || !pyrt::truth(filters.attr("filters"))) {
    // The vertex count is held in a variable because C++ does not fix the order in which call
    // arguments are evaluated; written inside one `add` call, the two statements could run in
    // either order.
    py::object vertices = counted("MATCH (n) RETURN count(n) AS c");  // vertices first, then edges
    return add(vertices, counted("MATCH ()-[r]->() RETURN count(r) AS c"));
  }
  // Read from the type of the instance, so a subclass can supply its own translator class.
  py::object translator_class = py::type::of(self).attr("query_translator_class");
  py::object components = translator_class(py::arg("alias") = "n").attr("translate")(filters);
  // Checked before the other two translations and before any statement is sent, since an empty
  // expression after WHERE would not be a valid statement.
  if (!pyrt::truth(components.attr("has_filters")))
    throw py::value_error(
        "Provided filter could not be translated to nGQL; no supported clauses produced a WHERE expression.");
  const std::string n(pyrt::utf8(components.attr("where_clause"), "where_clause"));
  const std::string a = where_of(translator_class, "a", filters);
  const std::string b = where_of(translator_class, "b", filters);
  py::object vertices = counted("MATCH (n) WHERE " + n + " RETURN count(n) AS c");
  // The filter has to hold at both ends, so it is written once for `a` and once for `b`. The
  // pattern has a direction, which makes each edge match once and not once from either end.
  return add(vertices, counted("MATCH (a)-[r]->(b) WHERE " + a + " AND " + b + " RETURN count(r) AS c"));
}

// Turns a failure into a value that `get_size` can inspect. There are two handlers because an
// `error_already_set` already carries a Python exception, while a `py::value_error` such as the
// one in `size_of` is a plain C++ exception until `set_error` makes it a Python one.
pyrt::Outcome size_outcome(py::object self, py::object filters) {
  try {
    return pyrt::Outcome{size_of(std::move(self), std::move(filters)), py::object()};
  } catch (py::error_already_set& e) {
    e.restore();
    return pyrt::detail::caught_error();
  } catch (py::builtin_exception& e) {
    e.set_error();
    return pyrt::detail::caught_error();
  }
}

pyrt::Task get_size(py::object self, py::object filters) {
  // A single clause is wrapped as a query filter first, because `size_of` reads the `filters`
  // attribute. This happens outside `size_outcome`, so an error here leaves as it is.
  if (!filters.is_none() && pyrt::isinstance(filters, schema_FilterClause()))
    filters = filters.attr("to_query_filter")();
  pyrt::Outcome got = size_outcome(self, filters);
  if (got) co_return got.value;
  // Two kinds of error leave unchanged: a ValueError (a bad space name, an untranslatable filter),
  // and whatever does not derive from Exception, such as KeyboardInterrupt. The rest goes to the
  // handler with the space as context.
  if (got.matches(PyExc_ValueError) || !got.matches(PyExc_Exception)) got.raise();
  py::str context("space '" + pyrt::shown(self.attr(pyrt::name<"space">())) + "'");
  pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), got.error, context);
  got.raise();  // the handler always raises
}

// Closing acts on the pool itself, which the graph capability shares, so the capability cannot go
// on working independently after it.
pyrt::Task close_store(py::object self) {
  self.attr(pyrt::name<"connection_pool">()).attr("close")();
  co_return py::none();
}

PYRT_MODULE("vorn_datastore.data_store.nebula.data_store", "The NebulaGraph data store.") {
  py::object translator = py::reinterpret_borrow<py::object>(nb::query_translator_class());
  pyrt::ClassBuilder cls(m, "NebulaDataStore",
                         "Data store on one NebulaGraph graph space, whose only capability is the graph\n"
                         "capability. It owns one client connection pool (closed in ``close``), which the\n"
                         "graph capability shares; the client library loads at construction. Counts run\n"
                         "on the calling thread and do not wait after selecting the space.");
  cls.base(base_BaseDataStore())
      .attr("query_translator_class", translator, "ClassVar[type[NebulaQueryTranslator]]",
            "The filter translator that ``get_size`` and ``translate_query_filter`` construct.")
      .annotate("connection_pool", "ConnectionPool")
      .annotate("space", "str")
      .annotate("user", "str")
      .annotate("password", "str")
      .annotate("operation_wait_time", "int")
      .method("__init__", &init, arg("url", "str"), arg("port", "int"), arg("user", "str"), arg("password", "str"),
              arg("space", "str"), arg("operation_wait_time", "int") = py::int_(5),
              arg("max_connection_pool_size", "int") = py::int_(10), pyrt::result_type{"None"},
              "Make the client configuration (``max_connection_pool_size``) and the pool, and\n"
              "initialise the pool against (``url``, ``port``); what ``init`` answers is not\n"
              "examined (a pool that could not connect fails at its first session). Opens no\n"
              "session and validates nothing.")
      .method("__repr__", &repr, pyrt::result_type{"str"}, "The space, the user and the wait; never the password.")
      .property("supported_capabilities", &supported_capabilities, "The graph capability only (a new list).",
                pyrt::result_type{"list[CapabilityType]"})
      .property("graph", &graph, "The registered graph capability.", pyrt::result_type{"NebulaGraphCapability"})
      .method("with_graph", &with_graph, arg("kwargs", "Any"), pyrt::result_type{"NebulaDataStore"},
              "Register a new graph capability on the store's pool, space, account and wait\n"
              "(replacing an earlier one); returns the store. TypeError for an option of one of\n"
              "those names; other options are ignored.")
      .override(hooks::store::get_size, &get_size,
                "Vertices plus edges of the space; with a filter, the matching vertices plus the\n"
                "edges between two of them. ValueError when no clause of the filter translates;\n"
                "other failures become RuntimeError \"Failed to get size: ...\".")
      .method("_count", &count, arg("query", "str"), pyrt::result_type{"int"},
              "Run one count statement in a session of its own; the first value of the first row\n"
              "(0 for none, no row or no columns). RuntimeError \"Nebula query failed: ...\" when\n"
              "the engine rejects it.")
      .method("close", &close_store, pyrt::result_type{"None"}, "Close the connection pool.")
      .classmethod("translate_query_filter", &vorn::datastore::cypher::translate_store_filter,
                   arg("query_filter", "FilterClause | QueryFilter | None"), arg("kwargs", "Any"),
                   pyrt::result_type{"NebulaQueryComponents"},
                   "The nGQL WHERE expression of the filter for the vertex ``alias`` (keyword,\n"
                   "default \"n\").")
      .method("_initialize_graph_capabilities", &init_graph, arg("kwargs", "Any"),
              pyrt::result_type{"NebulaGraphCapability"},
              "A new graph capability from the keywords ``connection_pool``, ``space``, ``user``,\n"
              "``password`` (KeyError naming a missing one) and ``operation_wait_time`` (5);\n"
              "other options are ignored.");
  // Sets `store_class`, which `__init__`, `graph` and `with_graph` need for their super calls; it
  // has to happen before a store is constructed.
  cls.finish(store_class);
  pyrt::set_exports(m, {"NebulaDataStore"});
}

}  // namespace nebula_data_store
}  // namespace
