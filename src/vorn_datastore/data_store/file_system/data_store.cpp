// vorn_datastore.data_store.file_system.data_store: the data store whose one
// capability is file storage under a local root directory.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/data_store/_support/file_methods.hpp"
#include "vorn_datastore/data_store/_support/file_payload.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/file_system/file.hpp"

namespace py = pybind11;
using pyrt::arg;

namespace {

using vorn::datastore::handles::base_BaseDataStore;
// Bound by reference to the handle that file.cpp fills when its module finishes building the
// capability class, so this store names that class without defining it.
pyrt::Exported& file_FileSystemFileCapability = vorn::datastore::file_system::file_capability_class;

// Filled by `cls.finish` at the end of the module body. `init` passes it to `call_super`, so the
// base initialiser is looked up relative to this class even when `self` is a subclass instance.
pyrt::ClassRef store_class;

// The format is checked before the three settings are assigned, so a refused format raises without
// setting any of them. No directory is touched here; that happens in the capability's own
// constructor.
void init(py::object self, py::object root_dir, py::object ns, py::object serialization_format) {
  pyrt::call_super(store_class, self, pyrt::name<"__init__">());
  vorn::datastore::file_payload::check_format(serialization_format);
  self.attr("root_dir") = root_dir;
  self.attr("namespace") = ns;
  self.attr("serialization_format") = serialization_format;
}

pyrt::Task get_size(py::object self, py::object filters) {
  return vorn::datastore::file_payload::count_files(std::move(self), std::move(filters), "FileSystemDataStore");
}

py::object initialize_file_capabilities(py::object self, py::kwargs) {
  // Released on purpose: the static handle keeps the tuple for the life of the process, so no
  // destructor touches Python after the interpreter has shut down.
  static py::handle names =
      py::make_tuple("root_dir", "namespace", "serialization_format", "strict_key_validation").release();
  // Values must follow the order of `names`, one for one. They are read from the attributes at the
  // call, so a setting changed after construction takes effect here. The final True fixes strict
  // key validation, whatever keyword arguments the caller gave.
  return pyrt::call_kw(file_FileSystemFileCapability(), names, self.attr("root_dir"), self.attr("namespace"),
                       self.attr("serialization_format"), py::bool_(true));
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.file_system.data_store", "The file-system data store.") {
  pyrt::ClassBuilder cls(m, "FileSystemDataStore",
                         "Data store whose one capability is file storage in a local directory tree\n"
                         "(``FileSystemFileCapability``, registered by ``with_file()``). Keys that could\n"
                         "leave the namespace are always refused.");
  cls.base(base_BaseDataStore())
      .annotate("root_dir", "str")
      .annotate("namespace", "str")
      .annotate("serialization_format", "str")
      .method("__init__", &init, arg("root_dir", "str"), arg("namespace", "str") = py::str("1.0.0"),
              arg("serialization_format", "str") = py::str("json"), pyrt::result_type{"None"},
              "Record the settings (nothing is created until ``with_file()``); ValueError for a\n"
              "format other than \"json\" or \"pickle\".");
  vorn::datastore::file_methods::declare_store_methods(cls, &get_size);
  cls.method("_initialize_file_capabilities", &initialize_file_capabilities, arg("kwargs", "Any"),
             pyrt::result_type{"BaseFileCapability"},
             "A new ``FileSystemFileCapability`` from the store's settings as they are now, with\n"
             "strict key validation; keyword arguments are ignored.");
  cls.finish(store_class);
}
