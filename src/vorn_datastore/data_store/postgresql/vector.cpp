// vorn_datastore.data_store.postgresql.vector: the pgvector capability. It
// keeps chunks in the full-text capability's table and adds a vector column
// (`embedding_column`) on first use, once per object under its lock; rows
// are ranked by cosine distance in one statement. Vectors travel as pgvector
// text. Identifiers in the schema statement are quoted by the dialect, so a
// mixed-case column keeps its case.
#include <string>

#include <pybind11/pybind11.h>

#include "core/similarity/scores.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/postgresql/utils.hpp"
#include "vorn_datastore/data_store/sql/_support/rows.hpp"
#include "vorn_datastore/data_store/sql/_support/capability.hpp"
#include "vorn_datastore/data_store/sql/_support/sql_expr.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/sql/_support/sqlalchemy.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/data_store/postgresql/classes.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using namespace vorn::datastore::sql;

namespace {
namespace postgresql_vector {

using vorn::datastore::handles::base_BaseVectorCapability;
using vorn::datastore::handles::schema_QueryFeatureSupport;
using vorn::datastore::handles::core_LoggerManager;
using pyrt::stdlib::asyncio_Lock;
using vorn::datastore::sql::handles::sa_select;
using vorn::datastore::sql::handles::sa_text;
// Stores chunk embeddings in a pgvector column and ranks rows by cosine distance. Writes,
// searches, updates and deletes first await ensure_index, which creates the extension and the
// column once per object and records that in _index_ensured. Each operation then opens a session
// and runs a body coroutine on the table and translator cached on the object. Vectors are sent as
// text, which works because get_table strips the column's type. Adding the column clears the
// cached table, so later statements can see it.
pyrt::Lazy sa_bindparam{pyrt::optional::sqlalchemy, "bindparam"};
using vorn::datastore::sql::handles::sa_MetaData;
pyrt::Lazy sa_NullType{pyrt::optional::sqlalchemy, "types.NullType"};
using vorn::datastore::sql::handles::sa_SQLAlchemyError;
using vorn::datastore::sql::handles::sa_async_sessionmaker;
using vorn::datastore::sql::handles::sa_AsyncSession;
pyrt::Exported& pg_translator = vorn::datastore::postgresql::query_translator_class;

// PostgreSQL's SQLSTATE for a duplicate column, by which ensure_embedding_column recognises that
// another session added the column first.
constexpr const char* kDuplicateColumn = "42701";
// Applies when a search has no options or its options leave the limit as None; an explicit 0 is
// kept as 0.
constexpr long long kDefaultTopK = 10;

// --- construction ---------------------------------------------------------------------

void init(py::object self, py::object engine, py::object table_name, py::object embedding_column,
          py::object embedding_dimension, py::object em_invoker, py::object encryption, py::object default_batch_size) {
  // Checked before any attribute is set, so a failed check leaves nothing half built.
  py::list packages;
  packages.append("pgvector");
  vorn::core_lib::check_optional_packages(packages, py::str("postgres"));
  base_BaseVectorCapability().attr("__init__")(self, py::arg("em_invoker") = em_invoker,
                                               py::arg("encryption") = encryption,
                                               py::arg("default_batch_size") = default_batch_size);
  self.attr("engine") = engine;
  self.attr("table_name") = table_name;
  self.attr("embedding_column") = embedding_column;
  self.attr("embedding_dimension") = embedding_dimension;
  // Sessions come from this factory, one for each insert, search, update or delete. Making the
  // factory opens no connection.
  self.attr("session_factory") = sa_async_sessionmaker()(engine, py::arg("class_") = sa_AsyncSession(),
                                                         py::arg("expire_on_commit") = false);
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  // Both caches start empty and are filled on first use, since reflecting the table needs the
  // database and a constructor cannot await.
  self.attr("_table") = py::none();
  self.attr("_query_translator") = py::none();
  self.attr("_metadata") = sa_MetaData()();
  // False means that the schema has not been checked by this object. The flag is set only in
  // ensure_embedding_column, once the column is known to exist, and the lock lets one coroutine at
  // a time do that work.
  self.attr("_index_ensured") = false;
  self.attr("_index_lock") = asyncio_Lock()();
}

// --- table and translator -----------------------------------------------------------------

pyrt::Task get_table(py::object self) {
  // The table may come from the cache, in which case the type change below is simply applied again
  // to the same column.
  py::object table = co_await cached_table(self);
  // Vectors are bound as pgvector text, whatever type a registered library
  // gives the column on reflection.
  py::object column = column_of(table, self.attr("embedding_column"));
  // The column is absent until ensure_embedding_column has added it, and that method itself calls
  // this one to find out. NullType does no conversion of bound values, so the text reaches the
  // driver as it is.
  if (!column.is_none()) column.attr("type") = sa_NullType()();
  co_return table;
}

// Passes the translator class explicitly, so this capability gets JSONB filters although the
// caching helper is shared with the SQL code.
pyrt::Task get_translator(py::object self) {
  co_return co_await cached_translator(self, py::reinterpret_borrow<py::object>(pg_translator()));
}

// --- schema -------------------------------------------------------------------------------

pyrt::Task run_statement(py::object engine, py::object statement) {
  // Schema statements run on the engine and not on a row session, which keeps them apart from the
  // transactions of inserts and updates.
  return committed_on_connection(std::move(engine), "execute", std::move(statement));
}

// Repeating the statement does no harm thanks to IF NOT EXISTS, so a second process or a retry
// after a later step failed can run it again.
pyrt::Task ensure_vector_extension(py::object self) {
  pyrt::Held<> statement = sa_text()("CREATE EXTENSION IF NOT EXISTS vector");
  py::object engine = self.attr("engine");
  pyrt::Outcome got = co_await pyrt::try_await(run_statement(std::move(engine), statement));
  if (!got) fail(self, got, "Failed to create pgvector extension: ");
  log(self, "info", "pgvector extension is available.");
  co_return py::none();
}

// Looks for the column in the reflected table, adds it when missing, and treats losing a race for
// it as success. The three successful ways out all set _index_ensured; every error leaves it
// false, so the next operation tries again.
pyrt::Task ensure_embedding_column(py::object self) {
  py::object call = pyrt::call_method(self, pyrt::name<"_get_table">());
  pyrt::Held<> table = co_await pyrt::await_(std::move(call));
  pyrt::Held<> column_name = self.attr("embedding_column");
  // With the column already there no statement is sent, and the checks on names and dimension
  // below are not reached.
  if (pyrt::contains(table.attr("c"), column_name)) {
    self.attr("_index_ensured") = true;
    co_return py::none();
  }
  pyrt::Held<> table_name = self.attr("table_name");
  // Identifiers cannot be bound as parameters in a schema statement, so they become part of its
  // text. Both names must pass the pattern before the text is built.
  vorn::datastore::postgresql::validate_sql_identifier(table_name, py::str("table_name"));
  vorn::datastore::postgresql::validate_sql_identifier(column_name, py::str("embedding_column"));
  pyrt::Held<> dimension = self.attr("embedding_dimension");
  // bool is excluded by name because it is a subclass of int: True would otherwise pass as
  // dimension 1. Zero and negative numbers are refused as well.
  if (!PyLong_Check(dimension.ptr()) || PyBool_Check(dimension.ptr()) || pyrt::to_integer(dimension, "embedding_dimension") < 1)
    throw py::value_error("embedding_dimension must be a positive integer.");
  const std::string dim = std::to_string(pyrt::to_integer(dimension, "embedding_dimension"));
  // Quoted as the dialect quotes: a mixed-case name keeps its case.
  pyrt::Held<> preparer = self.attr("engine").attr("dialect").attr("identifier_preparer");
  // With table "chunks", column "embedding" and dimension 1536 this gives ALTER TABLE chunks ADD
  // COLUMN embedding vector(1536). The statement has no IF NOT EXISTS, so a column added since the
  // reflection shows up as the error handled below.
  const std::string statement_text = "ALTER TABLE " + pyrt::shown(preparer.attr("quote")(table_name)) +
                                     " ADD COLUMN " + pyrt::shown(preparer.attr("quote")(column_name)) + " vector(" +
                                     dim + ")";
  py::object engine = self.attr("engine");
  py::object statement = sa_text()(statement_text);
  pyrt::Outcome got = co_await pyrt::try_await(run_statement(std::move(engine), std::move(statement)));
  if (got) {
    log(self, "info", "Added column '" + pyrt::shown(column_name) + "' (vector(" + dim + ")) to table '" +
                          pyrt::shown(table_name) + "'.");
    // The cached table was reflected before the column existed. Keeping it would hide the column
    // from inserts and searches, which look it up there.
    self.attr("_table") = py::none();
    self.attr("_index_ensured") = true;
    co_return py::none();
  }
  // Only database errors can mean that the column exists already; anything else is raised
  // unchanged.
  if (!got.matches(sa_SQLAlchemyError())) got.raise();
  // SQLAlchemy keeps the driver's own exception in orig, and the error code sits on that one. Each
  // lookup falls back to None, so an error without these attributes still reaches the text test
  // below.
  py::object orig = py::getattr(got.error, "orig", py::none());
  py::object code = orig.is_none() ? py::none() : py::getattr(orig, "pgcode", py::none());
  // asyncpg's errors carry the SQLSTATE as sqlstate
  if (code.is_none() && !orig.is_none()) code = py::getattr(orig, "sqlstate", py::none());
  const std::string text = pyrt::shown(got.error);
  std::string lower = text;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes in a message.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The code decides when the driver supplies it; otherwise the message is searched, as in 'column
  // "embedding" of relation "chunks" already exists'.
  const bool duplicate = (!code.is_none() && pyrt::shown(code) == kDuplicateColumn) ||
                         lower.find("already exists") != std::string::npos;
  if (!duplicate) fail(self, got, "Failed to add embedding column: ");
  log(self, "info", "Embedding column '" + pyrt::shown(column_name) + "' was already created concurrently.");
  // Same ending as after a successful ALTER TABLE: the column exists, but the cached table does
  // not know it yet.
  self.attr("_table") = py::none();
  self.attr("_index_ensured") = true;
  co_return py::none();
}

// The order matters: the vector type used by the new column comes from the extension, so on a
// fresh database the ALTER TABLE would fail if it ran first.
pyrt::Task setup(py::object self) {
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_ensure_vector_extension">()));
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_ensure_embedding_column">()));
  co_return py::none();
}

// Checks the flag twice, once without the lock so that later calls cost almost nothing, and once
// while holding it. Callers may therefore await it before every operation.
pyrt::Task ensure_index(py::object self, py::kwargs) {
  if (pyrt::truth(self.attr("_index_ensured"))) co_return py::none();
  pyrt::Held<> lock = self.attr("_index_lock");
  py::object acquire = lock.attr("acquire")();
  co_await pyrt::await_(std::move(acquire));
  pyrt::Held<pyrt::Outcome> got;
  // A coroutine that waited for the lock may find the work done by the one before it. Without this
  // second look, it would run the set-up again.
  if (!pyrt::truth(self.attr("_index_ensured"))) got = co_await pyrt::try_await(setup(self));
  // The error is held back until the lock is free. Raising it straight from the set-up would leave
  // the lock taken, and every later caller would wait forever.
  lock.attr("release")();
  if (!got) got.raise();
  co_return py::none();
}

// --- writes and search ----------------------------------------------------------------------

pyrt::Task insert_body(py::object self, py::object session, py::object chunk_vectors) {
  // Fetched after ensure_index in the normal path, so the table includes the embedding column.
  py::object call = pyrt::call_method(self, pyrt::name<"_get_table">());
  pyrt::Held<> table = co_await pyrt::await_(std::move(call));
  pyrt::Held<> embedding = self.attr("embedding_column");
  pyrt::Held<py::list> rows;
  for (py::handle pair : chunk_vectors) {
    py::tuple both(py::reinterpret_borrow<py::object>(pair));
    // Repeated from create_from_vector because _insert_chunk_vectors can also be called on its
    // own.
    if (py::len(both) != 2) throw py::value_error("Each item must be a (chunk, vector) pair.");
    py::object chunk = both[0];
    py::dict row;
    row["id"] = chunk.attr("id");
    row["content"] = chunk.attr("content");
    row["metadata"] = chunk.attr("metadata");
    // The key is the configured column name, not a fixed one. A vector [1.0, 0.5] is stored as the
    // text "[1.0,0.5]".
    row[embedding] = py::str(vorn::datastore::postgresql::vector_to_pg_text(both[1]));
    rows.append(row);
  }
  // All rows go in one execute call with a single commit after it, so the batch is stored as a
  // whole: an error on one row comes before the commit.
  py::object insert = session.attr("execute")(table.attr("insert")(), rows);
  co_await pyrt::await_(std::move(insert));
  py::object commit = session.attr("commit")();
  co_await pyrt::await_(std::move(commit));
  co_return py::none();
}

// The session is made here and given to both the body and finish_insert, so the wrapper handles
// the same session that the body commits. The number of pairs goes along with it.
pyrt::Task insert_chunk_vectors(py::object self, py::object chunk_vectors) {
  pyrt::Held<> session = self.attr("session_factory")();
  co_return co_await finish_insert(self, session, insert_body(self, session, chunk_vectors), py::len(chunk_vectors));
}

// Validates the whole batch, prepares the schema, then inserts. An empty batch returns at once,
// without touching the database or creating the column.
pyrt::Task create_from_vector(py::object self, py::object chunk_vectors, py::kwargs) {
  if (py::len(chunk_vectors) == 0) co_return py::none();
  // Every pair is checked before anything is awaited, so one bad chunk stops the batch before a
  // schema change or a partial write. Content made only of spaces counts as empty, because it is
  // stripped first.
  for (py::handle pair : chunk_vectors) {
    py::tuple both(py::reinterpret_borrow<py::object>(pair));
    if (py::len(both) != 2) throw py::value_error("Each item must be a (chunk, vector) pair.");
    py::object content = both[0].attr("content");
    if (content.is_none() || !pyrt::truth(py::str(content).attr("strip")()))
      throw py::value_error("Chunk content cannot be empty.");
  }
  // Must come before the insert: until it has run, the table may lack the column that the rows
  // name.
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"ensure_index">()));
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_insert_chunk_vectors">(), chunk_vectors));
  co_return py::none();
}

