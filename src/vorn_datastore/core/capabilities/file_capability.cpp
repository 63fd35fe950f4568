// vorn_datastore.core.capabilities.file_capability: the file store contract.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;
using vorn::datastore::capabilities::not_implemented;
using O = py::object;
using K = py::kwargs;

PYRT_MODULE("vorn_datastore.core.capabilities.file_capability", "The file store contract of the data stores.") {
  py::module_ typing = py::module_::import("typing");
  m.attr("FileMetadata") = py::module_::import("builtins").attr("dict")[py::make_tuple(
      py::module_::import("builtins").attr("str"), typing.attr("Any"))];

  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "BaseFileCapability",
                         "Asynchronous contract of a file store: payloads under text keys, each with\n"
                         "optional metadata, a time-to-live and a content type. Expired files count as\n"
                         "absent. Each operation takes further back-end-specific keyword arguments.");
  cls.abc()
      .abstract_method_body("create", &not_implemented<O, O, O, O, O, K>, py::arg("key"), py::arg("value"),
                            py::arg("metadata") = none, py::arg("ttl") = none, py::arg("content_type") = none,
                            py::doc("Store a new file; ValueError when the key is empty, invalid or present."))
      .abstract_method_body("retrieve", &not_implemented<O, K>, py::arg("key"),
                            py::doc("The file's content, or None when it is absent or expired."))
      .abstract_method_body("update", &not_implemented<O, O, O, O, O, K>, py::arg("key"), py::arg("value") = none,
                            py::arg("metadata") = none, py::arg("ttl") = none, py::arg("content_type") = none,
                            py::doc("Change the content or metadata of an existing file; ValueError when the\n"
                                    "key is empty, invalid or not present."))
      .abstract_method_body("delete", &not_implemented<O, K>, py::arg("key"),
                            py::doc("Remove one file, or each file of a list of keys."))
      .abstract_method_body("clear", &not_implemented<O, K>, py::arg("prefix") = none,
                            py::doc("Remove every file whose key starts with ``prefix`` (every file when None)."))
      .abstract_method_body("list", &not_implemented<O, O, K>, py::arg("prefix") = none,
                            py::arg("include_expired") = false,
                            py::doc("Key -> FileMetadata of the files whose key starts with ``prefix``; expired\n"
                                    "files only with ``include_expired``."))
      .abstract_method_body("exists", &not_implemented<O, K>, py::arg("key"),
                            py::doc("Whether the file exists and has not expired."))
      .abstract_method_body("retrieve_metadata", &not_implemented<O, K>, py::arg("key"),
                            py::doc("The file's FileMetadata, or None when it is absent or expired."));
  cls.finish();
}
