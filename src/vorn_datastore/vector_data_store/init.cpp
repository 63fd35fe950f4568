// vorn_datastore.vector_data_store: the stand-alone vector stores. The
// interface (`vector_data_store`) and the cache mixin (`mixin`) are imported
// from their own modules.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.vector_data_store",
            "Modules containing data store implementations to be used in Gen AI applications.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.vector_data_store.chroma_vector_data_store", "ChromaVectorDataStore"},
                       });
}
