// vorn_datastore.data_store.config: the declarative configuration records
// that the data-store factory validates before it builds a store.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "pyrt/records.hpp"
#include "pyrt/text.hpp"

namespace py = pybind11;

namespace {

// Builds the pydantic records when the module is loaded and supplies the native code that runs
// each time one is made. The inner records come first, because DataStoreConfig names their classes
// as field types. Once a record's fields are validated, an after-validator looks at the record as
// a whole: one refuses two invoker sources, the other refuses credential-like connection keys.
// Both validators and the native FulltextConfig factory find their classes and key set through the
// handles declared here, so the module body must fill a handle before the code that reads it runs.
py::handle credential_keys;  // CREDENTIAL_CONNECTION_KEYS, set when the module is built
// Plain handles do not count references, so each must be given one reference that is not dropped
// again. fulltext_type is read while the module is still being built, the other two when a record
// is validated.
py::handle vector_type, store_config_type, fulltext_type;  // VectorConfig, DataStoreConfig, FulltextConfig

// self.<name> of a validated record of exactly the class `own` of this module
// or of a subclass (see pyrt::record_attr).
py::object read(py::handle self, py::handle own, py::handle name) {
  // The types are compared by identity, so an instance of a subclass gives false here although
  // isinstance would accept it.
  return pyrt::record_attr(self, name, Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(own.ptr()));
}

// Both attributes must be set for the error. A record with em_invoker alone, with
// em_invoker_config alone or with neither passes.
py::object validate_em_invoker_source(py::object self) {
  if (!read(self, vector_type, pyrt::name<"em_invoker">()).is_none() &&
      !read(self, vector_type, pyrt::name<"em_invoker_config">()).is_none())
    throw py::value_error(
        "Provide either config['vector']['em_invoker'] or config['vector']['em_invoker_config'], not both.");
  // pydantic takes the return value of an after-validator as the result, so the record itself must
  // be handed back.
  return self;
}

// Collects the refused names before raising, so one error lists them together. A connection of
// {"API_Key": 1, "Token": 2, "host": 3} gives the names "api_key, token" and lets "host" pass.
py::object reject_credentials_in_connection(py::object self) {
  py::object connection = read(self, store_config_type, pyrt::name<"connection">());
  // An omitted connection arrives as the empty dict of the field's factory and needs no scan.
  if (PyDict_CheckExact(connection.ptr()) && PyDict_GET_SIZE(connection.ptr()) == 0) return self;
  py::set found;
  // Iterating the mapping gives its keys. The values are not read, so no secret gets into the
  // message, and a mapping nested inside a value is not searched.
  for (py::handle key : connection) {
    py::object lowered = key.attr(pyrt::name<"lower">())();
    // The C call answers 1, 0 or -1, and -1 means a Python error is pending. It has to be told
    // apart before the answer is used as a truth value.
    const int member = PySet_Contains(credential_keys.ptr(), lowered.ptr());
    if (member < 0) throw py::error_already_set();
    // The lower-case form is stored, so "Token" and "TOKEN" are reported once.
    if (member) found.add(lowered);
  }
  if (py::len(found) == 0) return self;
  // A set has no fixed order; sorting keeps the message the same from run to run.
  py::list names = py::module_::import("builtins").attr("sorted")(found);
  py::object joined = py::str(", ").attr("join")(names);
  py::str message = pyrt::concat({py::str("Credential-like keys are not allowed in config['connection']; use the "
                                          "top-level credentials parameter instead: "),
                                  joined, py::str(".")});
  // The Python error must be set before the throw, because error_already_set takes over whatever
  // error is pending.
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

// FulltextConfig(), the default of DataStoreConfig.fulltext, made as the
// model's validator makes a record of a model without fields from an empty
// mapping (a new instance, then its instance dictionary, extra keys, private
// attributes and set fields assigned), without the model's Python __init__
// and validator call.
py::object new_fulltext_config() {
  auto* type = reinterpret_cast<PyTypeObject*>(fulltext_type.ptr());
  // tp_new needs a real tuple of arguments even when there are none, while the keywords may be
  // null.
  py::tuple no_args;
  PyObject* made = type->tp_new(type, no_args.ptr(), nullptr);
  // A null result means the Python error is already set. Otherwise the result is a new reference,
  // which the next line takes over without adding one.
  if (!made) throw py::error_already_set();
  py::object record = py::reinterpret_steal<py::object>(made);
  // The generic setter goes past the __setattr__ of the model class, which would apply the model's
  // own assignment rules to these internal attributes.
  auto set = [&](py::handle name, py::object value) {
    if (PyObject_GenericSetAttr(record.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
  };
  set(pyrt::name<"__dict__">(), py::dict());
  set(pyrt::name<"__pydantic_extra__">(), py::dict());
  set(pyrt::name<"__pydantic_private__">(), py::none());
  set(pyrt::name<"__pydantic_fields_set__">(), py::set());
  return record;
}

// Whether new_fulltext_config() makes what FulltextConfig() makes with the
// pydantic at hand: the model base keeps exactly these four attributes, the
// record has no fields, no own __init__ and no post-init hook, and both
// records hold the same values.
bool native_fulltext_default(py::handle base_model) {
  // The slots tell which attributes the model base stores. With one more or one fewer than the
  // four expected here, the native record would be incomplete, so the answer is then false.
  py::object slots = base_model.attr("__slots__");
  py::set expected;
  for (const char* name : {"__dict__", "__pydantic_extra__", "__pydantic_private__", "__pydantic_fields_set__"})
    expected.add(py::str(name));
  // Both sides are sets, so the order in which pydantic lists its slots does not matter.
  if (!py::set(slots).equal(expected)) return false;
  py::object model = py::reinterpret_borrow<py::object>(fulltext_type);
  // Declared fields would need defaults, and a custom __init__ or a post-init hook would have to
  // run. The native factory does none of this, so any of the three rules it out.
  if (py::len(model.attr("__pydantic_fields__")) != 0 || pyrt::truth(model.attr("__pydantic_custom_init__")) ||
      !model.attr("__pydantic_post_init__").is_none())
    return false;
  // One record is made each way and compared, which tests the factory against the installed
  // pydantic instead of relying on the structure checks alone.
  py::object made = new_fulltext_config(), validated = model();
  for (const char* name : {"__dict__", "__pydantic_extra__", "__pydantic_private__", "__pydantic_fields_set__"})
    if (!made.attr(name).equal(validated.attr(name))) return false;
  // The model's own equality has the last word, after the four attributes have matched one by one.
  return made.equal(validated);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.config", "Configuration records of declarative data-store construction.") {
  namespace t = pyrt::t;
  const py::object none = py::none();
  // A field given this marker must be supplied; a field given none may be left out and then reads
  // None.
  const py::object required = pyrt::RecordBuilder::required();
  py::object text = t::builtin("str");
  py::object any = t::typing("Any");
  py::object mapping = t::dict_of(text, any);
  py::object allow = py::str("allow");
  py::object yes = py::bool_(true);

  // The entries must be lower case: the validator lowers a key before looking it up, so an entry
  // with a capital letter would match nothing.
  py::set keys;
  for (const char* key : {"access_key", "api_key", "authorization", "cloud_id", "headers", "password", "secret",
                          "secret_key", "token", "username"})
    keys.add(py::str(key));
  pyrt::module_attr(m, "CREDENTIAL_CONNECTION_KEYS", keys, "Final[set[str]]",
                    "Lower-case key names refused in ``DataStoreConfig.connection`` (credentials travel apart).");
  // release() gives the local's reference to the handle without dropping it, which keeps the set
  // alive after this function returns.
  credential_keys = keys.release();

  // These classes become field annotations, so their modules are imported before the first record
  // that names them is built.
  py::object model_id = py::module_::import("vorn_inference.schema.model_id").attr("ModelId");
  py::object invoker = py::module_::import("vorn_inference.em_invoker.em_invoker").attr("BaseEMInvoker");
  py::object encryptor = py::module_::import("vorn_datastore.encryptor.encryptor").attr("BaseEncryptor");
  py::object search_config = py::module_::import("vorn_datastore.core.capabilities.hybrid_capability").attr("SearchConfig");
  py::object capability_type = py::module_::import("vorn_datastore.data_store.base").attr("CapabilityType");

  // With "extra" set to allow, unknown keys stay on the record. hide_input_in_errors leaves the
  // rejected values out of the validation error's text, which matters where a mapping may hold
  // secrets.
  py::object fulltext = pyrt::RecordBuilder(m, "FulltextConfig",
                                            "Options of the full-text capability: every key is kept and handed to the\n"
                                            "back end when the capability is registered.")
                            .config("extra", allow)
                            .config("arbitrary_types_allowed", yes)
                            .config("hide_input_in_errors", yes)
                            .finish();
  // The handle needs a reference of its own, since the local drops its one at the end. It must be
  // set before the check below, which makes a record through it.
  fulltext_type = fulltext.inc_ref();
  // The class itself works as a default factory, because calling it without arguments gives a new
  // record. It stays in use when the check below fails.
  py::object fulltext_default = fulltext;
  if (native_fulltext_default(py::module_::import("pydantic").attr("BaseModel")))
    fulltext_default = pyrt::native_function("FulltextConfig", &new_fulltext_config, pyrt::result_type{"FulltextConfig"});

  // Only model_id must be given. Unknown keys are refused, so a misspelt "credentials" raises an
  // error and is not silently lost.
  py::object em_config =
      pyrt::RecordBuilder(m, "EMInvokerConfig",
                          "Serialisable reference to an embedding invoker: what is needed to build one later.")
          .field("model_id", t::union_of({text, model_id}), required, "Identifier of the embedding model.")
          .field("credentials", t::optional(t::union_of({text, mapping})), none,
                 "Credentials of the embedding provider.")
          .field("config", t::optional(mapping), none, "Settings of the embedding invoker.")
          .config("extra", py::str("forbid"))
          .config("arbitrary_types_allowed", yes)
          .config("hide_input_in_errors", yes)
          .finish();

  // em_invoker_config has the record built above as its type, so a mapping given there is
  // validated by that record's rules.
  py::object vector =
      pyrt::RecordBuilder(m, "VectorConfig",
                          "Options of the vector capability: one invoker source (a live invoker or its\n"
                          "serialisable config); further keys are kept and handed to the back end.")
          .field("em_invoker", t::optional(invoker), none,
                 "Embedding model invoker used by vector capability for Python-first callers.")
          .field("em_invoker_config", t::optional(em_config), none,
                 "Serializable embedding invoker config used when no Python invoker instance is supplied.")
          .model_validator_after("validate_em_invoker_source", &validate_em_invoker_source,
                                 "The record unchanged; ValueError when both invoker sources are given.")
          .config("extra", allow)
          .config("arbitrary_types_allowed", yes)
          .config("hide_input_in_errors", yes)
          .finish();
  // The validator reads this handle when a record is validated, and no VectorConfig is made before
  // this line, so setting it after finish() is early enough.
  vector_type = vector.inc_ref();

  // The list must be present, but no minimum length is declared for it here.
  py::object hybrid = pyrt::RecordBuilder(m, "HybridConfig",
                                          "Options of the hybrid capability: its search components, each a\n"
                                          "SearchConfig or a mapping; further keys are kept.")
                          .field("config", t::list_of(t::union_of({search_config, mapping})), required,
                                 "Hybrid search configuration entries.")
                          .config("extra", allow)
                          .config("arbitrary_types_allowed", yes)
                          .config("hide_input_in_errors", yes)
                          .finish();

  py::object fields_type = t::union_of({py::module_::import("builtins").attr("set")[text], t::list_of(text)});
  // No "extra" setting is given, so pydantic's default of ignoring unknown keys applies, where the
  // other records state allow or forbid.
  py::object encryption = pyrt::RecordBuilder(m, "EncryptionConfig",
                                              "The encryptor and the field paths (\"content\", \"metadata.<path>\")\n"
                                              "a store encrypts; undeclared keys are dropped.")
                              .field("encryptor", encryptor, required, "Encryptor registered on the store.")
                              .field("fields", fields_type, required, "Field paths the store encrypts.")
                              .config("arbitrary_types_allowed", yes)
                              .config("hide_input_in_errors", yes)
                              .finish();

  // Has no fields, like FulltextConfig, but DataStoreConfig.file defaults to None, so a missing
  // file section can be told from an empty one.
  py::object file = pyrt::RecordBuilder(m, "FileConfig",
                                        "Options of the file capability: every key is kept and handed to the\n"
                                        "back end when the capability is registered.")
                        .config("extra", allow)
                        .config("arbitrary_types_allowed", yes)
                        .config("hide_input_in_errors", yes)
                        .finish();

  // The two factories run per record, so no two configurations share a connection dict or a
  // full-text record. An omitted fulltext gives an empty record, while vector, hybrid, encryption
  // and file stay None when omitted.
  pyrt::RecordBuilder(m, "DataStoreConfig",
                      "Configuration of one data store: non-secret connection settings, the capabilities\n"
                      "to register and their options. Credentials travel apart, never in ``connection``;\n"
                      "undeclared keys are refused.")
      .field_factory("connection", mapping, py::module_::import("builtins").attr("dict"),
                     "Non-secret constructor settings of the back end.")
      .field("capabilities", t::optional(t::list_of(t::union_of({text, capability_type}))), none,
             "Capabilities to register; None names none.")
      .field_factory("fulltext", fulltext, fulltext_default, "Full-text registration settings.")
      .field("vector", t::optional(vector), none, "Vector registration settings.")
      .field("hybrid", t::optional(hybrid), none, "Hybrid registration settings.")
      .field("encryption", t::optional(encryption), none, "Encryption registration settings.")
      .field("file", t::optional(file), none, "File registration settings.")
      .model_validator_after("reject_credentials_in_connection", &reject_credentials_in_connection,
                             "The record unchanged; ValueError when ``connection`` names a credential key.")
      .config("extra", py::str("forbid"))
      .config("arbitrary_types_allowed", yes)
      .config("hide_input_in_errors", yes)
      .finish();
  // The class is read back from the module, and release() leaves that new reference with the
  // handle for reject_credentials_in_connection.
  store_config_type = py::object(m.attr("DataStoreConfig")).release();
}
