// vorn_datastore.data_store.sql.fulltext: the SQL full-text capability.
// Each operation opens one session of its own, commits at most once and
// closes it. The table is reflected once, on first need, and the translator
// built on it once. Chunk rows go to the table named `table_name` (the chunk
// model's table under that name) as one multi-row insert per batch.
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
#include "vorn_datastore/data_store/sql/_support/capability.hpp"
#include "vorn_datastore/data_store/sql/classes.hpp"
#include "vorn_datastore/data_store/sql/schema.hpp"
#include "vorn_datastore/data_store/sql/_support/rows.hpp"
#include "vorn_datastore/data_store/sql/_support/sql_expr.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/sql/_support/sqlalchemy.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using namespace vorn::datastore::sql;

namespace {
namespace sql_fulltext {

using vorn::datastore::handles::base_BaseFulltextCapability;
using vorn::datastore::handles::base_DataStoreCapability;
using vorn::datastore::handles::schema_FilterClause;
using vorn::datastore::handles::schema_QueryFilter;
using vorn::datastore::handles::schema_QueryFeatureSupport;
using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::sql::handles::sa_select;
// Used as sa_insert()(table): the first call yields the SQLAlchemy function, the second builds the
// INSERT statement.
pyrt::Lazy sa_insert{pyrt::optional::sqlalchemy, "insert"};
using vorn::datastore::sql::handles::sa_MetaData;
using vorn::datastore::sql::handles::sa_async_sessionmaker;
using vorn::datastore::sql::handles::sa_AsyncSession;

// A reference, not a copy: cls.finish at the end of the module body fills the same object that
// create reads to reach the base class's create.
pyrt::Exported& capability_class = vorn::datastore::sql::fulltext_capability_class;

// True only for a QueryFilter that holds no clauses. None and a bare FilterClause both give false,
// so callers test for None themselves. The type check must come first, because the length is read
// from an attribute that other types need not have.
bool is_empty_group(py::handle filters) {
  return is_instance(filters, schema_QueryFilter()) &&
         py::len(py::reinterpret_borrow<py::object>(filters).attr("filters")) == 0;
}

// --- construction ------------------------------------------------------------------------

void init(py::object self, py::object engine, py::object table_name, py::object encryption,
          py::object default_batch_size) {
  base_DataStoreCapability().attr("__init__")(self, py::arg("encryption") = encryption,
                                              py::arg("default_batch_size") = default_batch_size);
  self.attr("engine") = engine;
  self.attr("table_name") = table_name;
  // With expire_on_commit off, the model objects a caller hands to create keep their loaded
  // attributes after the commit. Otherwise the next attribute read would need a refresh from the
  // database, which an async session cannot do implicitly.
  self.attr("session_factory") = sa_async_sessionmaker()(engine, py::arg("class_") = sa_AsyncSession(),
                                                         py::arg("expire_on_commit") = false);
  // The logger takes the name of the runtime type, so a subclass logs under its own name.
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  self.attr("_table") = py::none();
  self.attr("_query_translator") = py::none();
  // Copied from the class attribute at construction. get_translator reads this instance copy, so
  // changing query_translator_class on the class later does not reach existing instances.
  self.attr("_query_translator_class") = self.attr("query_translator_class");
  self.attr("_metadata") = sa_MetaData()();
}

// Brings the two accepted filter forms to one, so the code behind it deals with a QueryFilter or
// None. None passes through unchanged and keeps its meaning of "no filter given".
py::object process_filters(py::object filters) {
  if (!filters.is_none() && is_instance(filters, schema_FilterClause())) return filters.attr("to_query_filter")();
  return filters;
}

// --- table and translator -----------------------------------------------------------------

pyrt::Task get_table(py::object self) {
  py::object table = co_await cached_table(self);
  co_return table;
}

pyrt::Task get_translator(py::object self) {
  py::object translator_class = self.attr("_query_translator_class");
  co_return co_await cached_translator(self, std::move(translator_class));
}

// Runs on the caller's session and neither commits nor closes it; that stays with retrieve and
// delete_body's callers. Arguments are taken by value so that the coroutine frame holds its own
// references while it is suspended.
pyrt::Task execute_select_query(py::object self, py::object session, py::object filters, py::object options) {
  // The helpers are looked up by name on self rather than called as C++ functions, so an override
  // in a subclass takes effect here too.
  py::object t_call = pyrt::call_method(self, pyrt::name<"_get_translator">());
  pyrt::Held<> translator = co_await pyrt::await_(std::move(t_call));
  py::object table_call = pyrt::call_method(self, pyrt::name<"_get_table">());
  pyrt::Held<> table = co_await pyrt::await_(std::move(table_call));
  pyrt::Held<> statement = translator.attr("apply_filters")(sa_select()(table), filters);
  statement = translator.attr("apply_options")(statement, options);
  py::object call = session.attr("execute")(statement);
  py::object result = co_await pyrt::await_(std::move(call));
  // The rows are gathered into a list while the session is still open; retrieve converts them to
  // chunks after closing it.
  co_return py::list(result.attr("fetchall")());
}

// --- create --------------------------------------------------------------------------------

pyrt::Task insert_rows(py::object self, py::object session, py::object rows) {
  // The insert target comes from the table name and does not go through _get_table, unlike select,
  // update and delete.
  pyrt::Held<> table = chunk_table_for(self.attr("table_name"));
  // The row dictionaries travel as the second argument beside a single statement: three chunks
  // mean one execute call with a list of three dictionaries. SQLAlchemy takes the columns from the
  // first dictionary, so all rows must have the same keys, which create_hook ensures.
  py::object execute = session.attr("execute")(sa_insert()(table), rows);
  co_await pyrt::await_(std::move(execute));
  // Reached only when the insert succeeded; an error from the execute skips the commit and leaves
  // through the task.
  py::object commit_call = session.attr("commit")();
  co_await pyrt::await_(std::move(commit_call));
  co_return py::none();
}

pyrt::Task create_hook(py::object self, py::object chunks, py::kwargs) {
  // An empty batch returns before a session is opened; past this point there is at least one row.
  if (py::len(chunks) == 0) co_return py::none();
  pyrt::Held<py::list> rows;
  for (py::handle chunk : chunks) {
    py::dict row;
    // Each name serves both as the attribute read from the chunk and as the row's column key, so
    // the two must stay equal.
    for (py::handle key : {pyrt::name<"id">(), pyrt::name<"content">(), pyrt::name<"metadata">()}) {
      // PyObject_GetAttr returns a new reference and PyDict_SetItem takes one of its own, so this
      // one has to be released on both paths. The failure path uses Py_XDECREF because value is
      // null when the attribute lookup itself failed.
      PyObject* value = PyObject_GetAttr(chunk.ptr(), key.ptr());
      if (!value || PyDict_SetItem(row.ptr(), key.ptr(), value) < 0) {
        Py_XDECREF(value);
        throw py::error_already_set();
      }
      Py_DECREF(value);
    }
    rows.append(row);
  }
  pyrt::Held<> session = self.attr("session_factory")();
  co_return co_await finish_insert(self, session, insert_rows(self, session, rows), py::len(chunks));
}

// add_all merely registers the objects with the session; the INSERTs are sent by the flush inside
// commit, so database errors surface at the await.
pyrt::Task add_models(py::object session, py::object models) {
  session.attr("add_all")(models);
  py::object commit = session.attr("commit")();
  co_await pyrt::await_(std::move(commit));
  co_return py::none();
}

// Chunks and models take separate paths, each with its own session and commit. Chunks go first, so
// a failure while storing the models does not undo chunks already committed.
pyrt::Task create(py::object self, py::object data, py::object batch_size, py::kwargs kwargs) {
  // Only a list is treated as several items; anything else, a tuple included, becomes one item.
  // For a list, py::list(data) shares the caller's object instead of copying it, which is harmless
  // because the append below runs only on the fresh list.
  pyrt::Held<py::list> items = PyList_Check(data.ptr()) ? py::list(data) : py::list();
  if (!PyList_Check(data.ptr())) items.append(data);
  if (py::len(items) == 0) co_return py::none();
  pyrt::Held<py::list> chunks, models;
  pyrt::Held<> Chunk = py::reinterpret_borrow<py::object>(core_Chunk());
  // Whatever is not a Chunk counts as a model. Order is kept within both lists.
  for (py::handle item : items) (is_instance(item, Chunk) ? chunks : models).append(item);
  pyrt::Held<> table_name = self.attr("table_name");
  // This loop covers all models before the chunk branch runs, since the chunks would already be
  // committed if a mismatch were found later. A type without __tablename__ is not refused here.
  for (py::handle model : models) {
    py::object model_table = py::getattr(py::type::of(model), "__tablename__", py::none());
    if (!model_table.is_none() && !model_table.equal(table_name))
      throw py::value_error("DeclarativeBase model has __tablename__=" + pyrt::shown_repr(model_table) +
                            " but this capability operates on table " + pyrt::shown_repr(table_name) +
                            ". Pass only models that map to this capability's table.");
  }
  if (py::len(chunks) > 0) {
    // batch_size and the extra keywords matter on this path only; the models below are written
    // together, whatever the batch size.
    py::object call = capability_class.get() ? pyrt::super_(capability_class, self).attr("create")(
                                                   chunks, py::arg("batch_size") = batch_size, **kwargs)
                                             : py::none();
    co_await pyrt::await_(std::move(call));
  }
  if (py::len(models) == 0) co_return py::none();
  // Chunk-model rows are encrypted as chunks are; other models stay as given.
  pyrt::Held<> encryption = self.attr("_encryption");
  if (!encryption.is_none() && pyrt::truth(encryption.attr("is_enabled"))) {
    py::object ChunkModel = py::reinterpret_borrow<py::object>(vorn::datastore::sql::chunk_model());
    for (py::handle model : models) {
      if (!is_instance(model, ChunkModel)) continue;
      // SQLAlchemy reserves the name "metadata" on declarative classes, hence the different
      // attribute name on the model.
      py::object metadata = model.attr("metadata_column");
      // The encryption works on chunks, so the model's values are wrapped in a temporary Chunk,
      // sealed as a list of one and copied back.
      py::object chunk = Chunk(py::arg("id") = model.attr("id"), py::arg("content") = model.attr("content"),
                               py::arg("metadata") = metadata.is_none() ? py::object(py::dict()) : metadata);
      py::list one;
      one.append(chunk);
      py::object sealed = encryption.attr("encrypt_chunks")(one)[py::int_(0)];
      // The caller's model object is changed in place and holds the sealed values afterwards.
      // Fields that were None stay None: a model without metadata gets {} in the temporary chunk,
      // but the sealed form of that {} is not written back.
      if (!model.attr("content").is_none()) py::setattr(model, "content", sealed.attr("content"));
      if (!metadata.is_none()) py::setattr(model, "metadata_column", sealed.attr("metadata"));
    }
  }
  pyrt::Held<> session = self.attr("session_factory")();
  // try_await turns an exception into an Outcome, so the failure can be reported with this
  // operation's own message.
  pyrt::Outcome got = co_await pyrt::try_await(in_session(session, add_models(session, models)));
  if (!got) fail(self, got, "Failed to create records: ", true);
  log(self, "info", "Created " + std::to_string(py::len(models)) + " DeclarativeBase records in table '" +
                        pyrt::shown(table_name) + "'.");
  co_return py::none();
}

// --- retrieve ------------------------------------------------------------------------------

pyrt::Task retrieve(py::object self, py::object filters, py::object options, py::kwargs) {
  // Unlike update and delete, there is no early return for a missing or empty filter; it goes on
  // to the select.
  pyrt::Held<> normalized = process_filters(filters);
  pyrt::Held<> session = self.attr("session_factory")();
  py::object call = pyrt::call_method(self, pyrt::name<"_execute_select_query">(), session, normalized, options);
  // The select's error is held back in the Outcome so that the session is closed even when the
  // query fails. Both outcomes are then combined before the result is tested.
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(call));
  py::object close = session.attr("close")();
  pyrt::Outcome closed = co_await pyrt::try_await(std::move(close));
  got = closed_outcome(got, closed);
  if (!got) fail(self, got, "Failed to retrieve records: ", true, ".");
  co_return rows_to_chunks(got.value);
}

// The co_return after the throw is never reached, but its presence makes this function a
// coroutine, so the error passes through the Task as in the other operations instead of leaving
// the call directly.
pyrt::Task retrieve_fuzzy(py::object, py::object, py::object, py::object, py::object, py::kwargs) {
  PyErr_SetString(PyExc_NotImplementedError, "Fuzzy search is not supported in SQL fulltext capability.");
  throw py::error_already_set();
  co_return py::none();
}

// --- update, delete and clear --------------------------------------------------------------

std::string dialect_of(py::handle self) {
  // SQLAlchemy's dialect name, such as "postgresql" or "sqlite". update_body passes it to
  // merged_metadata, since JSON functions differ between databases.
  py::object engine = py::reinterpret_borrow<py::object>(self).attr("engine");
  return std::string(pyrt::utf8(engine.attr("dialect").attr("name")));
}

pyrt::Task update_body(py::object self, py::object session, py::object update_values, py::object filters) {
  py::object t_call = pyrt::call_method(self, pyrt::name<"_get_translator">());
  pyrt::Held<> translator = co_await pyrt::await_(std::move(t_call));
  py::object table_call = pyrt::call_method(self, pyrt::name<"_get_table">());
  pyrt::Held<> table = co_await pyrt::await_(std::move(table_call));
  // Stops before any UPDATE is built: a filter without a condition would otherwise put no limit on
  // the rows changed.
  if (translator.attr("translate")(filters).is_none()) co_return py::bool_(false);
  // "metadata" is merged into the stored mapping key by key at the top level.
  pyrt::Held<py::dict> values;
  // Filled entry by entry into a new dictionary, because "metadata" may be replaced below and the
  // caller's mapping must keep its original value.
  for (auto item : py::dict(update_values)) values[item.first] = item.second;
  if (values.contains("metadata")) {
    py::object column = column_of(table, py::str("metadata"));
    // With {"a": {"x": 1}, "b": 2} stored, an update of {"a": {"y": 5}} gives {"a": {"y": 5}, "b":
    // 2}: nested mappings are replaced whole. The merge is built on the column, so no row is read
    // first. If the table has no such column, the value stays as given.
    if (!column.is_none()) values["metadata"] = merged_metadata(column, values["metadata"], dialect_of(self));
  }
  co_return co_await update_and_commit(session, table, values, filters, translator);
}

pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object /*batch_size*/, py::kwargs) {
  // Tested on the filter as given, before a session exists. A FilterClause is not an empty group,
  // so it passes and is normalized afterwards.
  if (filters.is_none() || is_empty_group(filters)) {
    log(self, "warning", kNoUpdate);
    co_return py::none();
  }
  pyrt::Held<> normalized = process_filters(filters);
  pyrt::Held<> session = self.attr("session_factory")();
  co_return co_await finish_update(self, session, update_body(self, session, update_values, normalized));
}