// Builds and runs the search as one statement, so filtering, ranking, limit and offset all happen
// in the database. A limit applied after fetching would read far more rows than needed.
pyrt::Task search_body(py::object self, py::object session, py::object filters, py::object vector, long long limit,
                       long long offset) {
  py::object table_call = pyrt::call_method(self, pyrt::name<"_get_table">());
  pyrt::Held<> table = co_await pyrt::await_(std::move(table_call));
  py::object t_call = pyrt::call_method(self, pyrt::name<"_get_translator">());
  pyrt::Held<> translator = co_await pyrt::await_(std::move(t_call));
  pyrt::Held<> condition = translator.attr("translate")(filters);
  pyrt::Held<> embedding = column_of(table, self.attr("embedding_column"));
  // The <=> operator is pgvector's cosine distance, smaller meaning closer. The label must stay
  // "_distance", since retrieve_by_vector finds the value in each row by that name. The query
  // vector is bound as "vec" and supplied in params.
  pyrt::Held<> distance = embedding.attr("op")("<=>")(sa_bindparam()("vec")).attr("label")("_distance");
  pyrt::Held<> columns = table.attr("c");
  pyrt::Held<> statement = sa_select()(columns["id"], columns["content"], columns["metadata"], distance);
  // Rows without an embedding (written by the full-text capability) have no
  // distance: they are not candidates.
  statement = statement.attr("where")(embedding.attr("isnot")(py::none()));
  // A filter that yields no condition leaves the search unfiltered, unlike update and delete,
  // which then change nothing.
  if (!condition.is_none()) statement = statement.attr("where")(condition);
  // Ascending order puts the nearest rows first, so the limit keeps the closest ones. The ordering
  // is also what gives the offset a meaning.
  statement = statement.attr("order_by")(distance).attr("limit")(limit);
  if (offset > 0) statement = statement.attr("offset")(offset);
  pyrt::Held<py::dict> params;
  params["vec"] = py::str(vorn::datastore::postgresql::vector_to_pg_text(vector));
  py::object call = session.attr("execute")(statement, params);
  py::object result = co_await pyrt::await_(std::move(call));
  // The rows are fetched into a list inside the body, while the session is still in use, so the
  // caller can read them afterwards.
  co_return py::list(result.attr("fetchall")());
}

