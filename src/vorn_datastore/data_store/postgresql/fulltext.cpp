// vorn_datastore.data_store.postgresql.fulltext: the SQL full-text capability
// filtering with the PostgreSQL translator.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/postgresql/classes.hpp"

namespace py = pybind11;

// Derives the PostgreSQL full-text capability from the SQL one and changes a single thing, the
// class attribute naming the query translator. Reads, writes and searches are inherited; filters
// differ because the inherited code finds the PostgreSQL translator there. Both the base class and
// the translator are imported first, since each must exist before the class is built.
PYRT_MODULE("vorn_datastore.data_store.postgresql.fulltext", "The PostgreSQL full-text capability.") {
  py::object base = py::module_::import("vorn_datastore.data_store.sql.fulltext").attr("SQLFulltextCapability");
  py::object translator =
      py::module_::import("vorn_datastore.data_store.postgresql.query_translator").attr("PostgreSQLQueryTranslator");
  pyrt::ClassBuilder cls(m, "PostgreSQLFulltextCapability",
                         "The SQL full-text capability on a PostgreSQL table: filters on metadata paths\n"
                         "read JSONB and compare by the value's kind; TEXT_CONTAINS ignores letter case.");
  cls.base(base).attr("query_translator_class", translator, "ClassVar[type[PostgreSQLQueryTranslator]]");
  cls.finish(vorn::datastore::postgresql::fulltext_capability_class);
  pyrt::set_exports(m, {"PostgreSQLFulltextCapability"});
}
