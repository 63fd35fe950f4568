// vorn_datastore.data_store.sql.data_store: the SQL data store. One store
// works on one table of one database through an asynchronous SQLAlchemy
// engine, owned (built from a URL, disposed on close) or shared. The chunk
// table is created, and chunks are written, under the store's table name.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/sql/query.hpp"
#include "vorn_datastore/data_store/sql/_support/capability.hpp"
#include "vorn_datastore/data_store/sql/_support/sql_expr.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/sql/_support/sqlalchemy.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/data_store/sql/classes.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using namespace vorn::datastore::sql;

namespace {

using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;
using vorn::datastore::handles::schema_FilterClause;
// A reference and not a copy, so a class set on the shared handle later is seen here too.
pyrt::Exported& fulltext_Capability = vorn::datastore::sql::fulltext_capability_class;
using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::sql::handles::sa_select;
using vorn::datastore::sql::handles::sa_func;
using vorn::datastore::sql::handles::sa_MetaData;
pyrt::Lazy sa_create_engine{pyrt::optional::sqlalchemy, "create_engine"};
pyrt::Lazy sa_make_url{pyrt::optional::sqlalchemy, "engine.make_url"};
pyrt::Lazy sa_URL{pyrt::optional::sqlalchemy, "engine.URL"};
using vorn::datastore::sql::handles::sa_SQLAlchemyError;
pyrt::Lazy sa_AsyncEngine{pyrt::optional::sqlalchemy_asyncio, "AsyncEngine"};
using vorn::datastore::sql::handles::sa_AsyncSession;
pyrt::Lazy sa_create_async_engine{pyrt::optional::sqlalchemy_asyncio, "create_async_engine"};
using vorn::datastore::sql::handles::sa_async_sessionmaker;
using pyrt::stdlib::asyncio_CancelledError;

pyrt::ClassRef& store_class = vorn::datastore::sql::data_store_class;
// This handle and the next are null until the module body fills them; the functions that read them
// run only after that.
py::handle driver_map;  // dialect -> asynchronous driver, the module's _ASYNC_DRIVER_MAP
py::handle pool_kwargs;  // the module's _POOL_KWARGS

py::object normalize_async_url(py::object url);

// --- construction ------------------------------------------------------------------------

void init(py::object self, py::object engine_or_url, py::object pool_size, py::object max_overflow,
          py::object table_name, py::kwargs engine_kwargs) {
  // With an engine handed in, pool_size, max_overflow and engine_kwargs have no effect, as its
  // pool already exists.
  const bool shared = is_instance(engine_or_url, sa_AsyncEngine());
  // close_store reads this flag to decide whether the engine is disposed.
  self.attr("_owns_engine") = py::bool_(!shared);
  if (shared) {
    self.attr("engine") = engine_or_url;
  } else {
    // The conflicting names are gathered first, so that one error lists them all.
    py::set conflicting;
    for (auto item : engine_kwargs)
      if (pyrt::contains(pool_kwargs, item.first)) conflicting.add(item.first);
    if (py::len(conflicting) > 0)
      throw py::value_error("engine_kwargs contains pool-related parameters that conflict with pool_size/max_overflow: " +
                            pyrt::shown(conflicting) +
                            ". Use pool_size and max_overflow parameters directly, or pass all pool settings via "
                            "engine_kwargs.");
    // Called as a Python method, so a subclass's own _normalize_async_url is used.
    py::object normalized = pyrt::call_method(self, pyrt::name<"_normalize_async_url">(), engine_or_url);
    py::dict options;
    // This text serves only the test for SQLite below; the engine is made from the normalised URL
    // itself. It holds the password and must not reach a message or log.
    const std::string text(pyrt::utf8(is_instance(normalized, sa_URL())
                                          ? py::str(normalized.attr("render_as_string")(py::arg("hide_password") = false))
                                          : py::str(normalized)));
    // Not every pool SQLAlchemy may choose for SQLite accepts these two options; the one for
    // in-memory databases refuses them. The prefix test covers both sqlite and sqlite+aiosqlite.
    if (text.rfind("sqlite", 0) != 0) {
      options["pool_size"] = pool_size;
      options["max_overflow"] = max_overflow;
    }
    // An engine the store makes keeps bound values out of its errors (and so
    // out of the store's logs); a caller's own setting is kept.
    options["hide_parameters"] = true;
    // Copied last, so the caller's options replace the defaults set above, hide_parameters
    // included.
    for (auto item : engine_kwargs) options[item.first] = item.second;
    self.attr("engine") = sa_create_async_engine()(normalized, **options);
  }
  self.attr("table_name") = table_name;
  // No session is injected at first, so query opens one of its own from the factory for each call.
  self.attr("_session") = py::none();
  // Without expire_on_commit=False, reading an attribute after a commit would trigger a database
  // load, which an AsyncSession cannot do outside an await.
  self.attr("_session_factory") = sa_async_sessionmaker()(self.attr("engine"), py::arg("class_") = sa_AsyncSession(),
                                                          py::arg("expire_on_commit") = false);
  // Read from self, so a subclass that names another translator class has it used by count_rows.
  self.attr("_query_translator_class") = self.attr("query_translator_class");
  // The base initialiser runs last, when the engine, the table name and the session factory are
  // already in place.
  base_BaseDataStore().attr("__init__")(self);
}

// Adds an asynchronous driver only when the URL names none: postgresql becomes postgresql+asyncpg
// and sqlite becomes sqlite+aiosqlite. A dialect missing from the map comes back unchanged.
py::object normalize_async_url(py::object url) {
  try {
    py::object parsed = sa_make_url()(url);
    const std::string driver(pyrt::utf8(py::str(parsed.attr("drivername"))));
    // A plus sign means the caller chose a driver. That choice stands, even for a synchronous
    // driver.
    if (driver.find('+') != std::string::npos) return url;
    py::dict map = py::reinterpret_borrow<py::dict>(driver_map);
    if (!map.contains(driver)) return url;
    py::object changed =
        parsed.attr("set")(py::arg("drivername") = driver + "+" + std::string(pyrt::utf8(map[py::str(driver)])));
    if (is_instance(url, sa_URL())) return changed;
    // Text in gives text out. By default SQLAlchemy renders the password as ***, and an engine
    // built from that text could not log in.
    return changed.attr("render_as_string")(py::arg("hide_password") = false);
  } catch (py::error_already_set& e) {
    // For these two errors the input is handed back as it came; another error goes on to the
    // caller.
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError)) return url;
    throw;
  }
}

