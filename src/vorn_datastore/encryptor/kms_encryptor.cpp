// vorn_datastore.encryptor.kms_encryptor: envelope encryption. Every value is
// sealed under a data key of its own that the key-management service issues;
// the wrapped key travels in the value. AES-GCM, JSON writing and base64 are
// native (native.hpp).
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/encryptor/_support/native.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/kms/kms.hpp"

namespace py = pybind11;
namespace native = vorn::datastore::crypto;

namespace {

using vorn::datastore::handles::encryptor_BaseEncryptor;
// Seals each text under a key obtained for that call alone and stores the wrapped form of the key
// beside it. encrypt asks the service for a pair of plain and wrapped key, seals with the first
// and writes the second into the JSON envelope; decrypt sends the wrapped key back to the service
// and opens the text with what it returns. The only state is the service object, so no plain key
// is kept on the encryptor between calls.
pyrt::Exported& BaseKeyManagementService = vorn::datastore::kms::base_kms_class;

// Takes `result` apart into exactly two items, as `a, b = result` does.
std::pair<py::object, py::object> unpack_pair(py::handle result) {
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(result.ptr()));
  if (!iterator)
    throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(result.ptr())->tp_name + " object");
  py::object items[2];
  // A null from PyIter_Next means either the end or an error, and only PyErr_Occurred tells them
  // apart. A one-item result fails at i = 1 with "expected 2, got 1".
  for (int i = 0; i < 2; ++i) {
    items[i] = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (!items[i]) {
      if (PyErr_Occurred()) throw py::error_already_set();
      throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
  }
  // Asks for a third item to prove there is none; a null must again be told apart from an error
  // raised while iterating.
  py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
  if (extra) throw py::value_error("too many values to unpack (expected 2)");
  if (PyErr_Occurred()) throw py::error_already_set();
  return {items[0], items[1]};
}

// The service's type is not tested, so an unsuitable object shows itself only at the first encrypt
// or decrypt.
void init_encryptor(py::object self, py::object kms) { self.attr("kms") = kms; }

py::object encrypt(py::object self, py::object plaintext) {
  // get_dek gives the plain key first and the wrapped one second; the order decides which of them
  // is written into the value.
  auto [dek, encrypted_dek] = unpack_pair(pyrt::call_method(self.attr(pyrt::name<"kms">()), pyrt::name<"get_dek">()));
  // The key comes from outside, so its length is checked before a cipher is built on it.
  native::check_key_length(dek);
  // decrypt reads only a text "encrypted_dek": a number or None would be
  // written as JSON and make a value that can never be decrypted.
  if (!PyUnicode_Check(encrypted_dek.ptr()))
    throw py::type_error(std::string("The encrypted data key from get_dek must be a str, not ") +
                         Py_TYPE(encrypted_dek.ptr())->tp_name);
  // The cipher lives on the stack for this one call, and `cipher.cipher()` refers into it, so it
  // has to outlast encrypt_text.
  native::NativeAesGcm cipher(dek);
  py::str sealed = native::encrypt_text(cipher.cipher(), plaintext);
  return native::encode_json_pair("encrypted_data", sealed, "encrypted_dek", encrypted_dek);
}

py::object decrypt(py::object self, py::object ciphertext) {
  py::object envelope = native::decode_json_text(ciphertext);
  // "encrypted_data" first: an envelope lacking both members reports it
  py::object sealed = envelope[py::str("encrypted_data")];
  // No separate test for a JSON object is needed: indexing a list, text or number with a text key
  // already raises TypeError, and an absent member of an object raises KeyError.
  py::object encrypted_dek = envelope[py::str("encrypted_dek")];
  // Tested before the service is called, so a malformed envelope costs no request.
  if (!PyUnicode_Check(encrypted_dek.ptr()))
    throw py::type_error(std::string("encrypted_dek must be a JSON string, not ") + Py_TYPE(encrypted_dek.ptr())->tp_name);
  // The service's decrypt is handed bytes, while the envelope holds text. Encoding fails for a
  // lone surrogate, which a JSON escape can produce, and that error is passed on.
  PyObject* dek_bytes = PyUnicode_AsUTF8String(encrypted_dek.ptr());
  if (!dek_bytes) throw py::error_already_set();
  py::object dek =
      pyrt::call_method(self.attr(pyrt::name<"kms">()), pyrt::name<"decrypt">(), py::reinterpret_steal<py::bytes>(dek_bytes));
  // The same check as in encrypt, now on the key that the service unwrapped.
  native::check_key_length(dek);
  native::NativeAesGcm cipher(dek);
  // `sealed` has not been type-checked here; it goes to decrypt_text as it came out of the
  // envelope.
  return native::decrypt_text(cipher.cipher(), sealed);
}

}  // namespace

PYRT_MODULE("vorn_datastore.encryptor.kms_encryptor",
            "Envelope encryption: a fresh data key per value from a key-management service.") {
  m.attr("BaseEncryptor") = encryptor_BaseEncryptor();
  m.attr("BaseKeyManagementService") = BaseKeyManagementService();
  pyrt::ClassBuilder cls(m, "KmsEncryptor",
                         "Envelope encryption: each value is sealed with AES-256-GCM under a data key\n"
                         "of its own, issued by the key-management service, and carries that key in\n"
                         "wrapped form. Only the service can unwrap it.\n\n"
                         "A ciphertext is standard base64 of the JSON text\n"
                         "``{\"encrypted_data\": \"<AES-GCM form>\", \"encrypted_dek\": \"<wrapped key>\"}``.\n"
                         "Every ``encrypt`` calls the service's ``get_dek`` once and every ``decrypt``\n"
                         "its ``decrypt`` once; nothing is cached. Thread-safe as far as the service is.");
  cls.base(encryptor_BaseEncryptor())
      .annotate("kms", "BaseKeyManagementService")
      .method("__init__", &init_encryptor, pyrt::arg("kms", "BaseKeyManagementService"),
              py::doc("Keep the key-management service (not called here)."), pyrt::result_type{"None"});
  // Supplies the two methods that BaseEncryptor leaves abstract, so that KmsEncryptor can be
  // instantiated.
  native::add_encrypt_decrypt(
      cls, &encrypt,
      "Encrypt under a new data key.\n\nRaises:\n"
      "    ValueError: The service's data key is not 32 bytes, or get_dek gave no pair.\n"
      "    TypeError: The encrypted data key is not a text.",
      &decrypt,
      "Unwrap the value's data key through the service's ``decrypt`` and open the value.\n\n"
      "Raises:\n"
      "    ValueError: Not base64, UTF-8 or JSON (the decoder's error).\n"
      "    KeyError: A member is missing (\"encrypted_data\" is read first).\n"
      "    TypeError: The JSON text is not an object, or the wrapped key is not a text.\n"
      "    InvalidTag: The value does not open under the data key.")
      .finish();
  pyrt::set_exports(m, {"KmsEncryptor"});
}
