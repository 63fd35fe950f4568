// vorn_datastore.data_store.nebula: the NebulaGraph graph back end. The
// package exports nothing; its classes are imported from their modules.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store.nebula", "NebulaGraph graph back end.") { pyrt::set_exports(m, {}); }
