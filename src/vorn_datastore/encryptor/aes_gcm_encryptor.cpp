// vorn_datastore.encryptor.aes_gcm_encryptor: AES-256-GCM under one key.
// The cipher is OpenSSL's (src/core/crypto); `AESGCM` is the keyed primitive
// an encryptor holds, `InvalidTag` its authentication failure.
#include <pybind11/pybind11.h>

#include "core/crypto/aes_gcm.hpp"
#include "pyrt/bytes.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/records.hpp"
#include "vorn_datastore/encryptor/_support/native.hpp"
#include "vorn_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/encryptor/aes_gcm_encryptor.hpp"

namespace py = pybind11;
namespace native = vorn::core::crypto;
using vorn::datastore::crypto::NativeAesGcm;

namespace {

using vorn::datastore::handles::encryptor_BaseEncryptor;

// The keyed primitive behind `self`. An object made by AESGCM.__new__ without
// __init__ has no key: every operation on it is refused.
const NativeAesGcm& keyed(py::handle self) {
  // Only the pointer is reinterpreted here; nothing is read through it until isinstance has
  // confirmed a NativeAesGcm object.
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  // The order of the two tests matters: `||` stops at the first, so get_value_and_holder never
  // reads the memory of an object that is not a pybind11 instance. A constructed holder is the
  // sign that primitive_init ran to its end.
  if (!py::isinstance<NativeAesGcm>(self) ||
      !inst->get_value_and_holder(py::detail::get_type_info(typeid(NativeAesGcm))).holder_constructed())
    throw py::type_error("AESGCM object is not initialised: create it with AESGCM(key)");
  // The reference points into the Python object, so it is valid only while the caller keeps `self`
  // alive.
  return self.cast<const NativeAesGcm&>();
}

// The primitive object is held for the whole call: the work may run with the
// GIL released while another thread rebinds the attribute.
py::object primitive_of(py::handle self) {
  // PyObject_GetAttr returns a new reference, which the steal at the end takes over without
  // another increment.
  PyObject* primitive = PyObject_GetAttr(self.ptr(), pyrt::name<"aesgcm">().ptr());
  if (!primitive) {
    // Only a missing attribute means that __init__ did not run. Any other error, such as one
    // raised by a subclass's property, reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The AttributeError is dropped first, so that the TypeError below is the one error the caller
    // sees.
    PyErr_Clear();
    throw py::type_error("AESGCMEncryptor object is not initialised: create it with AESGCMEncryptor(key)");
  }
  return py::reinterpret_steal<py::object>(primitive);
}
// Returns a reference into `primitive`, so the caller must hold that object until the cipher is no
// longer used. If the `aesgcm` attribute was rebound to something other than an AESGCM, keyed
// raises TypeError here.
const native::AesGcm& cipher_of(const py::object& primitive) { return keyed(primitive).cipher(); }

// Reads a bytes-like argument (None: empty) for the primitive.
struct Bytes : pyrt::BytesView {
  // None skips `require` and leaves the view as its base class builds it, with no bytes.
  Bytes(py::handle value, const char* name) {
    if (!value.is_none()) require(value, name);
  }
};

// Both limits are inclusive: by the message, 8 and 128 bytes pass while 7 and 129 are refused. A
// nonce of None has been read as zero bytes by now, so it ends in this ValueError too.
void check_nonce(const Bytes& nonce) {
  if (nonce.size() < native::kMinNonceLength || nonce.size() > native::kMaxNonceLength)
    throw py::value_error("Nonce must be between 8 and 128 bytes");
}

// Works in one pass: the result object is allocated at its final size and the cipher writes
// straight into its buffer, so no second copy is made. The nonce is the caller's choice and is not
// part of the output; GCM needs a different one for each message under the same key.
py::bytes primitive_encrypt(py::handle self_obj, py::object nonce, py::object data, py::object associated_data) {
  const NativeAesGcm& self = keyed(self_obj);
  Bytes n(nonce, "nonce"), d(data, "data"), a(associated_data, "associated_data");
  check_nonce(n);
  // The null source leaves the new bytes uninitialised; seal fills them all. With the 16-byte tag,
  // 5 bytes of data give a 21-byte result, and empty data gives the tag alone.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(d.size() + native::kTagLength));
  if (!out) throw py::error_already_set();
  // From here `result` owns the object, so an exception out of seal releases it. `out` stays
  // usable as a plain pointer to the same object.
  auto result = py::reinterpret_steal<py::bytes>(out);
  self.cipher().seal(n.data(), n.size(), d.data(), d.size(), a.data(), a.size(),
                     reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out)));
  return result;
}

