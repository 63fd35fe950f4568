// vorn_datastore.data_store.neo4j.data_store: Neo4jDataStore, one
// asynchronous Neo4j driver bound to one database. It registers the graph
// capability over that driver, counts nodes and relationships (optionally of
// the subgraph a filter selects), translates filters and closes the driver.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/closure.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/utils/retry.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/neo4j/graph.hpp"
#include "vorn_datastore/data_store/neo4j/query_translator.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using pyrt::arg;

namespace {
namespace neo4j_data_store {

using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;
using vorn::datastore::handles::schema_FilterClause;
pyrt::Exported& core_RetryConfig = vorn::core_lib::retry_config_class;
// the driver library, loaded by the first construction after the optional-package check
pyrt::Lazy neo4j_AsyncGraphDatabase{"neo4j", "AsyncGraphDatabase"};
// Resolved in init only when the caller gives no retry policy; it is then the one exception type
// that the default policy retries on.
pyrt::Lazy neo4j_ServiceUnavailable{"neo4j.exceptions", "ServiceUnavailable"};

// Filled by cls.finish at the end of the module body. The super calls in init, graph and
// with_graph start from it, so they work only once the class is finished.
pyrt::ClassRef store_class;

// Raises the error Python itself gives for a doubled keyword. The callers write into a kwargs
// dictionary by assignment, which would otherwise silently replace the value the caller passed.
[[noreturn]] void repeated_keyword(const char* who, const char* name) {
  throw py::type_error(std::string(who) + " got multiple values for keyword argument '" + name + "'");
}

// Only "auth" needs the duplicate check: the pool size is a named parameter of this method, so
// Python can never leave it in kwargs as well.
void init(py::object self, py::object uri, py::object user, py::object password, py::object max_connection_pool_size,
          py::object database, py::object retry_config, py::kwargs kwargs) {
  pyrt::call_super(store_class, self, pyrt::name<"__init__">());
  // Has to come before the first use of the two lazy neo4j names below, because calling them is
  // what imports the driver library.
  vorn::core_lib::check_optional_packages(py::str("neo4j"), py::str("neo4j"));
  if (kwargs.contains("auth")) repeated_keyword("AsyncGraphDatabase.driver()", "auth");
  kwargs["auth"] = py::make_tuple(user, password);
  kwargs["max_connection_pool_size"] = max_connection_pool_size;
  self.attr("driver") = neo4j_AsyncGraphDatabase().attr("driver")(uri, **kwargs);
  // None becomes "neo4j" here, so the later falsy test in count_once and get_size concerns only a
  // falsy name that was passed explicitly or assigned afterwards.
  self.attr("_database") = database.is_none() ? py::str("neo4j") : database;
  if (retry_config.is_none()) {
    retry_config = py::reinterpret_borrow<py::object>(core_RetryConfig())(py::arg("max_retries") = 3, py::arg("base_delay") = 0.5,
                                      py::arg("max_delay") = 5.0,
                                      py::arg("retry_on_exceptions") = py::make_tuple(neo4j_ServiceUnavailable()));
  }
  self.attr("retry_config") = retry_config;
}

py::list supported_capabilities(py::object) {
  py::list out;
  out.append(base_CapabilityType().attr("GRAPH"));
  return out;
}

// Adds no behaviour to the base property; it is registered again so that the declared result type
// is the Neo4j capability.
py::object graph(py::object self) { return pyrt::super_(store_class, self).attr("graph"); }

// Adds the store's own three values to the caller's options and leaves the registration to the
// base class. The keywords are the ones init_graph reads.
py::object with_graph(py::object self, py::kwargs kwargs) {
  // All three names are checked before the first is written, so a rejected call has added nothing
  // to kwargs.
  for (const char* name : {"driver", "database", "retry_config"})
    if (kwargs.contains(name)) repeated_keyword("with_graph()", name);
  kwargs["driver"] = self.attr("driver");
  kwargs["database"] = self.attr("_database");
  kwargs["retry_config"] = self.attr("retry_config");
  return pyrt::super_(store_class, self).attr("with_graph")(**kwargs);
}

// Uses only its keywords, not the store. A missing database is passed on as None, which the
// capability's constructor turns into "neo4j"; keywords other than the three read here are
// dropped.
py::object init_graph(py::object, py::kwargs kwargs) {
  py::object driver = vorn::datastore::cypher::required_option(kwargs, "driver");
  py::object database = kwargs.contains("database") ? py::object(kwargs["database"]) : py::none();
  py::object retry_config = vorn::datastore::cypher::required_option(kwargs, "retry_config");
  return py::reinterpret_borrow<py::object>(vorn::datastore::neo4j::graph_capability_class())(
      py::arg("driver") = driver, py::arg("database") = database, py::arg("retry_config") = retry_config);
}

// One count attempt: a session, the statement, its single record.
pyrt::Task count_once(py::object self, py::object statement, py::object params) {
  pyrt::Held<> database = self.attr("_database");
  // A falsy name opens the session without a database argument, which leaves the choice of
  // database to the driver and server.
  pyrt::Held<> session = pyrt::truth(database) ? self.attr("driver").attr("session")(py::arg("database") = database)
                                               : self.attr("driver").attr("session")();
  {
    // Awaited outside the outcome handling: if entering fails, the error leaves at once and
    // __aexit__ is not called, as in Python's async with.
    py::object enter = session.attr("__aenter__")();
    co_await pyrt::await_(std::move(enter));
  }
  // Failures are stored here instead of thrown because the session must still be closed with an
  // awaited call, and C++ does not allow co_await inside a catch handler.
  pyrt::Held<pyrt::Outcome> got;
  {
    pyrt::Held<> result;
    // The parameters go in as keywords of run, one for each entry of the dictionary.
    py::object run_call = session.attr("run")(statement, **py::dict(params));
    got = co_await pyrt::try_await(std::move(run_call));
    if (got) {
      result = got.value;
      // The record must be read while the session is open, since a result cannot be fetched after
      // its session closes.
      py::object single_call = result.attr("single")();
      got = co_await pyrt::try_await(std::move(single_call));
    }
    // Tests the latest outcome, so a failure of either run or single skips the conversion and
    // reaches the exit step unchanged.
    if (got) {
      try {
        // No record counts as 0; a record whose "size" is 42 gives the integer 42. A record
        // without that key raises, and the catch below stores the error so the session is still
        // closed.
        got.value = got.value.is_none() ? py::int_(0) : py::int_(py::object(got.value[py::str("size")]));
      } catch (py::error_already_set& e) {
        // Puts the exception back as the interpreter's current error before the next line turns it
        // into an outcome.
        e.restore();
        got = pyrt::detail::caught_error();
      }
    }
  }
  {
    // Follows the async with protocol: three None values after success, otherwise the error's
    // type, value and traceback.
    py::object exit_call = got ? session.attr("__aexit__")(py::none(), py::none(), py::none())
                               : session.attr("__aexit__")(py::type::of(got.error), got.error,
                                                           got.error.attr("__traceback__"));
    // The return value is ignored, so a true result does not suppress a stored error; it is raised
    // just below. An error from the exit itself leaves here instead.
    co_await pyrt::await_(std::move(exit_call));
  }
  if (!got) got.raise();
  co_return got.value;
}

// The callable that the retry helper invokes. Each call starts a new count_once, so an attempt
// never reuses the session of a failed one. The captures are self, statement and parameters, in
// the order get_size lists them.
PyObject* count_body(PyObject* const* captures, PyObject* const*, size_t nargsf, PyObject* kwnames) {
  // PyVectorcall_NARGS removes the flag bit that nargsf may carry; comparing nargsf itself with 0
  // could reject a valid call.
  if (PyVectorcall_NARGS(nargsf) != 0 || kwnames) {
    PyErr_SetString(PyExc_TypeError, "_execute() takes no arguments");
    return nullptr;
  }
  auto obj = [&](int i) { return py::reinterpret_borrow<py::object>(captures[i]); };
  return pyrt::detail::wrap_task(count_once(obj(0), obj(1), obj(2))).ptr();
}

pyrt::Task get_size(py::object self, py::object filters) {
  // The statement is built once, outside the retried part. An error in translating the filter
  // therefore leaves directly, without passing through the size error handler.
  pyrt::Held<py::tuple> counted = vorn::datastore::cypher::count_statement(self, std::move(filters));
  pyrt::Held<> statement = counted[0];
  pyrt::Held<> params = counted[1];
  py::object attempt = pyrt::closure(&count_body, {self, statement, params});
  py::object retry_config = self.attr("retry_config");
  // Catches the final outcome only after the retry policy is done, so the handler below sees one
  // error for the whole call and not one per attempt.
  pyrt::Held<pyrt::Outcome> got =
      co_await pyrt::try_await(vorn::core_lib::retry(std::move(attempt), std::move(retry_config)));
  if (!got) {
    // Errors outside Exception, such as asyncio's CancelledError or KeyboardInterrupt, pass
    // through unwrapped so that cancelling the task still works.
    if (!got.matches(PyExc_Exception)) got.raise();
    py::object database = self.attr("_database");
    // For a database named "neo4j" the context reads: database 'neo4j'.
    py::str context(pyrt::truth(database) ? "database '" + pyrt::shown(database) + "'" : std::string("default database"));
    pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), got.error, context);
    got.raise();  // the handler always raises
  }
  co_return got.value;
}