// --- table creation, close -----------------------------------------------------------------

pyrt::Task ensure_table_exists(py::object self) {
  // For "chunks" the table belongs to the model's metadata, and create_all covers every table
  // there; for another name the copy has a metadata of its own. create_all looks for existing
  // tables first, so a second call creates nothing.
  pyrt::Held<> table = chunk_table_for(self.attr("table_name"));
  py::object create = table.attr("metadata").attr("create_all");
  py::object engine = self.attr("engine");
  // create_all is synchronous; run_sync calls it with a synchronous connection on top of the
  // asynchronous one.
  co_await committed_on_connection(std::move(engine), "run_sync", std::move(create));
  co_return py::none();
}

pyrt::Task initialize(py::object self) {
  // Goes through the method name, so that an override of _ensure_table_exists in a subclass takes
  // effect.
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_ensure_table_exists">()));
  co_return py::none();
}

pyrt::Task close_store(py::object self) {
  // A store without the flag counts as owner of its engine. A shared engine is left open for the
  // caller.
  pyrt::Held<> owns = py::getattr(self, "_owns_engine", py::bool_(true));
  if (pyrt::truth(owns)) {
    py::object dispose = self.attr("engine").attr("dispose")();
    co_await pyrt::await_(std::move(dispose));
  }
  co_return py::none();
}

// --- capabilities, session ----------------------------------------------------------------

py::list supported_capabilities(py::object) {
  py::list out;
  out.append(base_CapabilityType().attr("FULLTEXT"));
  return out;
}

py::object fulltext(py::object self) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), base_CapabilityType().attr("FULLTEXT"));
}

py::object session_get(py::object self) { return self.attr("_session"); }

