// vorn_datastore.data_store.postgresql: the PostgreSQL back end.
#include "pyrt/module.hpp"

// Makes the package's public face by exporting the store and its two capability classes, each
// paired with the module that defines it, so callers can import them from the package itself.
PYRT_MODULE("vorn_datastore.data_store.postgresql",
            "The PostgreSQL back end: the SQL store with JSONB filters and pgvector search.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.data_store.postgresql.data_store", "PostgreSQLDataStore"},
                           {"vorn_datastore.data_store.postgresql.fulltext", "PostgreSQLFulltextCapability"},
                           {"vorn_datastore.data_store.postgresql.vector", "PostgreSQLVectorCapability"},
                       });
}