// Mirrors primitive_encrypt: `data` must be ciphertext followed by tag, and nonce and associated
// data must equal those given when sealing.
py::bytes primitive_decrypt(py::handle self_obj, py::object nonce, py::object data, py::object associated_data) {
  const NativeAesGcm& self = keyed(self_obj);
  Bytes n(nonce, "nonce"), d(data, "data"), a(associated_data, "associated_data");
  check_nonce(n);
  // This must come before the subtraction below. Sizes are unsigned, so 10 - 16 would wrap round
  // to a huge length. Exactly 16 bytes is allowed: it is the sealed form of an empty plaintext,
  // and its tag is still checked.
  if (d.size() < native::kTagLength) vorn::datastore::crypto::raise_invalid_tag();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(d.size() - native::kTagLength));
  if (!out) throw py::error_already_set();
  auto result = py::reinterpret_steal<py::bytes>(out);
  const bool ok = self.cipher().open(n.data(), n.size(), d.data(), d.size(), a.data(), a.size(),
                                     reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out)));
  // The buffer may have been written before the tag was found wrong. Throwing here destroys
  // `result`, so unauthenticated bytes are not handed to the caller.
  if (!ok) vorn::datastore::crypto::raise_invalid_tag();
  return result;
}

// AESGCM(key): keys the primitive. pybind11 made the object without its C++
// value; this builds it and its holder as a pybind11 constructor does. As
// there, initialising an object again leaves its key unchanged.
void primitive_init(py::handle self, py::object key) {
  // The type record was filled when define_primitive registered the class, so that has to happen
  // before an object can be initialised.
  auto* type = py::detail::get_type_info(typeid(NativeAesGcm));
  // The method is a plain function on the class and can be called with any `self`, as in
  // AESGCM.__init__(1, key). The test keeps the cast below from being applied to a foreign object;
  // subclasses of AESGCM pass.
  if (!py::isinstance<NativeAesGcm>(self))
    throw py::type_error("descriptor '__init__' requires an 'AESGCM' object but received a '" +
                         pyrt::type_name(self) + "'");
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  auto v_h = inst->get_value_and_holder(type);
  // Replacing the value here would free a cipher that another thread may be using with the GIL
  // released, so a second call returns before `key` is even looked at.
  if (v_h.instance_registered()) return;
  // If the constructor throws, nothing is assigned and no holder is built. The object then stays
  // uninitialised and keyed goes on refusing it.
  v_h.value_ptr() = new NativeAesGcm(key);
  // Registers the instance and builds the holder that owns the new value; the null argument means
  // there is no existing holder to take over. keyed tests for this holder, and pybind11's
  // metaclass also raises TypeError after construction when it is absent.
  type->init_instance(inst, nullptr);
}

