// vorn_datastore.data_store.constants: the store types of data-store ids and
// the defaults the data-store factory reads.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"

namespace py = pybind11;

// Fills the module with an enum of store types, the default capabilities and two sets of key
// names. The enum and the full-text default come first, because the table per type is made from
// both: each type first gets the full-text default, then the two file-like types have their entry
// replaced.
PYRT_MODULE("vorn_datastore.data_store.constants", "Store types and defaults of declarative data-store construction.") {
  py::object capability_type = py::module_::import("vorn_datastore.data_store.base").attr("CapabilityType");
  // The first text of a pair is the attribute name, which the loop over the file-like types below
  // looks up; the second is the member's value.
  py::object store_type = pyrt::make_str_enum(m, "DataStoreType",
                                              {{"CHROMA", "chroma"},
                                               {"ELASTICSEARCH", "elasticsearch"},
                                               {"FILE_SYSTEM", "file-system"},
                                               {"IN_MEMORY", "in-memory"},
                                               {"MILVUS", "milvus"},
                                               {"OBJECT_STORAGE", "object-storage"},
                                               {"OPENSEARCH", "opensearch"},
                                               {"REDIS", "redis"}},
                                              "Store types of data-store ids \"<data_store_type>/<name>\".");
  py::list default_capability;
  default_capability.append(capability_type.attr("FULLTEXT"));
  m.attr("DEFAULT_CAPABILITY") = default_capability;
  pyrt::document(m, "DEFAULT_CAPABILITY",
                 "The capabilities a new store registers when its configuration names none: full text.");

  // Every type gets a list of its own (a copy), so changing one entry changes no other.
  py::dict by_type;
  for (py::handle member : store_type) {
    // PySequence_List makes a new list, where py::list(obj) would only share the one it is given.
    py::object copy = py::reinterpret_steal<py::object>(PySequence_List(default_capability.ptr()));
    if (!copy) throw py::error_already_set();
    by_type[member] = copy;
  }
  for (const char* name : {"FILE_SYSTEM", "OBJECT_STORAGE"}) {
    // Declared inside the loop, so the two types do not share one list.
    py::list file_only;
    file_only.append(capability_type.attr("FILE"));
    // Assigning replaces the full-text entry, so these two types end with the file capability
    // alone.
    by_type[store_type.attr(name)] = file_only;
  }
  m.attr("DEFAULT_CAPABILITIES_BY_TYPE") = by_type;
  pyrt::document(m, "DEFAULT_CAPABILITIES_BY_TYPE",
                 "Per store type, the capabilities registered when the configuration names none\n"
                 "(file for the file-system and object-storage types, full text for the others).");

  py::set reserved;
  for (const char* key : {"root_dir", "collection_name", "bucket_name", "index_name"}) reserved.add(py::str(key));
  m.attr("RESERVED_CONSTRUCTOR_KEYS") = reserved;
  pyrt::document(m, "RESERVED_CONSTRUCTOR_KEYS",
                 "Constructor keywords that carry the store's name; connection options may not set them.");
  // These four names also stand in CREDENTIAL_CONNECTION_KEYS of the config module, so
  // DataStoreConfig refuses them inside connection.
  py::set elastic;
  for (const char* key : {"cloud_id", "api_key", "username", "password"}) elastic.add(py::str(key));
  m.attr("ELASTIC_CREDENTIAL_KEYS") = elastic;
  pyrt::document(m, "ELASTIC_CREDENTIAL_KEYS", "Credential keys accepted for the Elasticsearch and OpenSearch types.");

  pyrt::set_exports(m, {"DEFAULT_CAPABILITIES_BY_TYPE", "DEFAULT_CAPABILITY", "DataStoreType", "ELASTIC_CREDENTIAL_KEYS",
                        "RESERVED_CONSTRUCTOR_KEYS"});
}