pyrt::Task delete_body(py::object self, py::object session, py::object filters, py::object options,
                       bool by_options) {
  py::object t_call = pyrt::call_method(self, pyrt::name<"_get_translator">());
  pyrt::Held<> translator = co_await pyrt::await_(std::move(t_call));
  py::object table_call = pyrt::call_method(self, pyrt::name<"_get_table">());
  pyrt::Held<> table = co_await pyrt::await_(std::move(table_call));
  // A filter that holds clauses but yields no condition deletes nothing.
  if (!is_empty_group(filters) && translator.attr("translate")(filters).is_none()) co_return py::bool_(false);
  // DELETE has no portable limit, offset or ordering, so the affected rows are selected first.
  // Using the same session keeps the select and the delete in one transaction.
  pyrt::Held<> selected = by_options ? pyrt::call_method(self, pyrt::name<"_execute_select_query">(), session, filters, options)
                                     : py::none();
  co_return co_await delete_and_commit(session, table, filters, translator, selected);
}

pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs) {
  // Worked out before the filter is checked, because it decides whether an empty group is
  // acceptable.
  const bool by_options =
      pyrt::truth(pyrt::call_method(self, pyrt::name<"_requires_options_based_delete">(), options));
  // None deletes nothing, whatever the options. An empty group without such options deletes
  // nothing either, while an empty group with, say, a limit of 10 goes on and deletes the rows
  // that select returns.
  if (filters.is_none() || (is_empty_group(filters) && !by_options)) {
    log(self, "info", kNoDelete);
    co_return py::none();
  }
  pyrt::Held<> normalized = process_filters(filters);
  pyrt::Held<> session = self.attr("session_factory")();
  co_return co_await finish_delete(self, session, delete_body(self, session, normalized, options, by_options),
                                   false);
}

