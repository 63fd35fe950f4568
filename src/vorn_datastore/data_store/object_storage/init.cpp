// vorn_datastore.data_store.object_storage: the data store over one bucket of
// S3-compatible storage.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store.object_storage", "Object-storage data store.") {
  pyrt::export_from(m, {{"vorn_datastore.data_store.object_storage.data_store", "ObjectStorageDataStore"}});
}