// The primitive's native state lives in a pybind11 object; its methods are
// declared with the kit, so they have real signatures (and stubs).
void define_primitive(py::module_& m) {
  // pybind11 keeps its C++ types in a registry that outlives the module object and refuses to
  // register one twice, so a second build reuses the Python class already made.
  if (auto* existing = py::detail::get_type_info(typeid(NativeAesGcm))) {  // a module built again
    m.attr("AESGCM") = py::handle(reinterpret_cast<PyObject*>(existing->type));
    return;
  }
  py::object cls = py::class_<NativeAesGcm>(m, "AESGCM",
                                            "The AES-256-GCM primitive of an AESGCMEncryptor, keyed once.\n\n"
                                            "``encrypt`` returns the ciphertext followed by the 16-byte tag;\n"
                                            "``decrypt`` checks the tag and raises InvalidTag when it does not match.\n"
                                            "Safe to use from several threads at once.");
  const std::string qualname = "AESGCM";
  // Attaches a function to the finished class. The qualified name, such as AESGCM.encrypt, and the
  // module name are set by hand because the function was not created in a class body.
  auto method = [&](const char* name, py::object fn) {
    fn.attr("__qualname__") = qualname + "." + name;
    fn.attr("__module__") = m.attr("__name__");
    cls.attr(name) = fn;
  };
  using pyrt::arg;
  // No py::init is given to the class, so without this assignment pybind11's default __init__
  // would refuse every construction.
  method("__init__", pyrt::native_function("__init__", &primitive_init, arg("key", "Buffer"), pyrt::result_type{"None"}));
  method("encrypt", pyrt::native_function(
                        "encrypt", &primitive_encrypt, arg("nonce", "Buffer"), arg("data", "Buffer"),
                        arg("associated_data", "Buffer | None"), pyrt::result_type{"bytes"},
                        "Seal `data` under `nonce` (8 to 128 bytes) with optional associated data; ciphertext then tag."));
  method("decrypt", pyrt::native_function(
                        "decrypt", &primitive_decrypt, arg("nonce", "Buffer"), arg("data", "Buffer"),
                        arg("associated_data", "Buffer | None"), pyrt::result_type{"bytes"},
                        "Open `data` (ciphertext then tag) sealed under `nonce`; InvalidTag when it does not authenticate."));
  method("__repr__", pyrt::native_function("__repr__", [](py::handle) { return py::str("<AESGCM>"); },
                                           pyrt::result_type{"str"}));
  // The copy module falls back on the same protocol, so copy.copy and copy.deepcopy of the
  // primitive raise this TypeError as well. A deepcopy of an AESGCMEncryptor fails through its
  // `aesgcm` attribute.
  method("__reduce__", pyrt::native_function(
                           "__reduce__", [](py::handle) -> py::object { throw py::type_error("cannot pickle 'AESGCM' object"); },
                           pyrt::result_type{"NoReturn"}, "AESGCM objects are not pickled: the key stays inside."));
}

void init_encryptor(py::object self, py::object key) {
  // Runs before the attribute is assigned: a refused key leaves a new object uninitialised and an
  // already working one with its old primitive. Unlike AESGCM itself, an encryptor initialised
  // again with a good key does get a new primitive.
  vorn::datastore::crypto::check_key_length(key);
  // The key lives only inside the primitive: no attribute, repr or pickle shows it.
  self.attr("aesgcm") = pyrt::import("vorn_datastore.encryptor.aes_gcm_encryptor").attr("AESGCM")(key);
}

// Goes from the Python object to its primitive, then to the native cipher, and leaves nonce, tag
// and base64 to encrypt_text. KmsEncryptor calls the same function, so its inner value has the
// same form.
py::object encrypt(py::object self, py::object plaintext) {
  py::object primitive = primitive_of(self);
  return vorn::datastore::crypto::encrypt_text(cipher_of(primitive), plaintext);
}

py::object decrypt(py::object self, py::object ciphertext) {
  // The local keeps the primitive alive until decrypt_text returns, which the cipher reference
  // passed to it depends on.
  py::object primitive = primitive_of(self);
  return vorn::datastore::crypto::decrypt_text(cipher_of(primitive), ciphertext);
}

}  // namespace

namespace vorn::datastore::encryptor {

// Lets C++ callers skip the Python methods, but only where that gives the same result. Class
// membership is tested first, then whether both methods are still the inherited ones.
const native::AesGcm* native_cipher(py::handle encryptor, py::object& keep) {
  py::handle own = aes_gcm_encryptor_class();
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(encryptor.ptr()));
  // An object that merely offers encrypt and decrypt, without deriving from AESGCMEncryptor, stops
  // here with nullptr and no error set.
  if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.ptr()), reinterpret_cast<PyTypeObject*>(own.ptr())))
    return nullptr;
  for (const char* name : {"encrypt", "decrypt"}) {
    // Identity on the class is enough: an inherited method is the very same function object, while
    // an override is another. One replaced method rules out the shortcut for both directions.
    if (!type.attr(name).is(own.attr(name))) return nullptr;
  }
  // `keep` is filled before the address is taken, so the returned pointer refers to an object the
  // caller already owns.
  keep = primitive_of(encryptor);
  return &cipher_of(keep);
}

