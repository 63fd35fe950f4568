// vorn_datastore.vector_data_store.mixin: the package of the cache mixin
// (imported from its own module; the package exports nothing).
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.vector_data_store.mixin", "Mixins of the stand-alone vector stores.") {}