// Prepares the schema, settles limit and offset, runs search_body in a session and turns the rows
// into scored chunks in the order the database returned them.
pyrt::Task retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options, py::kwargs) {
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"ensure_index">()));
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  // These defaults hold for each option left as None: an offset of 20 with no limit returns the
  // 21st to the 30th nearest rows.
  long long limit = kDefaultTopK;
  long long offset = 0;
  if (!options.is_none()) {
    py::object l = options.attr("limit");
    // A limit of 0 asks for no rows, as on every other retrieval.
    if (!l.is_none()) limit = pyrt::to_integer(l, "limit");
    py::object o = options.attr("offset");
    if (!o.is_none()) offset = pyrt::to_integer(o, "offset");
  }
  if (limit < 0) throw py::value_error("Limit must be non-negative.");
  if (offset < 0) throw py::value_error("Offset must be non-negative.");
  // Returns before a session is opened, but after the checks, so a negative offset is an error
  // even when no rows are wanted.
  if (limit == 0) co_return py::list();
  pyrt::Held<> session = self.attr("session_factory")();
  pyrt::Outcome got = co_await pyrt::try_await(in_session(session, search_body(self, session, normalized, vector, limit, offset)));
  if (!got) fail(self, got, "Failed to retrieve by vector: ");
  py::list chunks;
  for (py::handle row : got.value) {
    py::object chunk = vorn::datastore::sql::row_to_chunk(row);
    py::object mapping = row.attr("_mapping");
    if (pyrt::contains(mapping, py::str("_distance"))) {
      py::object d = mapping[py::str("_distance")];
      // Distance runs the opposite way to the score: a distance of 0 gives 1.0, a distance of 1
      // gives 0.5 and a distance of 2 gives 0.0. When the distance is None, the score is left as
      // row_to_chunk set it.
      if (!d.is_none())
        chunk.attr("score") = py::float_(
            vorn::core::similarity::cosine_distance_to_similarity_score(py::float_(d).cast<double>()));
    }
    chunks.append(chunk);
  }
  co_return chunks;
}

