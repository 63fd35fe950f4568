// vorn_datastore.exceptions: the coded errors of the package and their debug
// record, on the core library's BaseError and DebugInfo.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/exceptions.hpp"

namespace py = pybind11;

namespace {

using vorn::datastore::handles::core_BaseError;
using vorn::datastore::handles::core_DebugInfo;

// Builds the package's exception classes while the module loads: a debug record type, an abstract
// root error, then one concrete class for each row of a table. A row joins the Python-visible
// texts of an error to the exported handle that its finished class is registered in, which is how
// C++ code elsewhere reaches it. The root has to be finished before the loop runs, because each
// row's class takes it as its first base.
struct CodedError {
  // A reference, so that finishing the class acts on the shared object declared in the header and
  // not on a copy held by the table.
  pyrt::Exported& handle;
  const char* name;
  PyObject* category;  // the built-in base kept so that existing handlers still catch the error
  const char* code;
  const char* default_message;
  const char* doc;
};

}  // namespace

PYRT_MODULE("vorn_datastore.exceptions", "Coded errors raised by vorn-datastore, and their debug record.") {
  py::object text = pyrt::t::builtin("str");
  // Handed over whole as `__annotations__` below, so the keys must be spelled exactly as in the
  // `document` calls that follow.
  py::dict keys;
  keys["chunk_id"] = text;
  keys["stage"] = text;
  keys["fields"] = pyrt::t::list_of(text);
  keys["capability"] = text;
  keys["datastore_class"] = text;
  // `total=False` is the class keyword of TypedDict that makes keys optional: a record with just
  // `chunk_id` and `stage` is still valid.
  py::object debug_info =
      pyrt::ClassBuilder(m, "DatastoreDebugInfo", "Structured internal detail attached to the errors raised by vorn-datastore.")
          .base(core_DebugInfo())
          .kwarg("total", py::bool_(false))
          .attr("__annotations__", keys)
          .finish(vorn::datastore::errors::datastore_debug_info_type);
  pyrt::document(debug_info, "chunk_id", "ID of the chunk being processed, when the error relates to a chunk.");
  pyrt::document(debug_info, "stage", "Stage of the operation that failed, such as `content` or `metadata`.");
  pyrt::document(debug_info, "fields", "Names of the fields that failed, when applicable.");
  pyrt::document(debug_info, "capability", "Name of the capability involved, when applicable.");
  pyrt::document(debug_info, "datastore_class", "Name of the datastore class involved, when applicable.");

  // The root sets no `code` or `default_message`; the concrete classes supply both as class
  // attributes.
  py::object root = pyrt::ClassBuilder(m, "BaseDatastoreError", "Root of the normalized errors raised by vorn-datastore.")
                        .base(core_BaseError())
                        .kwarg("abstract", py::bool_(true))
                        .annotate("debug_info", "DatastoreDebugInfo", "Structured internal detail about this error.")
                        .finish(vorn::datastore::errors::base_datastore_error_class);

  // Built inside the module body, where the interpreter is running and the `PyExc_` pointers are
  // set. The category decides which built-in handler matches: `except ValueError` catches the
  // OpenBao error, `except RuntimeError` the other five.
  const CodedError errors[] = {
      {vorn::datastore::errors::encryption_error_class, "EncryptionError", PyExc_RuntimeError, "VORN-DS-ENCRYPTION",
       "Failed to encrypt chunk data. Check the encryption configuration and key, then retry.",
       "Raised when encrypting the content or metadata of a chunk fails."},
      {vorn::datastore::errors::decryption_error_class, "DecryptionError", PyExc_RuntimeError, "VORN-DS-DECRYPTION",
       "Failed to decrypt chunk data. Check that the encryption configuration and key match the ones used to "
       "encrypt the data, then retry.",
       "Raised when decrypting the content or metadata of a chunk fails."},
      {vorn::datastore::errors::cache_eviction_start_error_class, "CacheEvictionStartError", PyExc_RuntimeError, "VORN-DS-CACHE-EVICTION-START",
       "Failed to start cache eviction manager. Check the eviction manager configuration, then retry.",
       "Raised when the cache eviction manager fails to start."},
      {vorn::datastore::errors::cache_eviction_close_error_class, "CacheEvictionCloseError", PyExc_RuntimeError, "VORN-DS-CACHE-EVICTION-CLOSE",
       "Failed to close cache eviction manager. Check the eviction manager state, then retry.",
       "Raised when the cache eviction manager fails to close or stop."},
      {vorn::datastore::errors::embedding_invocation_error_class, "EmbeddingInvocationError", PyExc_RuntimeError, "VORN-DS-EMBEDDING-INVOCATION",
       "Embedding invocation failed after retries. Check the embedding model availability and input, then retry.",
       "Raised when embedding invocation still fails after all retries."},
      {vorn::datastore::errors::openbao_authentication_error_class, "OpenBaoAuthenticationError", PyExc_ValueError, "VORN-DS-OPENBAO-AUTH",
       "Failed to authenticate with OpenBao. Check the OpenBao URL and token, then retry.",
       "Raised when authenticating with OpenBao fails."},
  };
  // The order of the bases fixes attribute lookup: `EncryptionError` searches the root before
  // `RuntimeError`, so the root's behaviour wins where both define a name.
  for (const CodedError& e : errors)
    pyrt::ClassBuilder(m, e.name, e.doc)
        .base(root)
        .base(e.category)
        .attr("code", py::str(e.code))
        .attr("default_message", py::str(e.default_message))
        .finish(e.handle);
}
