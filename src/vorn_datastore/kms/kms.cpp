// vorn_datastore.kms.kms: the key-management service contract.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/kms/kms.hpp"

namespace py = pybind11;

// Defines the abstract Python base class for key-management services and publishes it to the C++
// side. The class object that the builder finishes is stored in the shared record base_kms_class,
// through which another module can name it as its base. The four operations carry signatures and
// documentation but no behaviour.
PYRT_MODULE("vorn_datastore.kms.kms", "The key-management service contract.") {
  // Each body only raises, so a call that reaches it, for example through super() in a subclass,
  // fails loudly instead of returning None. The lambdas declare a return type because the binding
  // needs one, though no value ever comes back. An implementation has to override all four methods
  // before Python lets it be instantiated.
  vorn::datastore::kms::base_kms_class.set(pyrt::ClassBuilder(m, "BaseKeyManagementService",
                     "A service that holds a key-encryption key which never leaves it, issues\n"
                     "data-encryption keys with their encrypted form, unwraps them, and encrypts\n"
                     "and decrypts small values under the key-encryption key.\n\n"
                     "Implementations keep no state between calls and must tolerate concurrent\n"
                     "calls from several threads. ``decrypt`` must also unwrap the UTF-8 bytes of\n"
                     "an encrypted data key from ``get_dek``, as ``decrypt_dek`` does.")
      .abc()
      .abstract_method_body(
          "get_dek", [](py::object) -> py::object { pyrt::raise_not_implemented(); },
          py::doc("Retrieve or generate a Data Encryption Key (DEK) and its encrypted form."), pyrt::result_type{"tuple[bytes, str]"})
      .abstract_method_body(
          "decrypt_dek", [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("encrypted_dek", "bytes"),
          py::doc("Decrypt an encrypted Data Encryption Key (DEK)."), pyrt::result_type{"bytes"})
      .abstract_method_body(
          "encrypt", [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("plaintext", "bytes"),
          py::doc("Encrypt plaintext data."), pyrt::result_type{"bytes"})
      .abstract_method_body(
          "decrypt", [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("ciphertext", "bytes"),
          py::doc("Decrypt ciphertext data."), pyrt::result_type{"bytes"})
      .finish());
  pyrt::set_exports(m, {"BaseKeyManagementService"});
}
