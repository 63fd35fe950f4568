// vorn_datastore.sql_data_store: a store of an application's own relational tables.
#include "pyrt/module.hpp"

// Gathers the store class and its two query records under the package name; the abstract contract
// and the adapter are imported from their own modules.
PYRT_MODULE("vorn_datastore.sql_data_store",
            "A relational data store on SQLAlchemy with chosen columns encrypted at rest.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.sql_data_store.sqlalchemy_sql_data_store", "SQLAlchemySQLDataStore"},
                           {"vorn_datastore.sql_data_store.types", "QueryFilter"},
                           {"vorn_datastore.sql_data_store.types", "QueryOptions"},
                       });
}