// The check comes before the assignment, so a refused value leaves the earlier session in place.
// Setting None returns the store to sessions of its own. An injected session is used by get_size
// and query but not closed by them.
void session_set(py::object self, py::object value) {
  if (!value.is_none() && !is_instance(value, sa_AsyncSession()))
    throw py::type_error("session must be an AsyncSession instance or None, got " +
                         pyrt::shown(py::type::of(value).attr("__name__")));
  self.attr("_session") = value;
}

// The two keyword names are those that init_fulltext reads from its arguments, so they have to be
// changed together.
py::object with_fulltext(py::object self) {
  return base_BaseDataStore().attr("with_fulltext")(self, py::arg("engine") = self.attr("engine"),
                                                    py::arg("table_name") = self.attr("table_name"));
}

py::object with_encryption(py::object self, py::object encryptor, py::object fields) {
  return base_BaseDataStore().attr("with_encryption")(self, py::arg("encryptor") = encryptor,
                                                      py::arg("fields") = fields);
}

py::object init_fulltext(py::object self, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")();
  // The batch size may be left out and is then passed on as None, whereas engine and table_name
  // are required: a missing one raises KeyError below.
  py::object batch = kwargs.contains("default_batch_size") ? py::object(kwargs["default_batch_size"]) : py::none();
  return fulltext_Capability()(py::arg("engine") = kwargs["engine"], py::arg("table_name") = kwargs["table_name"],
                               py::arg("encryption") = encryption, py::arg("default_batch_size") = batch);
}

// --- size and raw queries -------------------------------------------------------------------

pyrt::Task count_rows(py::object self, py::object filters) {
  // The table, and the session used when none is injected, come from the full-text capability and
  // not from the store itself.
  pyrt::Held<> capability = pyrt::call_method(self, pyrt::name<"_get_capability_property">(),
                                            base_CapabilityType().attr("FULLTEXT"));
  py::object table_call = pyrt::call_method(capability, pyrt::name<"_get_table">());
  // Locals still needed after a co_await are kept in pyrt::Held, while an awaitable is moved into
  // the await that consumes it. New locals that live across a suspension should follow this.
  pyrt::Held<> table = co_await pyrt::await_(std::move(table_call));
  // Without a filter the statement is SELECT count(*) over the whole table.
  pyrt::Held<> statement = sa_select()(py::reinterpret_borrow<py::object>(sa_func()).attr("count")())
                             .attr("select_from")(table);
  if (!filters.is_none())
    statement = self.attr("_query_translator_class")(table).attr("apply_filters")(statement, filters);
  pyrt::Held<> session = self.attr("_session");
  pyrt::Held<> result;
  // An injected session may be in the middle of the caller's transaction, so the count runs inside
  // it and the session is left open.
  if (!session.is_none()) {
    py::object execute_call = session.attr("execute")(statement);
    result = co_await pyrt::await_(std::move(execute_call));
  } else {
    pyrt::Held<> own = capability.attr("session_factory")();
    py::object execute = own.attr("execute")(statement);
    // C++ allows no co_await in a catch handler. The failure is therefore kept as an Outcome, the
    // session is closed with an await, and only then is the error raised.
    pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(execute));
    py::object close_call = own.attr("close")();
    pyrt::Outcome closed = co_await pyrt::try_await(std::move(close_call));
    // The order decides which error the caller sees: when both the count and the close fail, the
    // count's error wins, since it came first.
    if (!got) got.raise();
    if (!closed) closed.raise();
    result = got.value;
  }
  // AsyncSession.execute returns a buffered result, so the value can still be read after the
  // session has been closed.
  py::object value = result.attr("scalar")();
  co_return value.is_none() ? py::int_(0) : value;
}

