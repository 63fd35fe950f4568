// vorn_datastore.encryptor.key_rotating_encryptor: encrypts with the key ring's
// encryptor of the active key identifier and labels each value with that
// identifier; decrypts with the key a value names. The JSON wrapping and its
// base64 are native (native.hpp).
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/encryptor/_support/native.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/encryptor/key_ring/key_ring.hpp"

namespace py = pybind11;
namespace native = vorn::datastore::crypto;

namespace {

using vorn::datastore::handles::encryptor_BaseEncryptor;
// Wraps another encryptor's output in a JSON object that names its key, so values sealed under
// different keys can be read side by side. encrypt reads the active identifier, fetches that
// encryptor from the ring and labels the result; decrypt ignores the active identifier and follows
// the label. The identifier is the only state guarded by the lock, which is held for a single
// attribute read or write, never during a ring lookup or a cipher call. Empty identifiers are
// refused at each entry point, because decrypt treats them as missing.
pyrt::Exported& BaseKeyRing = vorn::datastore::key_ring::base_key_ring_class;
pyrt::Lazy threading_RLock{"threading", "RLock"};

constexpr const char* kFormatError = "Invalid ciphertext format: missing key_id or data";
constexpr const char* kEmptyKeyId =
    "Cannot encrypt under an empty key ID: the value could not be decrypted. Activate a non-empty key ID.";
constexpr const char* kEmptyActiveKeyId =
    "Key ID must not be empty: values encrypted under an empty key ID could not be decrypted.";
// encrypt replaces the {} with the identifier, so the text must keep that placeholder.
constexpr const char* kEmptyData =
    "The encryptor of key ID '{}' returned an empty ciphertext, which could not be decrypted.";

// absent, null, false, 0, "", [] and {} all count as missing
bool present(PyObject* v) {
  // A null pointer is what the dict lookup in decrypt gives for an absent member.
  if (!v) return false;
  const int truth = PyObject_IsTrue(v);
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// Holds the instance's re-entrant lock for one read or write of the identifier.
class Locked {
 public:
  explicit Locked(py::handle self) : lock_(self.attr(pyrt::name<"_lock">())) {
    // If acquire raises, the constructor fails and the destructor does not run, so a lock that was
    // not obtained is not released.
    pyrt::call_method(lock_, pyrt::name<"acquire">());
  }
  // Runs on normal exit and during unwinding alike, so it must neither throw nor lose an error
  // that is already set.
  ~Locked() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);  // release even while an error is set
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), pyrt::name<"release">().ptr());
    Py_XDECREF(r);
    // A failed release cannot be thrown from a destructor; it is reported through Python's
    // unraisable hook and cleared before the saved error is restored.
    if (!r) PyErr_WriteUnraisable(lock_.ptr());
    PyErr_Restore(type, value, trace);
  }
  // A copy would release the lock a second time.
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  py::object lock_;
};

// The return value is built before `held` is destroyed, so the attribute is read under the lock.
// The caller gets its own reference and goes on without the lock.
py::object active_key_id(py::handle self) {
  Locked held(self);
  return self.attr(pyrt::name<"_active_key_id">());
}

// Looks the encryptor up in the ring on each call, so a key added or removed there takes effect at
// once. The ring's KeyError passes through.
py::object ring_get(py::handle self, py::handle key_id) {
  return pyrt::call_method(self.attr(pyrt::name<"key_ring">()), pyrt::name<"get">(), key_id);
}

// The stored form counts an empty "key_id" as missing: an empty identifier
// is never made active.
void refuse_empty(py::handle key_id) {
  if (!present(key_id.ptr())) throw py::value_error(kEmptyActiveKeyId);
}

// The identifier is checked before any attribute is set. The ring's type is not tested; any object
// with a suitable `get` works.
void init_encryptor(py::object self, py::object key_ring, py::object active_key_id) {
  refuse_empty(active_key_id);
  self.attr("key_ring") = key_ring;
  self.attr("_lock") = threading_RLock()();
  self.attr("_active_key_id") = active_key_id;
}

py::object get_active_key_id(py::object self) { return active_key_id(self); }

// Validates first and writes last, so a failed assignment keeps the previous identifier. The ring
// is asked before the lock is taken, since its `get` may run arbitrary Python code. The check
// holds only for that moment: if the key is removed from the ring later, encrypt raises the
// KeyError.
void set_active_key_id(py::object self, py::object value) {
  refuse_empty(value);
  try {
    ring_get(self, value);  // only the check: the encryptor is not used
  } catch (py::error_already_set& e) {
    // Only a KeyError means that the identifier is unknown; other failures of the ring are
    // rethrown as they are.
    if (!e.matches(PyExc_KeyError)) throw;
    // Gives one fixed message whatever ring is used, with the ring's own error chained as the
    // cause.
    pyrt::raise_from(PyExc_KeyError, "Key with ID '" + pyrt::shown(value) + "' does not exist", e);
  }
  Locked held(self);
  self.attr("_active_key_id") = value;
}

