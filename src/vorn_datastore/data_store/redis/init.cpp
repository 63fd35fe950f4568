// vorn_datastore.data_store.redis: the Redis back end.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store.redis", "The Redis back end: chunks as hashes behind a search index.") {
  pyrt::export_from(m, {});
}
