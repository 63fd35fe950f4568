// vorn_datastore.data_store.falkordb.data_store: FalkorDBDataStore, one named
// FalkorDB graph reached through a blocking pool of Redis connections. It
// registers the graph capability over its graph handle, counts nodes and
// relationships (optionally of the subgraph a filter selects), translates
// filters and closes the pool. Construction sends nothing to the server.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/_support/falkordb/graph_common.hpp"
#include "vorn_datastore/data_store/falkordb/graph.hpp"
#include "vorn_datastore/data_store/falkordb/query_translator.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace fk = vorn::datastore::falkordb;
using pyrt::arg;

namespace {
namespace falkordb_data_store {

using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;
using vorn::datastore::handles::schema_FilterClause;
// the client libraries, loaded by the first construction after the optional-package checks
pyrt::Lazy falkordb_FalkorDB{pyrt::optional::falkordb_asyncio, "FalkorDB"};
pyrt::Lazy redis_BlockingConnectionPool{pyrt::optional::redis_asyncio_graph, "BlockingConnectionPool"};

// Filled by finish at the end of the module body. init, graph and with_graph start their super()
// lookup from it, which keeps the lookup right for subclasses.
pyrt::ClassRef store_class;

// Builds the store in dependency order: package checks, client classes, base class, then pool,
// client over the pool, and graph handle over the client.
py::object init(py::object self, py::object host, py::object port, py::object graph_name, py::object password,
                py::object decode_responses, py::object max_connections, py::object connection_timeout,
                py::kwargs kwargs) {
  // Must come before the lazy lookups below, so that an absent package is reported by this check,
  // with the name of the extra, and not by a bare failed import.
  vorn::core_lib::check_optional_packages(py::str("falkordb"), py::str("kg"));
  vorn::core_lib::check_optional_packages(py::str("redis"), py::str("kg"));
  // Both classes are resolved before the base constructor runs or a pool exists, so a failed
  // import leaves nothing to close.
  py::handle client_class = falkordb_FalkorDB();
  py::handle pool_class = redis_BlockingConnectionPool();
  pyrt::call_super(store_class, self, pyrt::name<"__init__">());
  // timeout limits the wait for a free connection, not the time to connect. With the defaults of
  // 16 connections and 20.0 seconds, a seventeenth request at the same moment waits up to 20
  // seconds for one of the others to finish.
  self.attr("_pool") = pool_class(py::arg("host") = host, py::arg("port") = port, py::arg("password") = password,
                                  py::arg("max_connections") = max_connections,
                                  py::arg("timeout") = connection_timeout,
                                  py::arg("decode_responses") = decode_responses);
  // The client receives the pool instead of host and port, so its traffic uses the connections
  // that close_store closes.
  self.attr("_db") = fk::deferred_client(client_class, self.attr("_pool"), py::dict(kwargs));
  // This one handle serves both get_size and the capability that with_graph registers.
  self.attr("_graph") = self.attr("_db").attr("select_graph")(graph_name);
  self.attr("graph_name") = graph_name;
  return py::none();
}

// Built anew on each read, so a caller that changes the list does not change the store.
py::list supported_capabilities(py::object) {
  py::list out;
  out.append(base_CapabilityType().attr("GRAPH"));
  return out;
}

// The value comes from the base class's property; this override adds the narrower result type.
py::object graph(py::object self) { return pyrt::super_(store_class, self).attr("graph"); }

// Adds the store's handle and name to the caller's options and leaves the registration to the base
// class. The two keys are the parameter names of _initialize_graph_capabilities and must stay in
// step with them.
py::object with_graph(py::object self, py::kwargs kwargs) {
  // Without this check the update below would silently replace the store's own handle or name with
  // the caller's value.
  for (const char* name : {"graph", "graph_name"})
    if (kwargs.contains(name))
      throw py::type_error(std::string("with_graph() got multiple values for keyword argument '") + name + "'");
  py::dict options;
  options["graph"] = self.attr("_graph");
  options["graph_name"] = self.attr("graph_name");
  // The C call reports failure by a negative result with the Python error already set; the throw
  // carries that error on.
  if (PyDict_Update(options.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
  return pyrt::super_(store_class, self).attr("with_graph")(**options);
}

// Only the graph handle and its name reach the capability.
py::object init_graph(py::object, py::object graph, py::object graph_name, py::kwargs) {
  // The class is read from the handle that the graph module fills when its class is finished.
  return py::reinterpret_borrow<py::object>(fk::graph_capability_class())(py::arg("graph") = graph,
                                                                          py::arg("graph_name") = graph_name);
}

// The size in a count result: the first row's "size" (a mapping) or first
// value (a sequence); 0 when there is none.
py::object size_of(py::handle result) {
  py::object rows = py::getattr(result, "result_set", py::none());
  // A result without a result_set, with None in it, or with no rows counts as size 0.
  if (rows.is_none() || !pyrt::truth(rows)) return py::int_(0);
  py::object row = rows[py::int_(0)];
  py::object value = py::none();
  // A row is taken as a mapping when it is a dict or has "keys". So {"size": 7} and [7] both give
  // 7, while a mapping without "size" and an empty sequence leave None, which becomes 0.
  if (PyDict_Check(row.ptr()) || py::hasattr(row, "keys")) {
    value = pyrt::call_method(row, pyrt::name<"get">(), py::str("size"));
  } else if (pyrt::truth(row)) {
    value = row[py::int_(0)];
  }
  if (value.is_none()) return py::int_(0);
  PyObject* v = value.ptr();
  PyObject* out = nullptr;
  // Floats are cut towards zero, so 7.9 gives 7. Text is read as a decimal integer: "12" gives 12,
  // while "7.5" raises ValueError, which get_size passes on unchanged.
  if (PyLong_Check(v) || PyFloat_Check(v))
    out = PyNumber_Long(v);
  else if (PyUnicode_Check(v))
    out = PyLong_FromUnicodeObject(v, 10);
  else
    throw py::type_error(std::string("size must be a number or a text, not ") + Py_TYPE(v)->tp_name);
  if (!out) throw py::error_already_set();
  // Both conversions return a new reference, so it is taken over here; borrowing it would leak
  // one.
  return py::reinterpret_steal<py::object>(out);
}

// Wraps the reading of the result so that a conversion error arrives in get_size as an Outcome,
// like a failed query.
pyrt::Outcome size_outcome(py::handle result) {
  return fk::outcome_of([&] { return size_of(result); });
}

// Starts the query and returns its awaitable without awaiting it. Rendering the parameters happens
// inside the lambda, so a refused value is captured in the same way as an error from the call
// itself.
pyrt::Outcome count_call(py::handle graph, py::handle statement, py::handle params) {
  return fk::outcome_of(
      [&] { return graph.attr("query")(statement, py::arg("params") = fk::render_params(params)); });
}

// Starting the query, awaiting it and reading the size pass one Outcome along; a step runs only if
// the one before it succeeded, so the failures of all three meet in the error handling at the end.
pyrt::Task get_size(py::object self, py::object filters) {
  // Gives the statement and its parameters as a pair. This call is outside the Outcome chain, so
  // an error in translating the filter reaches the caller directly, without the size error
  // handler.
  pyrt::Held<py::tuple> counted = vorn::datastore::cypher::count_statement(self, std::move(filters));
  pyrt::Held<> statement = counted[0];
  pyrt::Held<> params = counted[1];
  pyrt::Held<pyrt::Outcome> got = count_call(self.attr("_graph"), statement, params);
  if (got) {
    // Moved out first, because got is then overwritten with the result of awaiting it.
    py::object call = std::move(got.value);
    got = co_await pyrt::try_await(std::move(call));
  }
  if (got) got = size_outcome(got.value);
  if (got) co_return got.value;
  // ValueError goes out as it is. So does whatever is not an Exception, such as
  // asyncio.CancelledError: turning that into a RuntimeError would hide the cancellation from the
  // event loop.
  if (got.matches(PyExc_ValueError) || !got.matches(PyExc_Exception)) got.raise();
  // For a graph named social the context reads: graph 'social'.
  py::str context("graph '" + pyrt::shown(self.attr("graph_name")) + "'");
  pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), got.error, context);
  got.raise();  // the handler always raises
}

// Closes the pool itself. The graph capability runs over the same pool, so its connections are
// closed along with the store's.
pyrt::Task close_store(py::object self) {
  py::object close_call = self.attr("_pool").attr("aclose")();
  co_await pyrt::await_(std::move(close_call));
  co_return py::none();
}

PYRT_MODULE("vorn_datastore.data_store.falkordb.data_store", "The FalkorDB data store.") {
  const py::object none = py::none();
  py::object translator = py::reinterpret_borrow<py::object>(fk::query_translator_class());
  pyrt::ClassBuilder cls(m, "FalkorDBDataStore",
                         "Data store on one named graph of a FalkorDB server, whose only capability is the\n"
                         "graph capability. It owns a blocking pool of Redis connections (closed in\n"
                         "``close``) and the client over it; the graph capability borrows the one graph\n"
                         "handle. The client libraries load at construction (extra \"kg\"), and nothing is\n"
                         "sent to the server until the first operation.");
  // annotate only declares the instance attributes; init gives them their values. The translator,
  // in contrast, is a real class attribute that a subclass can replace.
  cls.base(base_BaseDataStore())
      .attr("query_translator_class", translator, "ClassVar[type[FalkorDBQueryTranslator]]",
            "The filter translator that ``get_size`` and ``translate_query_filter`` construct.")
      .annotate("_pool", "BlockingConnectionPool")
      .annotate("_db", "FalkorDB")
      .annotate("_graph", "AsyncGraph")
      .annotate("graph_name", "str")
      .method("__init__", &init, arg("host", "str"), arg("port", "int"), arg("graph_name", "str"),
              arg("password", "str | None") = none, arg("decode_responses", "bool") = py::bool_(true),
              arg("max_connections", "int") = py::int_(16), arg("connection_timeout", "float") = py::float_(20.0),
              arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Make the pool (host, port, password, max_connections, decode_responses, and\n"
              "``connection_timeout`` as the wait for a free connection), the client over it with\n"
              "the extra options, and the handle of ``graph_name``. Sends nothing.\n\n"
              "Raises:\n"
              "    ImportError: the falkordb or redis package is missing (extra \"kg\").\n"
              "    TypeError: an extra option the client does not take, or ``connection_pool``.")
      .property("supported_capabilities", &supported_capabilities, "The graph capability only (a new list).",
                pyrt::result_type{"list[CapabilityType]"})
      .property("graph", &graph, "The registered graph capability.", pyrt::result_type{"FalkorDBGraphCapability"})
      .method("with_graph", &with_graph, arg("kwargs", "Any"), pyrt::result_type{"FalkorDBDataStore"},
              "Register a new graph capability over the store's graph handle (replacing an\n"
              "earlier one); returns the store. TypeError for an option named ``graph`` or\n"
              "``graph_name``.")
      .override(hooks::store::get_size, &get_size,
                "Nodes plus relationships of the graph; with a filter, of the subgraph its matching\n"
                "nodes induce. Engine errors become RuntimeError \"Failed to get size: ...\".")
      .method("close", &close_store, pyrt::result_type{"None"}, "Close the connection pool.")
      .classmethod("translate_query_filter", &vorn::datastore::cypher::translate_store_filter,
                   arg("query_filter", "FilterClause | QueryFilter | None"), arg("kwargs", "Any"),
                   pyrt::result_type{"FalkorDBQueryComponents"},
                   "The WHERE expression and parameters of the filter for the variable ``alias``\n"
                   "(keyword, default \"n\").")
      .method("_initialize_graph_capabilities", &init_graph, arg("graph", "Any"), arg("graph_name", "str"),
              arg("kwargs", "Any"), pyrt::result_type{"FalkorDBGraphCapability"},
              "A new graph capability over ``graph`` and ``graph_name`` (by position or by\n"
              "keyword); other options are ignored.")
      .states_difference("_initialize_graph_capabilities",
                         "takes the graph handle and its name, as ``with_graph`` passes them");
  cls.finish(store_class);
  pyrt::set_exports(m, {"FalkorDBDataStore"});
}

}  // namespace falkordb_data_store
}  // namespace