// A select without vector ranking, run in the caller's session. delete_body uses it to choose ids
// when options restrict which rows go.
pyrt::Task execute_select_query(py::object self, py::object session, py::object filters, py::object options,
                                py::object select_cols) {
  py::object t_call = pyrt::call_method(self, pyrt::name<"_get_translator">());
  pyrt::Held<> translator = co_await pyrt::await_(std::move(t_call));
  py::object table_call = pyrt::call_method(self, pyrt::name<"_get_table">());
  pyrt::Held<> table = co_await pyrt::await_(std::move(table_call));
  // None and an empty list mean the same here: select the whole table.
  pyrt::Held<> statement = (!select_cols.is_none() && py::len(select_cols) > 0)
                             ? sa_select()(*py::reinterpret_borrow<py::list>(py::list(select_cols)))
                             : sa_select()(table);
  // Filters are applied before options, and each call returns a new statement, hence the
  // assignments.
  statement = translator.attr("apply_filters")(statement, filters);
  statement = translator.attr("apply_options")(statement, options);
  py::object call = session.attr("execute")(statement);
  py::object result = co_await pyrt::await_(std::move(call));
  co_return py::list(result.attr("fetchall")());
}

// --- update, delete, clear ------------------------------------------------------------------

pyrt::Task update_body(py::object self, py::object session, py::object update_values, py::object filters) {
  py::object table_call = pyrt::call_method(self, pyrt::name<"_get_table">());
  pyrt::Held<> table = co_await pyrt::await_(std::move(table_call));
  py::object t_call = pyrt::call_method(self, pyrt::name<"_get_translator">());
  pyrt::Held<> translator = co_await pyrt::await_(std::move(t_call));
  // Stops before any statement is built when the filter gives no condition, because an UPDATE
  // without WHERE would change every row. The false result goes back to finish_update.
  if (translator.attr("translate")(filters).is_none()) co_return py::bool_(false);
  pyrt::Held<py::dict> values;
  // Copied because entries are renamed and replaced below, and the caller's dict must not change.
  for (auto item : py::dict(update_values)) values[item.first] = item.second;
  pyrt::Held<> embedding = self.attr("embedding_column");
  // Callers write the embedding under the fixed key "vector", whatever the column is called. With
  // the column "embedding", {"vector": [1.0, 0.5]} becomes {"embedding": "[1.0,0.5]"}.
  if (values.contains("vector") && pyrt::contains(table.attr("c"), embedding)) {
    py::object vector = values["vector"];
    // Removal has to come before the new entry: if the embedding column is itself called "vector",
    // the other order would delete the value just written.
    PyDict_DelItemString(values.ptr(), "vector");
    values[embedding] = py::str(vorn::datastore::postgresql::vector_to_pg_text(vector));
  }
  if (values.contains("metadata")) {
    py::object column = column_of(table, py::str("metadata"));
    // The plain value is replaced by an expression over the existing column, so top-level keys
    // that the update does not mention keep their values.
    if (!column.is_none()) values["metadata"] = merged_metadata(column, values["metadata"], "postgresql");
  }
  co_return co_await update_and_commit(session, table, values, filters, translator);
}

