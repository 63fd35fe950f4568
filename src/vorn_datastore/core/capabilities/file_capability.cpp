// vorn_datastore.core.capabilities.file_capability: the file store contract.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/core/capabilities/file_capability.hpp"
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
      .abstract_method_body("create", &not_implemented<O, O, O, O, O, K>, pyrt::arg("key", "str"), pyrt::arg("value", "Any"),
                            pyrt::arg("metadata", "dict[str, Any] | None") = none, pyrt::arg("ttl", "int | str | None") = none, pyrt::arg("content_type", "str | None") = none,
                            py::doc("Store a new file; ValueError when the key is empty, invalid or present."), pyrt::result_type{"None"})
      .abstract_method_body("retrieve", &not_implemented<O, K>, pyrt::arg("key", "str"),
                            py::doc("The file's content, or None when it is absent or expired."), pyrt::result_type{"Any | None"})
      .abstract_method_body("update", &not_implemented<O, O, O, O, O, K>, pyrt::arg("key", "str"), pyrt::arg("value", "Any | None") = none,
                            pyrt::arg("metadata", "dict[str, Any] | None") = none, pyrt::arg("ttl", "int | str | None") = none, pyrt::arg("content_type", "str | None") = none,
                            py::doc("Change the content or metadata of an existing file; ValueError when the\n"
                                    "key is empty, invalid or not present."), pyrt::result_type{"None"})
      .abstract_method_body("delete", &not_implemented<O, K>, pyrt::arg("key", "str | list[str]"),
                            py::doc("Remove one file, or each file of a list of keys."), pyrt::result_type{"None"})
      .abstract_method_body("clear", &not_implemented<O, K>, pyrt::arg("prefix", "str | None") = none,
                            py::doc("Remove every file whose key starts with ``prefix`` (every file when None)."), pyrt::result_type{"None"})
      .abstract_method_body("list", &not_implemented<O, O, K>, pyrt::arg("prefix", "str | None") = none,
                            pyrt::arg("include_expired", "bool") = false,
                            py::doc("Key -> FileMetadata of the files whose key starts with ``prefix``; expired\n"
                                    "files only with ``include_expired``."), pyrt::result_type{"dict[str, FileMetadata]"})
      .abstract_method_body("exists", &not_implemented<O, K>, pyrt::arg("key", "str"),
                            py::doc("Whether the file exists and has not expired."), pyrt::result_type{"bool"})
      .abstract_method_body("retrieve_metadata", &not_implemented<O, K>, pyrt::arg("key", "str"),
                            py::doc("The file's FileMetadata, or None when it is absent or expired."), pyrt::result_type{"FileMetadata | None"});
  cls.finish(vorn::datastore::capabilities::file_capability_base);
}
