// vorn_datastore.vector_data_store: the stand-alone vector stores. The
// interface (`vector_data_store`) and the cache mixin (`mixin`) are imported
// from their own modules.
//
// The Elasticsearch store's module is imported on the first access of its
// name (the module-level __getattr__), after which the name is bound in the
// package like the other three. A build without that module reports the name
// as absent (AttributeError, caused by the missing module).
#include <string>

#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kPackage = "vorn_datastore.vector_data_store";
constexpr const char* kElasticsearchModule = "vorn_datastore.vector_data_store.elasticsearch_vector_data_store";
constexpr const char* kElasticsearch = "ElasticsearchVectorDataStore";

py::object package_getattr(py::str name) {
  if (pyrt::equals_ascii(name, kElasticsearch)) {
    py::object module;
    try {
      module = pyrt::import(kElasticsearchModule);
    } catch (py::error_already_set& e) {
      // a build without the store's module: the name is absent (as getattr and
      // hasattr expect), the missing module its cause
      if (!e.matches(PyExc_ModuleNotFoundError) || !py::str(e.value().attr("name")).equal(py::str(kElasticsearchModule)))
        throw;
      py::raise_from(e, PyExc_AttributeError,
                     ("module '" + std::string(kPackage) + "' has no attribute '" + kElasticsearch +
                      "': its module is not in this build")
                         .c_str());
      throw py::error_already_set();
    }
    py::object store = module.attr(kElasticsearch);
    pyrt::import(kPackage).attr(kElasticsearch) = store;
    return store;
  }
  throw py::attribute_error("module '" + std::string(kPackage) + "' has no attribute '" + pyrt::shown(name) + "'");
}

}  // namespace

PYRT_MODULE("vorn_datastore.vector_data_store",
            "Modules containing data store implementations to be used in Gen AI applications.") {
  pyrt::reexport(m, "vorn_datastore.vector_data_store.chroma_vector_data_store", "ChromaVectorDataStore");
  pyrt::reexport(m, "vorn_datastore.vector_data_store.in_memory_vector_data_store", "InMemoryVectorDataStore");
  pyrt::reexport(m, "vorn_datastore.vector_data_store.redis_vector_data_store", "RedisVectorDataStore");
  pyrt::def(m, "__getattr__", &package_getattr, pyrt::arg("name", "str"), pyrt::result_type{"Any"},
            "The Elasticsearch store, imported from its module on first access.");
  py::list all;
  for (const char* name : {"ChromaVectorDataStore", kElasticsearch, "InMemoryVectorDataStore", "RedisVectorDataStore"})
    all.append(name);
  m.attr("__all__") = all;
}
