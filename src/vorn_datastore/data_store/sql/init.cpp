// vorn_datastore.data_store.sql: the SQL back end (SQLite, PostgreSQL and
// MySQL-dialect servers through SQLAlchemy's asynchronous engine).
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store.sql",
            "The SQL back end: chunks in one relational table behind an asynchronous SQLAlchemy engine.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.data_store.sql.data_store", "SQLDataStore"},
                           {"vorn_datastore.data_store.sql.fulltext", "SQLFulltextCapability"},
                       });
}