// The filters are normalized and judged before ensure_index, so a skipped update logs a warning
// and causes no schema work.
pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object, py::kwargs) {
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  if (pyrt::truth(pyrt::call_method(self, pyrt::name<"_should_skip_update">(), normalized))) {
    log(self, "warning", kNoUpdate);
    co_return py::none();
  }
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"ensure_index">()));
  pyrt::Held<> session = self.attr("session_factory")();
  co_return co_await finish_update(self, session, update_body(self, session, update_values, normalized));
}

pyrt::Task delete_body(py::object self, py::object session, py::object filters, py::object options, bool by_options) {
  py::object table_call = pyrt::call_method(self, pyrt::name<"_get_table">());
  pyrt::Held<> table = co_await pyrt::await_(std::move(table_call));
  py::object t_call = pyrt::call_method(self, pyrt::name<"_get_translator">());
  pyrt::Held<> translator = co_await pyrt::await_(std::move(t_call));
  // A filter that yields no condition deletes nothing, options or not.
  if (translator.attr("translate")(filters).is_none()) co_return py::bool_(false);
  // None means that the filter alone decides what is deleted; a list, even an empty one, holds the
  // chosen ids.
  pyrt::Held<> selected = py::none();
  // PostgreSQL's DELETE has no ORDER BY or LIMIT, so options are honoured in two steps. To delete
  // with a limit of 5, a select first picks at most five ids, and the delete is then given those
  // rows. Both steps use the same session.
  if (by_options) {
    pyrt::Held<py::list> cols;
    cols.append(column_of(table, py::str("id")));
    selected = self.attr("_execute_select_query")(session, filters, options, py::arg("select_cols") = cols);
  }
  co_return co_await delete_and_commit(session, table, filters, translator, selected);
}

