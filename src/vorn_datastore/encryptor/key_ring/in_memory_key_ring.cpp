// vorn_datastore.encryptor.key_ring.in_memory_key_ring: a key ring in process
// memory. The store is the caller's mapping itself (shared, not copied), so it
// stays a Python mapping; with a dict, each operation's test and action run
// without Python code between them, so concurrent calls cannot both add one
// identifier.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/encryptor/key_ring/key_ring.hpp"

namespace py = pybind11;

namespace {

// Keeps encryptors under identifiers in a Python mapping held in the `encryptors` attribute, which
// every operation fetches afresh. An exact dict takes a short path through the C dict API in get
// and remove; other mappings are asked for membership first and then acted on through their own
// methods. Absent and duplicate identifiers end in KeyErrors with the ring's own wording, while
// errors raised by the mapping itself pass through unchanged.
pyrt::Exported& BaseKeyRing = vorn::datastore::key_ring::base_key_ring_class;

// Joins the identifier and the ending: "k1" with "already exists" reads "Key with ID 'k1' already
// exists".
[[noreturn]] void key_error(py::handle key_id, const char* what) {
  const std::string message = "Key with ID '" + pyrt::shown(key_id) + "' " + what;
  PyErr_SetObject(PyExc_KeyError, py::str(message).ptr());
  throw py::error_already_set();
}

// A value encrypted under an empty identifier could never be decrypted (the
// stored form counts an empty "key_id" as missing), so no such key is taken.
constexpr const char* kEmptyKeyId =
    "Key ID must not be empty: values encrypted under an empty key ID could not be decrypted.";

// Tests truth, not length, so None and 0 are refused along with "". An error raised by the truth
// test itself is passed on.
void refuse_empty(py::handle key_id) {
  const int truth = PyObject_IsTrue(key_id.ptr());
  if (truth < 0) throw py::error_already_set();
  if (truth == 0) throw py::value_error(kEmptyKeyId);
}

py::object store_of(py::handle self) { return self.attr(pyrt::name<"encryptors">()); }

// PySequence_Contains answers 1, 0 or -1; the -1 carries a Python error, for instance for an
// unhashable identifier, and must not be read as "absent".
bool contains(py::handle store, py::handle key_id) {
  const int found = PySequence_Contains(store.ptr(), key_id.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

void init_ring(py::object self, py::object encryptors) {
  // A mapping with entries becomes the store itself; none or an empty one
  // gives the ring a new mapping of its own.
  const bool shared = !encryptors.is_none() && PyObject_Length(encryptors.ptr()) > 0;
  // PyObject_Length gives -1 on failure, which makes `shared` false just as an empty mapping does.
  // Without this check an argument that has no length would be silently replaced by a new dict.
  if (PyErr_Occurred()) throw py::error_already_set();
  if (shared)
    for (py::handle key_id : encryptors) refuse_empty(key_id);
  // Assigned last, so one empty identifier among the entries leaves the ring's attribute as it
  // was.
  self.attr("encryptors") = shared ? encryptors : py::dict();
}

py::object get(py::object self, py::object key_id) {
  py::object store = store_of(self);
  // Exact dicts only: a subclass may override lookup, so it takes the general path.
  if (PyDict_CheckExact(store.ptr())) {
    PyObject* found = PyDict_GetItemWithError(store.ptr(), key_id.ptr());
    // The dict lends this reference; borrowing adds one of our own, so the encryptor survives a
    // concurrent remove.
    if (found) return py::reinterpret_borrow<py::object>(found);
    // A null result without an error means absent; with one, the lookup itself failed.
    if (PyErr_Occurred()) throw py::error_already_set();
    key_error(key_id, "does not exist");
  }
  // Asking first keeps a defaultdict from creating an entry for an unknown identifier.
  if (!contains(store, key_id)) key_error(key_id, "does not exist");
  return store[key_id];
}

// Checks the identifier, then membership, then stores; each refusal comes before the mapping is
// changed.
void add(py::object self, py::object key_id, py::object encryptor) {
  refuse_empty(key_id);
  py::object store = store_of(self);
  if (contains(store, key_id)) key_error(key_id, "already exists");
  store[key_id] = encryptor;
}

// For a dict, the deletion doubles as the existence test, so no separate lookup is needed.
void remove_key(py::object self, py::object key_id) {
  py::object store = store_of(self);
  if (PyDict_CheckExact(store.ptr())) {
    if (PyDict_DelItem(store.ptr(), key_id.ptr()) == 0) return;
    // Only the dict's own KeyError is reworded; a TypeError for an unhashable identifier goes out
    // as it is.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    key_error(key_id, "does not exist");
  }
  if (!contains(store, key_id)) key_error(key_id, "does not exist");
  if (PyObject_DelItem(store.ptr(), key_id.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

PYRT_MODULE("vorn_datastore.encryptor.key_ring.in_memory_key_ring", "A key ring kept in process memory.") {
  m.attr("BaseKeyRing") = BaseKeyRing();
  pyrt::ClassBuilder(m, "InMemoryKeyRing",
                     "Encryptors under key identifiers, kept in process memory only.\n\n"
                     "``encryptors`` is the store: a mapping given with entries is shared with the\n"
                     "caller (changes on either side are seen by the other); none or an empty one\n"
                     "gives the ring a new mapping of its own. ``add`` never replaces an entry:\n"
                     "replacing takes ``remove`` and then ``add``.")
      .base(BaseKeyRing())
      .annotate("encryptors", "MutableMapping[str, BaseEncryptor]")
      .method("__init__", &init_ring, pyrt::arg("encryptors", "MutableMapping[str, BaseEncryptor] | None") = py::none(),
              py::doc("Build a ring on ``encryptors`` (a mapping from key identifier to encryptor), "
                      "or on a new empty mapping.\n\nRaises:\n"
                      "    ValueError: An identifier in ``encryptors`` is empty."), pyrt::result_type{"None"})
      .method("get", &get, pyrt::arg("key_id", "str"),
              py::doc("Return the encryptor registered under ``key_id`` (the object itself).\n\nRaises:\n"
                      "    KeyError: \"Key with ID '<key_id>' does not exist\"."), pyrt::result_type{"BaseEncryptor"})
      .method("add", &add, pyrt::arg("key_id", "str"), pyrt::arg("encryptor", "BaseEncryptor"),
              py::doc("Register ``encryptor`` under a new ``key_id``.\n\nRaises:\n"
                      "    ValueError: ``key_id`` is empty (nothing under it could be decrypted).\n"
                      "    KeyError: \"Key with ID '<key_id>' already exists\"; the first encryptor stays."), pyrt::result_type{"None"})
      .method("remove", &remove_key, pyrt::arg("key_id", "str"),
              py::doc("Delete the entry of ``key_id``.\n\nRaises:\n"
                      "    KeyError: \"Key with ID '<key_id>' does not exist\"."), pyrt::result_type{"None"})
      .finish();
  pyrt::set_exports(m, {"InMemoryKeyRing"});
}