// Ends in the same decrypt_text call as AESGCMEncryptor.decrypt, so the result and the errors
// agree. `ciphertext` is a Python object: the GIL must be held on entry.
py::str decrypt_with(const native::AesGcm& cipher, py::handle ciphertext) {
  return vorn::datastore::crypto::decrypt_text(cipher, ciphertext);
}

}  // namespace vorn::datastore::encryptor

PYRT_MODULE("vorn_datastore.encryptor.aes_gcm_encryptor", "AES-256-GCM encryption of texts under one 32-byte key.") {
  using pyrt::t::builtin;
  // The Python constants are taken from the native ones, so the two sides cannot drift apart.
  pyrt::module_attr(m, "KEY_LENGTH_BYTES", py::int_(native::kKeyLength), "Final[int]", "32: AES-256.");
  pyrt::module_attr(m, "NONCE_LENGTH_BYTES", py::int_(native::kNonceLength), "Final[int]", "12: a 96-bit GCM nonce.");
  pyrt::type_alias(m, "Buffer", builtin("bytes") | builtin("bytearray") | builtin("memoryview"));
  m.attr("BaseEncryptor") = encryptor_BaseEncryptor();

  // `set` puts the finished class into the handle declared in the header, through which C++ code
  // reaches InvalidTag.
  vorn::datastore::encryptor::invalid_tag_class.set(pyrt::ClassBuilder(m, "InvalidTag",
                     "The AES-GCM authentication failed: the data was altered, or sealed under\n"
                     "another key or nonce.")
      .base(PyExc_Exception)
      .finish());
  // init_encryptor looks AESGCM up in this module by name, so the primitive has to be in place
  // before the first encryptor is made.
  define_primitive(m);

  pyrt::ClassBuilder cls(m, "AESGCMEncryptor",
                         "AES-256-GCM under one 32-byte key that the caller hands over.\n\n"
                         "A ciphertext is the standard base64 of nonce (12 bytes) | ciphertext | tag\n"
                         "(16 bytes), without associated data; every encryption draws a fresh nonce\n"
                         "from the operating system's secure random source. Safe to use from several\n"
                         "threads at once: the encryptor holds no mutable state.");
  cls.base(encryptor_BaseEncryptor())
      .annotate("aesgcm", "AESGCM",
                "The primitive keyed with the encryptor's key. The key itself is held\n"
                "only inside it: no attribute, repr or pickle of either object shows it.")
      .method("__init__", &init_encryptor, pyrt::arg("key", "bytes"),
              py::doc("Key the encryptor.\n\nArgs:\n    key: Exactly 32 bytes.\n\nRaises:\n"
                      "    ValueError: The key is not 32 bytes long."), pyrt::result_type{"None"});
  // finish stores the class in aes_gcm_encryptor_class, the handle that native_cipher compares
  // against.
  vorn::datastore::crypto::add_encrypt_decrypt(
      cls, &encrypt,
      "Encrypt a text.\n\nReturns:\n    base64 of nonce, ciphertext of the UTF-8 bytes, and tag.",
      &decrypt,
      "Decrypt a ciphertext of ``encrypt``.\n\nRaises:\n"
      "    binascii.Error: Not decodable base64 (ValueError for non-ASCII text).\n"
      "    InvalidTag: Sealed under another key, altered, or too short.\n"
      "    UnicodeDecodeError: The opened bytes are not UTF-8.")
      .finish(vorn::datastore::encryptor::aes_gcm_encryptor_class);
  // AESGCM and BaseEncryptor remain attributes of the module but are left out of its exported
  // names.
  pyrt::set_exports(m, {"AESGCMEncryptor", "KEY_LENGTH_BYTES", "NONCE_LENGTH_BYTES"});
}