// Runs count_rows and sorts its failures into three kinds: database errors become a logged
// RuntimeError, cancellation and other non-Exception errors pass unchanged, and the rest go to the
// store's error handler.
pyrt::Task get_size(py::object self, py::object filters) {
  // A single clause is turned into a group first, so that the check and the translator work on a
  // group.
  if (!filters.is_none() && is_instance(filters, schema_FilterClause())) filters = filters.attr("to_query_filter")();
  // A filter the model cannot mean is refused as such, not as a failed count.
  check_not_groups(filters);
  pyrt::Outcome got = co_await pyrt::try_await(count_rows(self, filters));
  if (got) co_return got.value;
  // Tested before the general case, since SQLAlchemyError is an Exception too and would otherwise
  // reach the handler below. The original error is kept as the cause.
  if (got.matches(sa_SQLAlchemyError())) {
    const std::string message = "Failed to get size: " + pyrt::shown(got.error);
    self.attr("_logger").attr("error")(message);
    pyrt::raise_from(PyExc_RuntimeError, message, got.error);
  }
  // Cancelling a task has to reach the event loop as CancelledError. Wrapped as a failed count, it
  // would leave the task looking as if it had merely gone wrong.
  if (!got.matches(PyExc_Exception) || got.matches(asyncio_CancelledError())) got.raise();
  pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), got.error,
                    py::str("table '" + pyrt::shown(self.attr("table_name")) + "'"));
  got.raise();  // the handler always raises
}

pyrt::Task query(py::object self, py::object query, py::object params, py::object max_rows) {
  pyrt::Held<> session = self.attr("_session");
  // The injected session is used as it is and stays open; its owner closes it.
  if (!session.is_none())
    co_return co_await vorn::datastore::sql_query::execute_raw_query(session, query, params, max_rows);
  pyrt::Held<> own = self.attr("_session_factory")();
  // The outcome is held and not raised at once, so the session opened above is closed after a
  // failed query as well.
  pyrt::Held<pyrt::Outcome> got =
      co_await pyrt::try_await(vorn::datastore::sql_query::execute_raw_query(own, query, params, max_rows));
  py::object close = own.attr("close")();
  pyrt::Outcome closed = co_await pyrt::try_await(std::move(close));
  // As in count_rows, the query's own error is raised ahead of one from the close.
  if (!got) got.raise();
  if (!closed) closed.raise();
  co_return got.value;
}

// --- filter text -----------------------------------------------------------------------------

std::string convert_to_sync_url(py::object cls, py::object engine_or_url) {
  // An engine already carries a parsed URL. Other input is normalised first, so both branches
  // arrive with the same asynchronous driver names to strip.
  py::object url = is_instance(engine_or_url, sa_AsyncEngine())
                       ? py::object(engine_or_url.attr("url"))
                       : pyrt::call_method(cls, pyrt::name<"_normalize_async_url">(), engine_or_url);
  if (!is_instance(url, sa_URL())) url = sa_make_url()(url);
  // The text is used to open a connection, so it needs the real password; it must not be logged.
  std::string text(pyrt::utf8(url.attr("render_as_string")(py::arg("hide_password") = false)));
  // These are the drivers of _ASYNC_DRIVER_MAP with a plus sign in front, so a driver added there
  // needs an entry here. Stripping turns postgresql+asyncpg back into postgresql, for which
  // SQLAlchemy picks its default synchronous driver.
  for (const std::string driver : {"+asyncpg", "+aiomysql", "+aiosqlite"}) {
    for (auto at = text.find(driver); at != std::string::npos; at = text.find(driver)) text.erase(at, driver.size());
  }
  return text;
}

// Opens a synchronous engine for this one reflection and disposes it on success and on a Python
// error. It blocks the calling thread while it connects and reads.
py::tuple reflect_table_from_engine(py::object cls, py::object engine_or_url, py::object table_name) {
  py::object sync_url = pyrt::call_method(cls, pyrt::name<"_convert_to_sync_url">(), engine_or_url);
  py::object sync_engine = sa_create_engine()(sync_url);
  py::object dialect = sync_engine.attr("dialect");
  py::object metadata = sa_MetaData()();
  try {
    py::object conn = sync_engine.attr("connect")();
    // The inner try closes the connection whatever reflect_table throws, before the outer handler
    // disposes the engine.
    try {
      reflect_table(conn, metadata, table_name);
    } catch (...) {
      conn.attr("close")();
      throw;
    }
    conn.attr("close")();
    py::object tables = metadata.attr("tables");
    if (!pyrt::contains(tables, table_name))
      pyrt::raise_(PyExc_RuntimeError, "Table '" + pyrt::shown(table_name) + "' not found in database");
    // The table and the dialect are ordinary Python objects held by the tuple, so they stay usable
    // after the engine is disposed.
    py::tuple out = py::make_tuple(tables[table_name], dialect);
    sync_engine.attr("dispose")();
    return out;
  } catch (py::error_already_set& e) {
    // The message and the cause are taken before the clean-up, which runs more Python code.
    const std::string message = "Failed to reflect table '" + pyrt::shown(table_name) + "': " + pyrt::shown(e.value());
    py::object cause = e.value();
    // An error from dispose is dropped here, so that it cannot hide the reflection error being
    // reported.
    try {
      sync_engine.attr("dispose")();
    } catch (py::error_already_set&) {
    }
    // KeyboardInterrupt and SystemExit are no Exception subclasses; they pass on unwrapped, but
    // only after the engine has been disposed.
    if (!e.matches(PyExc_Exception)) throw;
    core_LoggerManager()().attr("get_logger")(cls.attr("__name__")).attr("error")(message);
    pyrt::raise_from(PyExc_RuntimeError, message, cause);
  }
}

