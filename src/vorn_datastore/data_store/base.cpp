// vorn_datastore.data_store.base: the base of every capability-based data
// store: the capability registry with its builders and lookups, field
// encryption handed to every searchable capability, conversion into a cache
// and the shared handling of failed size counts.
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/exceptions.hpp"
#include "vorn_datastore/data_store/base.hpp"
#include "vorn_inference/em_invoker/em_invoker.hpp"

namespace py = pybind11;

namespace {

using vorn::datastore::handles::core_LoggerManager;
pyrt::Exported& errors_NotSupported = vorn::datastore::data_store::not_supported_class;
pyrt::Exported& errors_NotRegistered = vorn::datastore::data_store::not_registered_class;
pyrt::Exported& capability_DataStoreCapability = vorn::datastore::handles::base_DataStoreCapability;
pyrt::Exported& capability_EncryptionCapability = vorn::datastore::handles::base_EncryptionCapability;
// The cache subsystem refers back to this module, so it is loaded only when
// a store is turned into a cache (on first use). It is a layer above the
// base: reached by name at run time, not through its headers.
pyrt::Lazy cache_Cache{"vorn_datastore.cache.cache", "Cache"};
pyrt::Lazy cache_MatchingStrategy{"vorn_datastore.cache.base", "MatchingStrategy"};

constexpr const char* kLoggerName = "vorn_datastore.data_store.base";

// CapabilityType members, set when the module is built.
struct Capabilities {
  py::handle fulltext, graph, hybrid, vector, file;
};
Capabilities caps;


bool contains(py::handle container, py::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object handlers_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("_capability_handlers"); }

// --- construction ------------------------------------------------------------------

void init(py::object self) {
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(kLoggerName);
  self.attr("_capability_handlers") = py::dict();
  self.attr("_encryptor") = py::none();
  self.attr("_encrypted_fields") = py::set();
  self.attr("_encryption_capability") = py::none();
}

// --- registry and lookups ----------------------------------------------------------------

py::list registered_capabilities(py::object self) { return py::list(handlers_of(self)); }

[[noreturn]] void raise_capability_error(py::handle error_class, py::handle self, py::handle capability) {
  py::object error = error_class(py::arg("capability") = capability, py::arg("class_obj") = py::type::of(self));
  PyErr_SetObject(error_class.ptr(), error.ptr());
  throw py::error_already_set();
}

py::object get_capability_handler(py::object self, py::object capability) {
  py::object handlers = handlers_of(self);
  PyObject* found = PyDict_GetItemWithError(handlers.ptr(), capability.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  if (!found || found == Py_None) raise_capability_error(errors_NotSupported(), self, capability);
  return py::reinterpret_borrow<py::object>(found);
}

py::object get_capability_property(py::object self, py::object capability) {
  if (!contains(self.attr("supported_capabilities"), capability))
    raise_capability_error(errors_NotSupported(), self, capability);
  if (!contains(self.attr("registered_capabilities"), capability))
    raise_capability_error(errors_NotRegistered(), self, capability);
  return self.attr("_get_capability_handler")(capability);
}

py::object fulltext(py::object self) { return self.attr("_get_capability_property")(caps.fulltext); }
py::object vector(py::object self) { return self.attr("_get_capability_property")(caps.vector); }
py::object graph(py::object self) { return self.attr("_get_capability_property")(caps.graph); }
py::object hybrid(py::object self) { return self.attr("_get_capability_property")(caps.hybrid); }
py::object file(py::object self) { return self.attr("_get_capability_property")(caps.file); }

// --- builders ---------------------------------------------------------------------------------

py::object register_handler(py::object self, py::handle capability, py::object handler) {
  py::object handlers = handlers_of(self);
  if (PyObject_SetItem(handlers.ptr(), capability.ptr(), handler.ptr()) < 0) throw py::error_already_set();
  return self;
}

py::object with_fulltext(py::object self, py::kwargs kwargs) {
  return register_handler(self, caps.fulltext, self.attr("_initialize_fulltext_capabilities")(**kwargs));
}
py::object with_vector(py::object self, py::object em_invoker, py::kwargs kwargs) {
  // Caught here rather than at the first write: a plain function or any other
  // object without the invoker's interface would fail only later.
  if (!em_invoker.is_none() && !pyrt::isinstance(em_invoker, vorn::inference::base_em_invoker_class()))
    throw py::type_error(std::string("Expected a BaseEMInvoker as em_invoker, got ") + Py_TYPE(em_invoker.ptr())->tp_name +
                         ".");
  return register_handler(self, caps.vector,
                          self.attr("_initialize_vector_capabilities")(py::arg("em_invoker") = em_invoker, **kwargs));
}
py::object with_graph(py::object self, py::kwargs kwargs) {
  return register_handler(self, caps.graph, self.attr("_initialize_graph_capabilities")(**kwargs));
}
py::object with_hybrid(py::object self, py::object config, py::kwargs kwargs) {
  return register_handler(self, caps.hybrid,
                          self.attr("_initialize_hybrid_capabilities")(py::arg("config") = config, **kwargs));
}
py::object with_file(py::object self, py::kwargs kwargs) {
  return register_handler(self, caps.file, self.attr("_initialize_file_capabilities")(**kwargs));
}

// Default initialisation hooks and the class-level filter translation.
py::object not_implemented_hook(py::object, py::kwargs) { pyrt::raise_not_implemented(); }
py::object not_implemented_vector_hook(py::object, py::object, py::kwargs) { pyrt::raise_not_implemented(); }
py::object not_implemented_translate(py::object, py::object, py::kwargs) { pyrt::raise_not_implemented(); }
py::object not_implemented_property(py::object) { pyrt::raise_not_implemented(); }

// --- encryption ----------------------------------------------------------------------------------

py::object build_encryption_capability(py::object self) {
  py::object encryptor = self.attr("_encryptor");
  py::object fields = self.attr("_encrypted_fields");
  if (encryptor.is_none() || fields.is_none() || !pyrt::truth(fields)) return py::none();
  return capability_EncryptionCapability()(py::arg("encryptor") = encryptor, py::arg("encrypted_fields") = fields);
}

py::object initialize_encryption_capability(py::object self, py::kwargs) {
  py::object supported = self.attr("supported_capabilities");
  if (!contains(supported, caps.fulltext) && !contains(supported, caps.vector) && !contains(supported, caps.hybrid))
    pyrt::raise_not_implemented();
  return self.attr("_build_encryption_capability")();
}

// Puts back the encryption of handlers already updated by a call that then
// failed. Errors while restoring are dropped: the caller sees the first one.
void restore_handlers(const std::vector<std::pair<py::object, py::object>>& updated) {
  for (const auto& [handler, previous] : updated) {
    try {
      if (!previous.is_none() && pyrt::isinstance(previous, capability_EncryptionCapability()))
        handler.attr("update_encryption")(previous);
      else
        handler.attr("_encryption") = previous;
    } catch (py::error_already_set&) {
    }
  }
}

// Builds the new capability and hands it to the registered handlers; only
// when every step succeeded does the store keep the new encryptor and fields,
// so a call that fails leaves the store and its handlers as they were.
// A field path names what a store can encrypt: "content", or "metadata."
// followed by a key path. Any other name would encrypt nothing, silently.
void check_encryption_field(py::handle field) {
  if (!PyUnicode_Check(field.ptr()))
    throw py::type_error(std::string("Encryption field names are str, got ") + Py_TYPE(field.ptr())->tp_name + ".");
  static constexpr Py_ssize_t prefix_length = 9;  // "metadata."
  if (pyrt::equals_ascii(field, "content")) return;
  py::str prefix("metadata.");
  const Py_ssize_t starts = PyUnicode_Tailmatch(field.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (starts < 0) throw py::error_already_set();
  if (starts == 1 && PyUnicode_GetLength(field.ptr()) > prefix_length) return;
  throw py::value_error("Invalid encryption field " + pyrt::shown_repr(field) +
                        ": a field is \"content\" or \"metadata.<path>\".");
}

py::object with_encryption(py::object self, py::object encryptor, py::object fields) {
  if (encryptor.is_none()) throw py::value_error("Encryptor cannot be None.");
  if (fields.is_none() || !pyrt::truth(fields))
    throw py::value_error("At least one field must be specified for encryption.");
  py::object field_set = py::reinterpret_steal<py::object>(PySet_New(fields.ptr()));
  if (!field_set) throw py::error_already_set();
  for (py::handle field : field_set) check_encryption_field(field);

  py::object previous_encryptor = self.attr("_encryptor");
  py::object previous_fields = self.attr("_encrypted_fields");
  const bool overwriting = !previous_encryptor.is_none() || (!previous_fields.is_none() && pyrt::truth(previous_fields));

  std::vector<std::pair<py::object, py::object>> updated;
  py::object capability;
  try {
    // The hooks read the configuration from the store.
    self.attr("_encryptor") = encryptor;
    self.attr("_encrypted_fields") = field_set;
    capability = self.attr("_initialize_encryption_capability")();
    if (capability.is_none()) throw py::type_error("Expected encryption capability after encryption is configured.");
    py::object handlers = py::list(handlers_of(self).attr("values")());
    for (py::handle h : handlers) {
      py::object handler = py::reinterpret_borrow<py::object>(h);
      if (!pyrt::isinstance(handler, capability_DataStoreCapability())) continue;
      py::object before = py::getattr(handler, "_encryption", py::none());
      handler.attr("update_encryption")(capability);
      updated.emplace_back(handler, before);
    }
  } catch (...) {
    restore_handlers(updated);
    self.attr("_encryptor") = previous_encryptor;
    self.attr("_encrypted_fields") = previous_fields;
    throw;
  }
  if (overwriting)
    self.attr("_logger").attr("warning")(
        "Overwriting existing encryption configuration. Previous encryptor and fields will be replaced.");
  self.attr("_encryption_capability") = capability;
  return self;
}

// --- cache ---------------------------------------------------------------------------------------

py::object as_cache(py::object self, py::object eviction_manager, py::object matching_strategy) {
  py::object registered = self.attr("registered_capabilities");
  if (!contains(registered, caps.fulltext)) throw py::value_error("Datastore must have fulltext capability registered");
  py::handle strategies = cache_MatchingStrategy();
  if (matching_strategy.is_none()) matching_strategy = strategies.attr("EXACT");
  const bool has_vector = contains(registered, caps.vector);
  if (matching_strategy.equal(strategies.attr("SEMANTIC")) && !has_vector)
    throw py::value_error("Semantic matching requires vector capability");
  return cache_Cache()(py::arg("data_store") = self, py::arg("eviction_manager") = eviction_manager,
                       py::arg("matching_strategy") = matching_strategy);
}

// --- size errors ---------------------------------------------------------------------------------

// Removes the user information of URLs ("scheme://user:secret@host" keeps
// "scheme://host") and the values of user and password settings of
// connection strings ("password=secret" becomes "password=***").
std::string redact_credentials(std::string text) {
  static const std::regex url_userinfo(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s'"<>]*@)");
  static const std::regex setting(R"(\b(password|passwd|pwd|user|username)(\s*=\s*)('[^']*'|"[^"]*"|[^\s;,&'"]+))",
                                  std::regex::ECMAScript | std::regex::icase);
  text = std::regex_replace(text, url_userinfo, "$1");
  return std::regex_replace(text, setting, "$1$2***");
}

[[noreturn]] void handle_get_size_error(py::object self, py::object e, py::object context) {
  std::string location;
  if (!context.is_none() && pyrt::truth(context)) location = " " + pyrt::shown(context);
  std::string source = "datastore";
  if (py::hasattr(self, "engine")) source = pyrt::shown(self.attr("engine"));
  std::string line = redact_credentials("Failed to get size from " + source + location + ": " + pyrt::shown(e));
  self.attr("_logger").attr("error")(line, py::arg("exc_info") = e);
  py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
      pyrt::concat({py::str("Failed to get size: "), pyrt::str_of(e)}));
  pyrt::raise_from(error, e);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.base",
            "The base of the capability-based data stores and the capability types they register.") {
  py::module_::import("vorn_datastore.data_store.exceptions");
  py::object capability_type = pyrt::make_str_enum(
      m, "CapabilityType",
      {{"FULLTEXT", "fulltext"}, {"GRAPH", "graph"}, {"HYBRID", "hybrid"}, {"VECTOR", "vector"}, {"FILE", "file"}},
      "Capabilities a data store can register.");
  vorn::datastore::data_store::capability_type_enum.set(capability_type);
  caps.fulltext = py::object(capability_type.attr("FULLTEXT")).release();
  caps.graph = py::object(capability_type.attr("GRAPH")).release();
  caps.hybrid = py::object(capability_type.attr("HYBRID")).release();
  caps.vector = py::object(capability_type.attr("VECTOR")).release();
  caps.file = py::object(capability_type.attr("FILE")).release();

  py::object property = py::module_::import("builtins").attr("property");
  const py::object none = py::none();
  py::object supported = pyrt::native_function("supported_capabilities", &not_implemented_property,
                                                pyrt::result_type{"list[CapabilityType]"});
  pyrt::ClassBuilder cls(m, "BaseDataStore",
                         "Base of every capability-based data store.\n\n"
                         "A back end lists the capabilities it can offer in ``supported_capabilities``,\n"
                         "builds each handler in an ``_initialize_*_capabilities`` hook and counts its\n"
                         "records in ``get_size``. The ``with_*`` builders register one handler per\n"
                         "capability type (a new one replaces the old in place) and return the store;\n"
                         "the ``fulltext``, ``vector``, ``graph``, ``hybrid`` and ``file`` properties hand\n"
                         "them out, raising NotSupportedException or NotRegisteredException.");
  cls.abc()
      .annotate("_logger", "Logger")
      .annotate("_capability_handlers", "dict[CapabilityType, Any]")
      .annotate("_encryptor", "BaseEncryptor | None")
      .annotate("_encrypted_fields", "set[str]")
      .annotate("_encryption_capability", "EncryptionCapability | None")
      .method("__init__", &init, py::doc("An empty registry and no encryption."), pyrt::result_type{"None"})
      .raw("supported_capabilities",
           property(pyrt::abstract_method(supported), none, none,
                    "The capability types this back end can offer (list of CapabilityType)."))
      .abstract_hook(vorn::datastore::hooks::store::get_size, &vorn::datastore::capabilities::not_implemented<py::object>)
      .property("registered_capabilities", &registered_capabilities,
                "A new list of the registered capability types, in registration order.", pyrt::result_type{"list[CapabilityType]"})
      .property("fulltext", &fulltext, "The registered full-text capability.", pyrt::result_type{"BaseFulltextCapability"})
      .property("vector", &vector, "The registered vector capability.", pyrt::result_type{"BaseVectorCapability"})
      .property("graph", &graph, "The registered graph capability.", pyrt::result_type{"BaseGraphCapability"})
      .property("hybrid", &hybrid, "The registered hybrid capability.", pyrt::result_type{"BaseHybridCapability"})
      .property("file", &file, "The registered file capability.", pyrt::result_type{"BaseFileCapability"})
      .method("with_fulltext", &with_fulltext,
              "Register the full-text capability built by ``_initialize_fulltext_capabilities``\n"
              "with the options given; returns the store.", pyrt::result_type{"BaseDataStore"})
      .method("with_vector", &with_vector, pyrt::arg("em_invoker", "BaseEMInvoker"),
              "Register the vector capability built by ``_initialize_vector_capabilities`` with\n"
              "the invoker and options given; returns the store.", pyrt::result_type{"BaseDataStore"})
      .method("with_graph", &with_graph,
              "Register the graph capability built by ``_initialize_graph_capabilities``; returns the store.", pyrt::result_type{"BaseDataStore"})
      .method("with_encryption", &with_encryption, pyrt::arg("encryptor", "BaseEncryptor"), pyrt::arg("fields", "set[str] | list[str]"),
              "Encrypt ``fields`` (\"content\", \"metadata.<path>\") with ``encryptor`` in every\n"
              "full-text, vector and hybrid capability, those registered now and later; returns\n"
              "the store. A call that fails leaves the store as it was.", pyrt::result_type{"BaseDataStore"})
      .method("with_hybrid", &with_hybrid, pyrt::arg("config", "list[SearchConfig]"),
              "Register the hybrid capability built by ``_initialize_hybrid_capabilities`` with\n"
              "the search configuration and options given; returns the store.", pyrt::result_type{"BaseDataStore"})
      .method("with_file", &with_file,
              "Register the file capability built by ``_initialize_file_capabilities``; returns the store.", pyrt::result_type{"BaseDataStore"})
      .method("as_cache", &as_cache, pyrt::arg("eviction_manager", "Any") = none, pyrt::arg("matching_strategy", "MatchingStrategy | None") = none,
              "A new Cache over this store (exact matching by default); needs the full-text\n"
              "capability registered, and the vector capability for semantic matching.", pyrt::result_type{"Cache"})
      .classmethod("translate_query_filter", &not_implemented_translate, pyrt::arg("query_filter", "FilterClause | QueryFilter"),
                   py::doc("The back end's native form of a FilterClause or QueryFilter."), pyrt::result_type{"Any"})
      .method("_initialize_fulltext_capabilities", &not_implemented_hook,
              py::doc("Build the back end's full-text capability."), pyrt::result_type{"BaseFulltextCapability"})
      .method("_initialize_vector_capabilities", &not_implemented_vector_hook, pyrt::arg("em_invoker", "BaseEMInvoker"),
              py::doc("Build the back end's vector capability."), pyrt::result_type{"BaseVectorCapability"})
      .method("_initialize_graph_capabilities", &not_implemented_hook, py::doc("Build the back end's graph capability."), pyrt::result_type{"BaseGraphCapability"})
      .method("_build_encryption_capability", &build_encryption_capability,
              "A new EncryptionCapability from the configured encryptor and fields, or None when\n"
              "encryption is not configured.", pyrt::result_type{"EncryptionCapability | None"})
      .method("_initialize_encryption_capability", &initialize_encryption_capability,
              "The encryption for a capability being built (None when not configured);\n"
              "NotImplementedError for a store without full-text, vector or hybrid support.", pyrt::result_type{"EncryptionCapability | None"})
      .method("_initialize_hybrid_capabilities", &not_implemented_vector_hook, pyrt::arg("config", "list[SearchConfig]"),
              py::doc("Build the back end's hybrid capability."), pyrt::result_type{"BaseHybridCapability"})
      .method("_initialize_file_capabilities", &not_implemented_hook, py::doc("Build the back end's file capability."), pyrt::result_type{"BaseFileCapability"})
      .method("_get_capability_property", &get_capability_property, pyrt::arg("capability", "CapabilityType"),
              "The registered handler; NotSupportedException when the back end does not offer the\n"
              "capability, NotRegisteredException when it is not registered.", pyrt::result_type{"Any"})
      .method("_get_capability_handler", &get_capability_handler, pyrt::arg("capability", "CapabilityType"),
              "The registered handler; NotSupportedException when there is none.", pyrt::result_type{"Any"})
      .method("_handle_get_size_error", &handle_get_size_error, pyrt::arg("e", "Exception"), pyrt::arg("context", "str") = py::str(""),
              "Log a failed size count (credentials in URLs and connection strings removed) and\n"
              "raise RuntimeError(\"Failed to get size: ...\") from it.", pyrt::result_type{"None"});
  cls.finish(vorn::datastore::data_store::base_data_store_class);
}
