// vorn_datastore.encryptor.encryptor: the encryptor contract.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/encryptor/encryptor.hpp"

namespace py = pybind11;

namespace {

// Defines the abstract base class of the encryptors, with encrypt and decrypt as its two abstract
// methods. Both take one text besides self, so they share this one body, which raises instead of
// returning: an override that calls up to the base gets an error, not a silent None.
py::object not_implemented(py::object, py::object) { pyrt::raise_not_implemented(); }

}  // namespace

PYRT_MODULE("vorn_datastore.encryptor.encryptor", "The encryptor contract: one text in, one text out.") {
  // finish also stores the class in base_encryptor_class, the handle for C++ code that needs it.
  pyrt::ClassBuilder(m, "BaseEncryptor",
                     "Turns one text into one ciphertext text and back, synchronously.\n\n"
                     "Implementations must allow ``encrypt`` and ``decrypt`` to be called\n"
                     "concurrently from several threads on one instance.")
      .abc()
      .abstract_method_body("encrypt", &not_implemented, pyrt::arg("plaintext", "str"),
                            py::doc("Encrypts the plain text into cipher text."), pyrt::result_type{"str"})
      .abstract_method_body("decrypt", &not_implemented, pyrt::arg("ciphertext", "str"),
                            py::doc("Decrypts cipher text back into the plain text that was encrypted."), pyrt::result_type{"str"})
      .finish(vorn::datastore::encryptor::base_encryptor_class);
  pyrt::set_exports(m, {"BaseEncryptor"});
}
