#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.utils", "Utility modules for vorn-datastore.") {
  // The export list, in order; each utility joins it when its module exists.
  pyrt::export_from(m, {
                           {"vorn_datastore.utils.converter", "from_langchain"},
                           {"vorn_datastore.utils.ttl", "convert_ttl_to_seconds"},
                           {"vorn_datastore.utils.dict", "flatten_dict"},
                           {"vorn_datastore.utils.types", "QueryFilter"},
                           {"vorn_datastore.utils.types", "QueryOptions"},
                       });
}
