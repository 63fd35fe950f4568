// vorn_datastore.key_value_store.key_value_store: the versioned secret-store
// contract, its records, and the generic check-and-set patch.
#include <initializer_list>
#include <utility>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_datastore/_support/openbao/session.hpp"
#include "vorn_datastore/key_value_store/key_value_store.hpp"

namespace py = pybind11;
namespace openbao = vorn::datastore::openbao;

namespace {

// Attempts of the generic patch; only write refusals with these statuses are retried.
constexpr int kPatchAttempts = 3;
// Compared with the status of the response attached to a failed write. A failure with another
// status, or with no response at all, ends the patch at once.
constexpr long kRetriedStatuses[] = {400, 409};


// Sets an attribute through the generic object machinery, bypassing the class's own `__setattr__`.
// The records are frozen pydantic models, whose `__setattr__` refuses assignment, so an ordinary
// attribute write would fail even during construction.
void set_raw(py::handle self, const char* name, py::handle value) {
  if (PyObject_GenericSetAttr(self.ptr(), py::str(name).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The records are immutable values whose field types are declared, not
// enforced: a record holds what it is given (a secret's values as the server
// stored them), as pydantic's model_construct would build it.
void construct(py::handle self, std::initializer_list<std::pair<const char*, py::handle>> fields) {
  // Two views of the same fields: the values that become the instance dictionary, and the names
  // that pydantic treats as explicitly given. Each constructor passes all its fields, so a
  // defaulted one also counts as given; `ReadOption()` has `version` in its set.
  py::dict values;
  py::set given;
  for (const auto& [name, value] : fields) {
    values[name] = value;
    given.add(py::str(name));
  }
  // These four attributes make up the state of a pydantic model instance. Pydantic's `__init__`
  // does not run for these records, so all four have to be filled here; its comparison, copying
  // and dumping rely on them.
  set_raw(self, "__dict__", values);
  set_raw(self, "__pydantic_fields_set__", given);
  set_raw(self, "__pydantic_extra__", py::none());
  set_raw(self, "__pydantic_private__", py::none());
}

// Decides whether a failed write is worth another attempt: only a `requests` exception that
// carries a response with a listed status is. The availability test comes first, so the exception
// class is not asked for when `requests` is absent.
bool retried(const py::error_already_set& error) {
  if (!openbao::requests_available() || !error.matches(openbao::request_exception())) return false;
  // A connection failure or timeout typically has `response` set to None. None has no
  // `status_code`, so such an error falls out at the next test and is not retried.
  py::object response = py::getattr(error.value(), "response", py::none());
  if (!py::hasattr(response, "status_code")) return false;
  py::object status = response.attr("status_code");
  for (long code : kRetriedStatuses) {
    // The comparison can itself raise in Python, which is reported as -1 and must not be read as a
    // match.
    const int same = PyObject_RichCompareBool(status.ptr(), py::int_(code).ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 1) return true;
  }
  return false;
}

// Changes some keys of a secret and keeps the others, using only the store's own `read` and
// `write`. Check-and-set guards the gap between the two: a write based on a version that has since
// been replaced is meant to be refused, not to overwrite the newer one.
void patch(py::object self, py::object path, py::object data, py::object cas) {
  const int cas_given = PyObject_IsTrue(cas.ptr());  // none and 0 count as not given
  if (cas_given < 0) throw py::error_already_set();
  // The loop has no end condition because each pass returns, continues or throws. `attempt` takes
  // the values 0, 1 and 2 at most.
  for (int attempt = 0;; ++attempt) {
    // Read afresh in each attempt, so a retry merges over what another writer stored in the
    // meantime. It stands outside the `try`, which is why a failing read goes straight to the
    // caller.
    py::object current = self.attr("read")(path);
    // A new mapping: the read version's own (which a store may share with
    // what it keeps) stays as it was, whatever the write does.
    py::dict merged;
    if (PyDict_Merge(merged.ptr(), current.attr("data").ptr(), 1) != 0) throw py::error_already_set();
    // The last argument, 1, lets later values win. Stored {"a": "1", "b": "2"} patched with {"b":
    // "3"} gives {"a": "1", "b": "3"}. Keys can be added or replaced this way, but not removed.
    if (PyDict_Merge(merged.ptr(), data.ptr(), 1) != 0) throw py::error_already_set();
    // With no `cas` given and version 4 just read, the write asks for 4; if a retry then reads
    // version 5, it asks for 5. A given `cas` is used unchanged in each attempt, whatever version
    // was read.
    py::object version = cas_given ? cas : current.attr("metadata").attr("version");
    py::object options = vorn::datastore::key_value_store::write_option_record()(py::arg("cas") = version);
    try {
      // `options` is keyword-only in the contract, so it has to be passed by name.
      self.attr("write")(path, merged, py::arg("options") = options);
      return;
    } catch (py::error_already_set& error) {
      // Attempts 0 and 1 may be followed by another; at attempt 2 the first test fails and the
      // error is rethrown without looking at its status. The bare `throw` passes on the same
      // exception object.
      if (attempt < kPatchAttempts - 1 && retried(error)) continue;
      throw;
    }
  }
}

}  // namespace

PYRT_MODULE("vorn_datastore.key_value_store.key_value_store",
            "The versioned key-value secret-store contract and the records that cross it.") {
  // Built before `Secret`, which uses the finished class as the type of its `metadata` field.
  py::object Metadata =
      pyrt::RecordBuilder(m, "Metadata", "The state of one version of a secret.")
          .field("version", pyrt::t::builtin("int"), pyrt::RecordBuilder::required(), "The version number.")
          .field("created_time", pyrt::t::optional(pyrt::t::builtin("str")), py::none(),
                 "When the version was created, as text.")
          .field("deletion_time", pyrt::t::optional(pyrt::t::builtin("str")), py::none(),
                 "When the version was soft-deleted, as text.")
          .field("destroyed", pyrt::t::builtin("bool"), py::bool_(false), "Whether the version has been destroyed.")
          .field("custom_metadata",
                 pyrt::t::optional(pyrt::t::dict_of(pyrt::t::builtin("str"), pyrt::t::builtin("str"))), py::none(),
                 "Free metadata attached to the secret.")
          .config("frozen", py::bool_(true))
          .method(
              "__init__",
              [](py::object self, py::object version, py::object created_time, py::object deletion_time,
                 py::object destroyed, py::object custom_metadata) {
                // This constructor takes the place of pydantic's validating one, so the declared
                // types are not checked: `Metadata(version="7")` keeps the string "7".
                construct(self, {{"version", version},
                                 {"created_time", created_time},
                                 {"deletion_time", deletion_time},
                                 {"destroyed", destroyed},
                                 {"custom_metadata", custom_metadata}});
              },
              pyrt::arg("version", "int"), pyrt::arg("created_time", "str | None") = py::none(), pyrt::arg("deletion_time", "str | None") = py::none(),
              pyrt::arg("destroyed", "bool") = false, pyrt::arg("custom_metadata", "dict[str, str] | None") = py::none(), pyrt::result_type{"None"})
          .finish();
  vorn::datastore::key_value_store::secret_record.set(pyrt::RecordBuilder(m, "Secret", "One version of a secret as read.")
      .field("data", pyrt::t::dict_of(pyrt::t::builtin("str"), pyrt::t::builtin("str")),
             pyrt::RecordBuilder::required(), "The secret's keys and values.")
      .field("metadata", Metadata, pyrt::RecordBuilder::required(), "The state of the version that was read.")
      .config("frozen", py::bool_(true))
      .method(
          "__init__",
          [](py::object self, py::object data, py::object metadata) {
            // The mapping is stored as the very object passed in, not a copy. Freezing the record
            // blocks assigning a new `data`, but not changing the mapping's content, so `patch`
            // merges into a dictionary of its own.
            construct(self, {{"data", data}, {"metadata", metadata}});
          },
          pyrt::arg("data", "dict[str, str]"), pyrt::arg("metadata", "Metadata"), pyrt::result_type{"None"})
      .finish());
  // Published so that other C++ code can build this record without importing it by name.
  vorn::datastore::key_value_store::metadata_record.set(Metadata);
  pyrt::RecordBuilder(m, "ReadOption", "Options of a read.")
      .field("version", pyrt::t::optional(pyrt::t::builtin("int")), py::none(),
             "The version to read; None reads the current version.")
      .config("frozen", py::bool_(true))
      .method(
          "__init__", [](py::object self, py::object version) { construct(self, {{"version", version}}); },
          pyrt::arg("version", "int | None") = py::none(), pyrt::result_type{"None"})
      .finish();
  // `patch` creates its options through this handle, so it has to be set before a patch runs.
  vorn::datastore::key_value_store::write_option_record.set(pyrt::RecordBuilder(m, "WriteOption", "Options of a write.")
      .field("cas", pyrt::t::optional(pyrt::t::builtin("int")), py::none(),
             "The check-and-set version: the write succeeds only if the store holds this version; None: no test.")
      .config("frozen", py::bool_(true))
      .method(
          "__init__", [](py::object self, py::object cas) { construct(self, {{"cas", cas}}); },
          pyrt::arg("cas", "int | None") = py::none(), pyrt::result_type{"None"})
      .finish());

  // The six abstract operations must be supplied by a concrete store; their bodies here raise a
  // not-implemented error if reached, for instance through `super()`. `patch` is concrete and
  // calls `read` and `write` by name, so a store that implements those two correctly gets it for
  // free, and one with a native patch can override it.
  vorn::datastore::key_value_store::base_key_value_store_class.set(pyrt::ClassBuilder(m, "BaseKeyValueStore",
                     "A versioned key-value secret store.\n\n"
                     "A secret is a mapping of string keys to string values kept under a path.\n"
                     "Every write makes a new numbered version; older versions stay readable\n"
                     "until soft-deleted (restorable) or destroyed (for good). Operations are\n"
                     "synchronous; the interface keeps no state.")
      .abc()
      .abstract_method_body(
          "read", [](py::object, py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("path", "str"),
          py::kw_only(), pyrt::arg("options", "ReadOption | None") = py::none(),
          py::doc("Read a version of the secret at ``path`` (the current one unless\n"
                  "``options.version`` names another).\n\n"
                  "Raises:\n    requests.RequestException: The secret cannot be read."), pyrt::result_type{"Secret"})
      .abstract_method_body(
          "write", [](py::object, py::object, py::object, py::object) -> py::object { pyrt::raise_not_implemented(); },
          pyrt::arg("path", "str"), pyrt::arg("data", "Mapping[str, str]"), py::kw_only(), pyrt::arg("options", "WriteOption | None") = py::none(),
          py::doc("Store ``data`` as the whole content of a new version (check-and-set with\n"
                  "``options.cas``).\n\n"
                  "Raises:\n    requests.RequestException: The secret cannot be written."), pyrt::result_type{"None"})
      .abstract_method_body(
          "delete", [](py::object, py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("path", "str"),
          py::kw_only(), pyrt::arg("versions", "Iterable[int]"), py::doc("Soft-delete the listed versions (restorable by ``undelete``)."), pyrt::result_type{"None"})
      .abstract_method_body(
          "undelete", [](py::object, py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("path", "str"),
          py::kw_only(), pyrt::arg("versions", "Iterable[int]"), py::doc("Restore the listed soft-deleted versions."), pyrt::result_type{"None"})
      .abstract_method_body(
          "destroy", [](py::object, py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("path", "str"),
          py::kw_only(), pyrt::arg("versions", "Iterable[int]"), py::doc("Destroy the listed versions for good."), pyrt::result_type{"None"})
      .abstract_method_body(
          "list", [](py::object, py::object) -> py::object { pyrt::raise_not_implemented(); }, pyrt::arg("path", "str"),
          py::doc("The names of the child keys at ``path``."), pyrt::result_type{"list[str]"})
      .method("patch", &patch, pyrt::arg("path", "str"), pyrt::arg("data", "Mapping[str, str]"), py::kw_only(), pyrt::arg("cas", "int | None") = py::none(),
              py::doc("Merge ``data`` into the current version and write it as a new version.\n\n"
                      "Each of up to three attempts reads the current version, merges the given\n"
                      "keys over it and writes with check-and-set: ``cas`` when it is a non-zero\n"
                      "number, else the version just read. A write refused with status 400 or\n"
                      "409 starts the next attempt; any other failure, or the refusal of the\n"
                      "last attempt, reaches the caller unchanged. Reads are never retried."), pyrt::result_type{"None"})
      .finish());
  pyrt::set_exports(m, {"Metadata", "Secret", "ReadOption", "WriteOption", "BaseKeyValueStore"});
}
