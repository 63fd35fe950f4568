// vorn_datastore.encryptor.key_ring.key_ring: the key-ring contract.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/encryptor/key_ring/key_ring.hpp"

namespace py = pybind11;

// Defines the abstract base class of key rings, with get, add and remove as abstract methods. Each
// body only raises the not-implemented error, so storage and the checks for absent or duplicate
// identifiers are the work of subclasses such as InMemoryKeyRing. The class is published through
// base_key_ring_class, from which other C++ modules take it as a base or re-export it.
PYRT_MODULE("vorn_datastore.encryptor.key_ring.key_ring", "The key-ring contract: encryptors under key identifiers.") {
  // `set` receives the result of finish, so the handle is filled only once the class is complete.
  // Of the three methods, KeyRotatingEncryptor calls only get.
  vorn::datastore::key_ring::base_key_ring_class.set(pyrt::ClassBuilder(m, "BaseKeyRing",
                     "Holds encryptors side by side, each under a key identifier (a text matched\n"
                     "exactly), so that one component can encrypt with one key and still decrypt\n"
                     "values written under others.")
      .abc()
      .abstract_method_body(
          "get", [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("key_id", "str"),
          py::doc("Return the encryptor registered under ``key_id``.\n\nRaises:\n"
                  "    KeyError: No encryptor stands under ``key_id``."), pyrt::result_type{"BaseEncryptor"})
      .abstract_method_body(
          "add", [](py::object, py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("key_id", "str"),
          pyrt::arg("encryptor", "BaseEncryptor"),
          py::doc("Register ``encryptor`` under a new ``key_id``.\n\nRaises:\n"
                  "    KeyError: ``key_id`` is already in the ring."), pyrt::result_type{"None"})
      .abstract_method_body(
          "remove", [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("key_id", "str"),
          py::doc("Delete the entry of ``key_id``.\n\nRaises:\n    KeyError: ``key_id`` is not in the ring."), pyrt::result_type{"None"})
      .finish());
  pyrt::set_exports(m, {"BaseKeyRing"});
}