// Reflects the real table, translates the filter against its columns and compiles the condition to
// text. The table must therefore exist in the database, even though no row is read.
py::object translate_query_filter(py::object cls, py::object query_filter, py::object table_name,
                                  py::object engine_or_url) {
  if (!query_filter.is_none() && is_instance(query_filter, schema_FilterClause()))
    query_filter = query_filter.attr("to_query_filter")();
  // Checked before any connection is made, and also when the filter is None.
  if (engine_or_url.is_none()) throw py::value_error("engine_or_url is required for table reflection");
  py::tuple reflected = pyrt::call_method(cls, pyrt::name<"_reflect_table_from_engine">(), engine_or_url, table_name);
  py::object translator = cls.attr("query_translator_class")(reflected[0]);
  py::object condition = translator.attr("translate")(query_filter);
  // Without this test str(None) would hand the caller the text "None" as a condition.
  if (condition.is_none()) return py::none();
  py::dict compile_kwargs;
  // Puts the values into the text in place of bound parameters, so the result can stand alone: a
  // test on id reads id = 'a' and not id = :id_1. The reflected dialect decides the quoting.
  compile_kwargs["literal_binds"] = true;
  return py::str(condition.attr("compile")(py::arg("dialect") = reflected[1],
                                           py::arg("compile_kwargs") = compile_kwargs));
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.sql.data_store", "The SQL data store.") {
  using pyrt::arg;
  // These imports come first because the class definition below needs the translator class and the
  // row limit as ready objects.
  py::object translator = py::module_::import("vorn_datastore.data_store.sql.query").attr("SQLQueryTranslator");
  py::object default_max_rows = py::module_::import("vorn_datastore.data_store.sql.constants").attr("DEFAULT_RAW_QUERY_MAX_ROWS");
  // Imported for its effect alone: the module has run before a store can ask for the full-text
  // capability class.
  pyrt::import("vorn_datastore.data_store.sql.fulltext");
  py::dict drivers;
  drivers["postgresql"] = "asyncpg";
  drivers["mysql"] = "aiomysql";
  drivers["sqlite"] = "aiosqlite";
  pyrt::module_attr(m, "_ASYNC_DRIVER_MAP", drivers, "dict[str, str]");
  // The extra reference keeps the dict alive for the C++ handle. It is the same object as the
  // module attribute, so a change made to _ASYNC_DRIVER_MAP in Python is seen by
  // normalize_async_url.
  driver_map = drivers.inc_ref();
  py::set pool;
  // Names that init refuses in engine_kwargs when the store builds its own engine.
  for (const char* n : {"pool_size", "max_overflow", "pool_recycle", "pool_pre_ping", "pool_reset_on_return"})
    pool.add(py::str(n));
  pyrt::module_attr(m, "_POOL_KWARGS", pool, "set[str]");
  // As with the driver map, the handle owns a reference to the same set that Python sees.
  pool_kwargs = pool.inc_ref();
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "SQLDataStore",
                         "Data store on one table of a relational database (SQLite, PostgreSQL or a\n"
                         "MySQL-dialect server) reached through an asynchronous SQLAlchemy engine.\n\n"
                         "Built from a URL, the store owns its engine (the asynchronous driver is added when\n"
                         "the URL names none) and disposes it on ``close``; an engine handed in stays the\n"
                         "caller's. ``initialize`` creates the chunk table under ``table_name``. Raw reads\n"
                         "(``query``) pass a read-only screen and run in a read-only transaction that is\n"
                         "rolled back.");
  // The underscored methods registered here are the names the functions above call through
  // pyrt::name, so renaming one means changing its callers too. The defaults given here are the
  // only ones: the C++ functions declare none.
  cls.base(base_BaseDataStore())
      .attr("query_translator_class", translator, "ClassVar[type[SQLQueryTranslator]]")
      .annotate("engine", "AsyncEngine")
      .annotate("table_name", "str")
      .method("__init__", &init, arg("engine_or_url", "AsyncEngine | str | URL"), arg("pool_size", "int") = 10,
              arg("max_overflow", "int") = 10, arg("table_name", "str") = "chunks", arg("engine_kwargs", "Any"),
              "Adopt ``engine_or_url`` when it is an engine, else build and own one on the URL.")
      .method("initialize", &initialize, pyrt::result_type{"None"},
              "Create the chunk table (under ``table_name``) when it does not exist.")
      .method("close", &close_store, pyrt::result_type{"None"}, "Dispose the engine when the store built it.")
      .property("supported_capabilities", &supported_capabilities, "Full-text only (a new list on each read).",
                pyrt::result_type{"list[CapabilityType]"})
      .override(hooks::store::get_size, &get_size,
                "The number of rows of the table, or of those the filter selects.")
      .method("query", &query, arg("query", "str"), arg("params", "dict[str, Any] | None") = none,
              arg("max_rows", "int | None") = default_max_rows, pyrt::result_type{"DataFrame"},
              "A read-only raw SQL query's rows as a DataFrame (see ``execute_raw_query``).")
      .property("session", &session_get, &session_set, "The injected session of ``get_size`` and ``query``, or None.",
                pyrt::result_type{"AsyncSession | None"})
      .property("fulltext", &fulltext, "The registered full-text capability.", pyrt::result_type{"SQLFulltextCapability"})
      .method("with_encryption", &with_encryption, arg("encryptor", "BaseEncryptor"), arg("fields", "set[str] | list[str]"),
              pyrt::result_type{"SQLDataStore"}, "Encrypt ``fields`` in every registered capability.")
      .method("with_fulltext", &with_fulltext, pyrt::result_type{"SQLDataStore"},
              "Register the full-text capability on this store's engine and table.")
      .classmethod("translate_query_filter", &translate_query_filter,
                   arg("query_filter", "FilterClause | QueryFilter | None") = none, arg("table_name", "str") = "chunks",
                   arg("engine_or_url", "AsyncEngine | str | URL | None") = none, pyrt::result_type{"str | None"},
                   "The filter's WHERE text for the database of ``engine_or_url`` (values inlined),\n"
                   "from a reflection of ``table_name``; None when the filter yields no condition.")
      .method("_initialize_fulltext_capabilities", &init_fulltext, arg("kwargs", "Any"),
              pyrt::result_type{"SQLFulltextCapability"}, "A full-text capability on ``engine`` and ``table_name``.")
      .staticmethod("_normalize_async_url", &normalize_async_url, arg("url", "str | URL"),
                    pyrt::result_type{"str | URL"},
                    "The URL with its dialect's asynchronous driver when it names none (text for text).")
      .method("_ensure_table_exists", &ensure_table_exists, pyrt::result_type{"None"},
              "Create the chunk table under ``table_name`` when missing.")
      .classmethod("_convert_to_sync_url", &convert_to_sync_url, arg("engine_or_url", "AsyncEngine | str | URL"),
                   pyrt::result_type{"str"}, "The URL text without its asynchronous driver.")
      .classmethod("_reflect_table_from_engine", &reflect_table_from_engine,
                   arg("engine_or_url", "AsyncEngine | str | URL"), arg("table_name", "str"),
                   pyrt::result_type{"tuple[Table, Dialect]"},
                   "The table and dialect read through a short-lived synchronous engine.");
  cls.states_difference("with_fulltext", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("translate_query_filter", "its own named parameters in place of the keyword arguments the base hands on");
  // Finishing the class also sets store_class, the handle through which other modules reach
  // SQLDataStore from C++.
  cls.finish(store_class);
  pyrt::set_exports(m, {"SQLDataStore"});
}
