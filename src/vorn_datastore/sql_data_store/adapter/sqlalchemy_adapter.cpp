// vorn_datastore.sql_data_store.adapter.sqlalchemy_adapter: an engine and a
// thread-scoped ORM session made from a database URL or a ready engine.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/sql_data_store/adapter/sqlalchemy_adapter.hpp"

namespace py = pybind11;

namespace {

// Builds a SQLAlchemy engine and a thread-scoped session and publishes them as class attributes.
// The initialize classmethod sets the engine first, then binds a session factory to it, wraps that
// factory as db, and finally points the shared base at the new session. The attributes belong to
// the class, so another call replaces what earlier callers see; whoever needs a lasting pair must
// copy engine and db before the next call. The Lazy handles put off loading SQLAlchemy until one
// of them is first used.
pyrt::Lazy sa_create_engine{pyrt::optional::sqlalchemy, "create_engine"};
pyrt::Lazy sa_make_url{pyrt::optional::sqlalchemy, "make_url"};
// sqlalchemy.orm is reached once sqlalchemy itself (the row above) has loaded.
pyrt::Lazy sa_sessionmaker{"sqlalchemy.orm", "sessionmaker"};
pyrt::Lazy sa_scoped_session{"sqlalchemy.orm", "scoped_session"};
pyrt::Lazy sa_declarative_base{"sqlalchemy.orm", "declarative_base"};

bool is_sqlite_dialect(py::object /*cls*/, py::object url) {
  py::object dialect = sa_make_url()(url).attr("get_dialect")();
  return pyrt::shown(dialect.attr("name")) == "sqlite";
}

void initialize(py::object cls, py::object engine_or_url, py::object pool_size, py::object max_overflow,
                py::object autocommit, py::object autoflush, py::kwargs kwargs) {
  if (py::isinstance<py::str>(engine_or_url)) {
    py::dict engine_args;
    engine_args["pool_size"] = pool_size;
    // The check is called through cls, so it runs as the class's own Python method. For SQLite the
    // key is left out altogether, since some of its pool classes reject max_overflow as an
    // argument.
    if (!pyrt::call_method(cls, pyrt::name<"_is_sqlite_dialect">(), engine_or_url).cast<bool>())
      engine_args["max_overflow"] = max_overflow;
    // Keys here cannot collide with the two pool settings, because those are named parameters and
    // never land in kwargs.
    for (auto item : kwargs) engine_args[item.first] = item.second;
    py::setattr(cls, "engine", sa_create_engine()(engine_or_url, **engine_args));
  } else {
    // A ready engine already has its pool, so pool_size, max_overflow and kwargs have no effect on
    // this path.
    py::setattr(cls, "engine", engine_or_url);
  }
  py::object factory = sa_sessionmaker()(py::arg("autocommit") = autocommit, py::arg("autoflush") = autoflush,
                                         py::arg("bind") = cls.attr("engine"));
  py::setattr(cls, "db", sa_scoped_session()(factory));
  // Reading base runs the descriptor's __get__, so the property lands on the real declarative
  // base. Models derived from it share this property, and a later initialize moves them all to the
  // newer session.
  py::setattr(cls.attr("base"), "query", cls.attr("db").attr("query_property")());
}

// The shared declarative base, made on first use so that importing the module
// loads no SQLAlchemy; it is never replaced afterwards.
py::object base_get(py::object, py::object, py::object) {
  static PyObject* made = nullptr;  // kept for the life of the process
  // release() hands the reference to the static pointer. If the call throws, the pointer stays
  // null and the next access tries again.
  if (!made) made = sa_declarative_base()().release().ptr();
  return py::reinterpret_borrow<py::object>(made);
}

}  // namespace

PYRT_MODULE("vorn_datastore.sql_data_store.adapter.sqlalchemy_adapter",
            "The SQLAlchemy engine and thread-scoped session of the relational store.") {
  using pyrt::arg;
  // An instance of this class is stored as the adapter's base attribute, so each read of that
  // attribute goes through __get__.
  py::object lazy_base = pyrt::ClassBuilder(m, "_DeclarativeBase", "The shared declarative base, made on first use.")
                             .method("__get__", &base_get, arg("instance", "object"), arg("owner", "type | None") = py::none(),
                                     pyrt::result_type{"Any"})
                             .finish();
  pyrt::ClassBuilder cls(m, "SQLAlchemyAdapter",
                         "The engine and thread-scoped ORM session of a database, kept as class\n"
                         "attributes: ``engine`` and ``db`` (None until the first ``initialize``) and\n"
                         "``base``, the declarative base whose ``query`` property follows the newest\n"
                         "session.");
  cls.attr("engine", py::none(), "Engine | None", "The engine of the newest ``initialize``.")
      .attr("db", py::none(), "scoped_session[Any] | None", "The thread-scoped session of the newest ``initialize``.")
      .attr("base", lazy_base(), "Any",
            "The shared declarative base (made on first use); ``initialize`` sets its ``query``.")
      .classmethod("initialize", &initialize, arg("engine_or_url", "Engine | str"), arg("pool_size", "int") = 10,
                   arg("max_overflow", "int") = 10, arg("autocommit", "bool") = false, arg("autoflush", "bool") = true,
                   py::doc("Make the engine (from a URL; an engine is kept as given), a session factory\n"
                           "bound to it wrapped in a thread-scoped session, and point ``base.query`` at\n"
                           "that session. ``max_overflow`` is not used for SQLite URLs; further keyword\n"
                           "arguments reach ``create_engine`` when a URL is given."),
                   pyrt::result_type{"None"})
      .classmethod("_is_sqlite_dialect", &is_sqlite_dialect, arg("url", "str"),
                   py::doc("Whether the URL names the SQLite dialect (with or without a driver)."),
                   pyrt::result_type{"bool"});
  // Fills the reference that sqlalchemy_adapter_class() returns to C++ callers.
  cls.finish(vorn::datastore::sql_data_store::sqlalchemy_adapter_ref);
  pyrt::set_exports(m, {"SQLAlchemyAdapter"});
}