// Two guards protect against emptying the table: no filter at all returns here before any database
// work, and a filter that yields no condition is stopped in delete_body. Removing every row is
// left to clear.
pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs) {
  if (filters.is_none()) {
    log(self, "info", kNoDelete);
    co_return py::none();
  }
  const bool by_options =
      pyrt::truth(pyrt::call_method(self, pyrt::name<"_requires_options_based_delete">(), options));
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"ensure_index">()));
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  pyrt::Held<> session = self.attr("session_factory")();
  co_return co_await finish_delete(self, session, delete_body(self, session, normalized, options, by_options),
                                   true);
}

PYRT_MODULE("vorn_datastore.data_store.postgresql.vector", "The pgvector capability of the PostgreSQL back end.") {
  using pyrt::arg;
  // These imports run the modules that the C++ code here depends on: the first builds the
  // translator class behind pg_translator, and the second compiles the pattern used by
  // validate_sql_identifier.
  pyrt::import("vorn_datastore.data_store.postgresql.query_translator");
  pyrt::import("vorn_datastore.data_store.postgresql.utils");
  pyrt::import("vorn_datastore.data_store.sql.query");
  py::module_ constants = py::module_::import("vorn_datastore.data_store.sql.constants");
  pyrt::module_attr(m, "PG_DUPLICATE_COLUMN_CODE", py::str(kDuplicateColumn), "str");
  pyrt::module_attr(m, "DEFAULT_VECTOR_TOP_K", py::int_(kDefaultTopK), "int");
  // Declares the same operators and options as the SQL full-text capability, which fits because
  // both work on the same kind of table through translators with a common base.
  py::object features = schema_QueryFeatureSupport()(
      py::arg("filter_operators") = constants.attr("SQL_FULLTEXT_FILTER_OPERATORS"),
      py::arg("query_options") = constants.attr("SQL_FULLTEXT_QUERY_OPTIONS"));
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "PostgreSQLVectorCapability",
                         "Vector capability on a PostgreSQL table: a pgvector column ``embedding_column`` of\n"
                         "``embedding_dimension`` components, added to the table on first use (with the\n"
                         "extension), holds each chunk's embedding; a search ranks the rows that have one by\n"
                         "cosine distance, filtered, limited and offset in one statement, and scores each\n"
                         "as (2 - distance) / 2.");
  // Methods called by name through the object, such as _get_table and _ensure_embedding_column,
  // must be registered under exactly those names. Going through the object lets a Python subclass
  // replace a single step.
  cls.base(base_BaseVectorCapability())
      .attr("_query_features", features, "ClassVar[QueryFeatureSupport]")
      .annotate("engine", "AsyncEngine")
      .annotate("table_name", "str")
      .annotate("embedding_column", "str")
      .annotate("embedding_dimension", "int")
      .annotate("session_factory", "async_sessionmaker[AsyncSession]")
      .method("__init__", &init, arg("engine", "AsyncEngine"), arg("table_name", "str"),
              arg("embedding_column", "str"), arg("embedding_dimension", "int"), arg("em_invoker", "BaseEMInvoker"),
              arg("encryption", "EncryptionCapability | None") = none, arg("default_batch_size", "int | None") = none,
              "Check that pgvector is installed and keep the settings; no database work.")
      .override(hooks::vector::ensure_index, &ensure_index,
                "Create the pgvector extension and the embedding column when missing: once per object,\n"
                "under its lock; a column added meanwhile by another process counts as added.")
      .method("_ensure_vector_extension", &ensure_vector_extension, pyrt::result_type{"None"},
              "CREATE EXTENSION IF NOT EXISTS vector.")
      .method("_ensure_embedding_column", &ensure_embedding_column, pyrt::result_type{"None"},
              "Add the embedding column (names checked and quoted) when the table lacks it.")
      .override(hooks::vector::create_from_vector, &create_from_vector,
                "Store one batch of chunks with their vectors (content must not be blank).")
      .override(hooks::vector::retrieve_by_vector, &retrieve_by_vector,
                "The nearest rows that have an embedding, by cosine distance, each scored; the filter,\n"
                "the limit (10 by default; 0 gives none) and the offset in one statement.")
      .override(hooks::data_store::update, &update,
                "One UPDATE of the rows the filter selects; \"vector\" writes the embedding column and\n"
                "\"metadata\" sets the given top-level keys.")
      .override(hooks::data_store::delete_, &delete_,
                "Delete the rows the filter selects, or the ids a select with the options chooses.",
                {pyrt::differ::result("None")})
      .override(hooks::data_store::clear, &clear_table,
                "Delete every row of the table (no schema set-up).")
      .method("_insert_chunk_vectors", &insert_chunk_vectors, arg("chunk_vectors", "list[tuple[Chunk, Vector]]"),
              pyrt::result_type{"None"}, "One multi-row insert and one commit.")
      .method("_get_table", &get_table, pyrt::result_type{"Table"}, "The table, reflected once.")
      .method("_get_translator", &get_translator, pyrt::result_type{"PostgreSQLQueryTranslator"},
              "The PostgreSQL translator on the table, built once.")
      .method("_execute_select_query", &execute_select_query, arg("session", "AsyncSession"),
              arg("filters", "QueryFilter | None"), arg("options", "QueryOptions | None") = none,
              arg("select_cols", "list[Any] | None") = none, pyrt::result_type{"list[Row[Any]]"},
              "The selected columns (or all) of the rows the filter and options choose.");
  cls.finish(vorn::datastore::postgresql::vector_capability_class);
}

}  // namespace postgresql_vector
}  // namespace