// The graph capabilities registered by with_graph hold this same driver, so closing the store
// closes it for them too. The attribute itself stays set.
pyrt::Task close_store(py::object self) {
  py::object close_call = self.attr("driver").attr("close")();
  co_await pyrt::await_(std::move(close_call));
  co_return py::none();
}

PYRT_MODULE("vorn_datastore.data_store.neo4j.data_store", "The Neo4j data store.") {
  const py::object none = py::none();
  // Fetched when the module is loaded, since the class attribute below needs the real class and
  // not a lazy handle.
  py::object translator = py::reinterpret_borrow<py::object>(vorn::datastore::neo4j::query_translator_class());
  pyrt::ClassBuilder cls(m, "Neo4jDataStore",
                         "Data store on one database of a Neo4j server, whose only capability is the graph\n"
                         "capability. It owns one asynchronous driver (made at construction, contacting\n"
                         "nothing; the driver library loads then) and closes it in ``close``; every graph\n"
                         "capability it registers borrows the driver, the database name and the retry policy.");
  cls.base(base_BaseDataStore())
      .attr("query_translator_class", translator, "ClassVar[type[Neo4jQueryTranslator]]",
            "The filter translator that ``get_size`` and ``translate_query_filter`` construct.")
      .annotate("driver", "AsyncDriver")
      .annotate("_database", "str")
      .annotate("retry_config", "RetryConfig")
      .method("__init__", &init, arg("uri", "str"), arg("user", "str"), arg("password", "str"),
              arg("max_connection_pool_size", "int") = py::int_(50), arg("database", "str | None") = none,
              arg("retry_config", "RetryConfig | None") = none, arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Make the driver for ``uri`` with ``(user, password)``, the pool size and the extra\n"
              "driver options; sessions bind to ``database`` (\"neo4j\" when None). Without a policy,\n"
              "ServiceUnavailable is retried 3 times (0.5 s doubling to at most 5 s).\n\n"
              "Raises:\n"
              "    TypeError: an extra option named ``auth``.")
      .property("supported_capabilities", &supported_capabilities, "The graph capability only (a new list).",
                pyrt::result_type{"list[CapabilityType]"})
      .property("graph", &graph, "The registered graph capability.", pyrt::result_type{"Neo4jGraphCapability"})
      .method("with_graph", &with_graph, arg("kwargs", "Any"), pyrt::result_type{"Neo4jDataStore"},
              "Register a new graph capability over the store's driver, database and policy\n"
              "(replacing an earlier one); returns the store. TypeError for an option named\n"
              "``driver``, ``database`` or ``retry_config``.")
      .override(hooks::store::get_size, &get_size,
                "Nodes plus relationships of the database; with a filter, of the subgraph its\n"
                "matching nodes induce. Engine errors become RuntimeError \"Failed to get size: ...\".")
      .method("close", &close_store, pyrt::result_type{"None"}, "Close the driver.")
      .classmethod("translate_query_filter", &vorn::datastore::cypher::translate_store_filter,
                   arg("query_filter", "FilterClause | QueryFilter | None"), arg("kwargs", "Any"),
                   pyrt::result_type{"Neo4jQueryComponents"},
                   "The WHERE expression and parameters of the filter for the variable ``alias``\n"
                   "(keyword, default \"n\").")
      .method("_initialize_graph_capabilities", &init_graph, arg("kwargs", "Any"),
              pyrt::result_type{"Neo4jGraphCapability"},
              "A new graph capability from the keywords ``driver`` and ``retry_config`` (KeyError\n"
              "naming a missing one) and ``database``.");
  // Besides creating the class, this fills store_class, on which the super calls above depend.
  cls.finish(store_class);
  pyrt::set_exports(m, {"Neo4jDataStore"});
}

}  // namespace neo4j_data_store
}  // namespace