PYRT_MODULE("vorn_datastore.data_store.sql.fulltext", "The SQL full-text capability.") {
  using pyrt::arg;
  py::module_ constants = py::module_::import("vorn_datastore.data_store.sql.constants");
  py::object translator = py::module_::import("vorn_datastore.data_store.sql.query_translator").attr("SQLQueryTranslator");
  pyrt::import("vorn_datastore.data_store.sql.query");
  pyrt::import("vorn_datastore.data_store.sql.schema");
  const py::object none = py::none();
  // Built once at import and stored as a class attribute, so instances share this one object.
  py::object features = schema_QueryFeatureSupport()(
      py::arg("filter_operators") = constants.attr("SQL_FULLTEXT_FILTER_OPERATORS"),
      py::arg("query_options") = constants.attr("SQL_FULLTEXT_QUERY_OPTIONS"));
  pyrt::ClassBuilder cls(m, "SQLFulltextCapability",
                         "Full-text capability over one table of a relational database.\n\n"
                         "Chunks are rows (\"id\", \"content\", JSON \"metadata\") of the table named\n"
                         "``table_name``; retrieval filters with the translator of\n"
                         "``query_translator_class`` and orders, limits and pages by the options. There is\n"
                         "no fuzzy search. An update or delete whose filter yields no condition changes\n"
                         "nothing; an update of \"metadata\" sets the given top-level keys and keeps the\n"
                         "others.");
  cls.base(base_BaseFulltextCapability())
      .attr("_query_features", features, "ClassVar[QueryFeatureSupport]")
      .attr("query_translator_class", translator, "ClassVar[type[SQLQueryTranslator]]")
      .annotate("engine", "AsyncEngine")
      .annotate("table_name", "str")
      .annotate("session_factory", "async_sessionmaker[AsyncSession]")
      .method("__init__", &init, arg("engine", "AsyncEngine"), arg("table_name", "str"),
              arg("encryption", "EncryptionCapability | None") = none, arg("default_batch_size", "int | None") = none,
              "Bind to ``table_name`` on ``engine``; no database work.")
      .method("create", &create, arg("data", "Chunk | DeclarativeBase | list[Any]"),
              arg("batch_size", "int | None") = none, arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Store chunks (batched, encrypted when configured) and then rows of mapped models of\n"
              "this table in one commit; a model of another table is refused before anything is\n"
              "written. Chunk-model rows are encrypted like chunks.")
      .override(hooks::fulltext::create, &create_hook,
                "Insert one batch of chunks in one statement and one commit.")
      .override(hooks::fulltext::retrieve, &retrieve,
                "The rows the filter selects, ordered and paged by the options, as stored.")
      .override(hooks::fulltext::retrieve_fuzzy, &retrieve_fuzzy,
                "Always NotImplementedError.",
                {pyrt::differ::no_defaults()})
      .override(hooks::data_store::update, &update,
                "One UPDATE of the rows the filter selects and one commit.")
      .override(hooks::data_store::delete_, &delete_,
                "Delete the rows the filter selects, or (with limit, offset or ordering) the rows a\n"
                "select with those options chooses, by key; one commit.",
                {pyrt::differ::result("None")})
      .override(hooks::data_store::clear, &clear_table,
                "Delete every row of the table.")
      .method("_execute_select_query", &execute_select_query, arg("session", "AsyncSession"),
              arg("filters", "QueryFilter | None"), arg("options", "QueryOptions | None") = none,
              pyrt::result_type{"list[Row[Any]]"}, "Every column of the selected rows, on the given session.")
      .staticmethod("_process_filters", &process_filters, arg("filters", "FilterClause | QueryFilter | None"),
                    pyrt::result_type{"QueryFilter | None"}, "A clause as a one-clause filter; anything else unchanged.")
      .method("_get_translator", &get_translator, pyrt::result_type{"SQLQueryTranslator"},
              "The translator on the reflected table, built once.")
      .method("_get_table", &get_table, pyrt::result_type{"Table"},
              "The table, reflected once; RuntimeError \"Failed to reflect table ...\" otherwise.");
  cls.states_difference("create", "takes ORM records and lists of them besides chunks");
  // Must follow the registrations above: it completes the class and fills capability_class, which
  // create needs for its call to the base class.
  cls.finish(capability_class);
  pyrt::set_exports(m, {"SQLFulltextCapability"});
}

}  // namespace sql_fulltext
}  // namespace
