// vorn_datastore.data_store.object_storage.data_store: the data store whose one
// capability is file storage in a bucket of S3-compatible storage.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/data_store/_support/file_methods.hpp"
#include "vorn_datastore/data_store/_support/file_payload.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/object_storage/file.hpp"

namespace py = pybind11;
using pyrt::arg;

namespace {
namespace object_storage_data_store {

using vorn::datastore::handles::base_BaseDataStore;
// A reference to the exported slot, not a copy: the slot is filled when the file capability's
// module finishes its class, and it is read here only when a capability is built.
pyrt::Exported& file_ObjectStorageFileCapability = vorn::datastore::object_storage::file_capability_class;

// Filled by finish() at the end of the module body and read by init for the super call, so no
// instance can be made before the class is complete.
pyrt::ClassRef store_class;

// The settings, in the order the constructor records them.
constexpr const char* kSettings[] = {"endpoint_url", "bucket_name",          "access_key",
                                     "secret_key",   "region",               "object_prefix",
                                     "namespace",    "serialization_format", "create_bucket"};

void init(py::object self, py::object endpoint_url, py::object bucket_name, py::object access_key, py::object secret_key,
          py::object region, py::object object_prefix, py::object ns, py::object serialization_format,
          py::object create_bucket) {
  // The test is for truth, so None is refused like "". This check and the format check run before
  // the base constructor, so bad settings fail before anything is recorded.
  if (!pyrt::truth(endpoint_url)) throw py::value_error("endpoint_url cannot be empty.");
  vorn::datastore::file_payload::check_format(serialization_format);
  pyrt::call_super(store_class, self, pyrt::name<"__init__">());
  // Paired with kSettings by index, so both lists need the same nine entries in the same order:
  // index 1 is "bucket_name" here and there. A new setting goes into both at the same place, or
  // values land under the wrong attribute.
  const py::object values[] = {endpoint_url, bucket_name, access_key,           secret_key,   region,
                               object_prefix, ns,         serialization_format, create_bucket};
  for (size_t i = 0; i < std::size(kSettings); ++i) self.attr(kSettings[i]) = values[i];
}

// Hands the count to the shared file helper, which gets the store itself and the class name as
// plain text; nothing is counted from the settings here.
pyrt::Task get_size(py::object self, py::object filters) {
  return vorn::datastore::file_payload::count_files(std::move(self), std::move(filters), "ObjectStorageDataStore");
}

py::object initialize_file_capabilities(py::object self, py::kwargs) {
  // The order follows the call below and differs from kSettings: bucket_name is fourth here and
  // second there. The tuple is made once and released from its owner, so no destructor touches
  // Python at process exit.
  static py::handle names = py::make_tuple("endpoint_url", "access_key", "secret_key", "bucket_name", "region",
                                           "object_prefix", "namespace", "serialization_format", "create_bucket")
                                .release();
  // Settings are read from the instance at each call, so a changed attribute reaches the next
  // capability, while one already built keeps the values its own constructor recorded.
  return pyrt::call_kw(file_ObjectStorageFileCapability(), names, self.attr("endpoint_url"), self.attr("access_key"),
                       self.attr("secret_key"), self.attr("bucket_name"), self.attr("region"),
                       self.attr("object_prefix"), self.attr("namespace"), self.attr("serialization_format"),
                       self.attr("create_bucket"));
}

// The argument list of "__init__" must follow the parameter order of init, since names and
// defaults are attached by position. Only region defaults to None, which the capability passes on
// to the client unchanged.
PYRT_MODULE("vorn_datastore.data_store.object_storage.data_store", "The object-storage data store.") {
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "ObjectStorageDataStore",
                         "Data store whose one capability is file storage in one bucket of S3-compatible\n"
                         "storage (``ObjectStorageFileCapability``, registered by ``with_file()``). The\n"
                         "credentials are kept in memory only and never shown.");
  cls.base(base_BaseDataStore())
      .annotate("endpoint_url", "str")
      .annotate("bucket_name", "str")
      .annotate("access_key", "str")
      .annotate("secret_key", "str")
      .annotate("region", "str | None")
      .annotate("object_prefix", "str")
      .annotate("namespace", "str")
      .annotate("serialization_format", "str")
      .annotate("create_bucket", "bool")
      .method("__init__", &init, arg("endpoint_url", "str"), arg("bucket_name", "str"), arg("access_key", "str"),
              arg("secret_key", "str"), arg("region", "str | None") = none, arg("object_prefix", "str") = py::str(""),
              arg("namespace", "str") = py::str("1.0.0"), arg("serialization_format", "str") = py::str("json"),
              arg("create_bucket", "bool") = false, pyrt::result_type{"None"},
              "Record the settings (nothing is contacted until the file capability's first\n"
              "operation); ValueError for an empty endpoint or a format other than \"json\" or\n"
              "\"pickle\".");
  // The operations shared by file stores are declared by the helper; this store supplies only its
  // own get_size.
  vorn::datastore::file_methods::declare_store_methods(cls, &get_size);
  cls.method("_initialize_file_capabilities", &initialize_file_capabilities, arg("kwargs", "Any"),
             pyrt::result_type{"BaseFileCapability"},
             "A new ``ObjectStorageFileCapability`` from the store's settings as they are now;\n"
             "keyword arguments are ignored.");
  cls.finish(store_class);
}

}  // namespace object_storage_data_store
}  // namespace