py::object encrypt(py::object self, py::object plaintext) {
  // One read of the identifier labels the value and picks its key, so the
  // label names the key that sealed it even if the active key changes meanwhile.
  py::object key_id = active_key_id(self);
  // decrypt refuses an empty "key_id" or "data": never write a value that
  // could not be read back
  if (!present(key_id.ptr())) throw py::value_error(kEmptyKeyId);
  // The inner encryptor is called as a Python method, so any BaseEncryptor implementation can
  // stand in the ring.
  py::object inner = pyrt::call_method(ring_get(self, key_id), pyrt::name<"encrypt">(), plaintext);
  if (!present(inner.ptr())) {
    std::string message = kEmptyData;
    message.replace(message.find("{}"), 2, pyrt::shown(key_id));
    throw py::value_error(message);
  }
  // With identifier "k2" and inner text "abc" this is the base64 of {"key_id": "k2", "data":
  // "abc"}.
  return native::encode_json_pair("key_id", key_id, "data", inner);
}

// Unwraps the JSON, checks its shape and passes the inner text to the encryptor it names. Values
// labelled with an older key stay readable as long as that key is in the ring.
py::object decrypt(py::object self, py::object ciphertext) {
  py::object object = native::decode_json_text(ciphertext);
  // Valid JSON need not be an object: a value holding [1] fails here with "expected a JSON object,
  // got list".
  if (!PyDict_Check(object.ptr()))
    throw py::type_error(std::string("Invalid ciphertext format: expected a JSON object, got ") +
                         Py_TYPE(object.ptr())->tp_name);
  // Both lookups return borrowed references, or null when the member is absent; `object` keeps
  // them alive until the function returns.
  PyObject* key_id = PyDict_GetItemString(object.ptr(), "key_id");
  PyObject* data = PyDict_GetItemString(object.ptr(), "data");
  if (!present(key_id) || !present(data)) throw py::value_error(kFormatError);
  py::object inner = ring_get(self, key_id);
  return pyrt::call_method(inner, pyrt::name<"decrypt">(), py::handle(data));
}

}  // namespace

PYRT_MODULE("vorn_datastore.encryptor.key_rotating_encryptor",
            "An encryptor that rotates keys: values name the key of a key ring that sealed them.") {
  m.attr("BaseEncryptor") = encryptor_BaseEncryptor();
  m.attr("BaseKeyRing") = BaseKeyRing();
  pyrt::ClassBuilder cls(m, "KeyRotatingEncryptor",
                         "Encrypts with the key ring's encryptor of the active key identifier and\n"
                         "writes that identifier beside the inner ciphertext; decrypts with whichever\n"
                         "key a ciphertext names. Changing the active key affects new values only.\n\n"
                         "A ciphertext is standard base64 of the JSON text\n"
                         "``{\"key_id\": \"<identifier>\", \"data\": \"<inner ciphertext>\"}``.\n"
                         "A re-entrant lock guards the active identifier only; encryption and\n"
                         "decryption run in parallel from several threads.");
  // The lock and the stored identifier are not annotated; callers go through the active_key_id
  // property, whose getter and setter take the lock.
  cls.base(encryptor_BaseEncryptor())
      .annotate("key_ring", "BaseKeyRing")
      .method("__init__", &init_encryptor, pyrt::arg("key_ring", "BaseKeyRing"), pyrt::arg("active_key_id", "str"),
              py::doc("Keep the ring and the active identifier (the ring is not consulted: the first "
                      "``encrypt`` fails with the ring's KeyError if the identifier is not in the ring). "
                      "An empty identifier raises ValueError."), pyrt::result_type{"None"})
      .property("active_key_id", &get_active_key_id, &set_active_key_id,
                "The identifier of the key that ``encrypt`` uses. Setting it to an identifier "
                "that is not in the ring raises KeyError \"Key with ID '<value>' does not exist\", "
                "and to an empty one ValueError; either keeps the previous one.",
                pyrt::result_type{"str"});
  native::add_encrypt_decrypt(
      cls, &encrypt,
      "Encrypt with the active key.\n\nReturns:\n"
      "    base64 of {\"key_id\": <active identifier>, \"data\": <inner ciphertext>}.\n\n"
      "Raises:\n    KeyError: The active identifier is not in the ring.\n"
      "    ValueError: The active identifier, or the inner ciphertext, is empty (such a\n"
      "        value could not be decrypted).",
      &decrypt,
      "Decrypt with the key the ciphertext names.\n\nRaises:\n"
      "    ValueError: Not base64, UTF-8 or JSON (the decoder's error), or\n"
      "        \"Invalid ciphertext format: missing key_id or data\".\n"
      "    TypeError: The JSON text is not an object.\n"
      "    KeyError: The named key is not in the ring.")
      .finish();
  pyrt::set_exports(m, {"KeyRotatingEncryptor"});
}
