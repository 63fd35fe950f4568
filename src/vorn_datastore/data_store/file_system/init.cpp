// vorn_datastore.data_store.file_system: the data store over a local
// directory tree.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store.file_system", "File-system data store.") {
  pyrt::export_from(m, {{"vorn_datastore.data_store.file_system.data_store", "FileSystemDataStore"}});
}
