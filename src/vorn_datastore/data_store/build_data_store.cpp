// vorn_datastore.data_store.build_data_store: the declarative factory. A store
// id "<data_store_type>/<name>", credentials kept apart and a configuration
// (plain data) become a ready store with encryption and its capabilities
// registered.
//
// Every check on the caller's input runs before the store class is called:
// the id, the configuration, the reserved and credential keys, the capability
// list (support, invoker, vector and hybrid settings), encryption on a store
// that cannot encrypt, and the extra keys of each capability section against
// the parameters of the builder that receives them. A configuration error
// therefore never leaves a constructed store (and the client it made) behind.
// The store's supported capabilities are read from a bare instance of its
// class (made by __new__, no constructor run): every store lists them as a
// fixed list. A class whose list comes from a native getter (every built-in
// store's) is read once per class version and the list kept (see
// `probe_of_class`).
//
// Each type's store class is found by import path when this module loads; a
// type whose store module is not part of this build has no provider row and
// is refused when named.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/closure.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/build_data_store.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kDefaultInMemoryName = "default";

// Objects of other modules, set when this module is built (they live as long
// as the interpreter's modules do).
struct Objects {
  py::handle globals;  // this module's namespace: the tables are read from it on each call
  py::handle store_type, capability_type, hybrid_search_type, search_config, data_store_config, base_store;
  py::handle default_capabilities, reserved_keys, elastic_keys;
  py::handle fulltext, vector, hybrid, file;  // CapabilityType members
  py::handle search_vector;                   // HybridSearchType.VECTOR
  py::handle in_memory;                       // DataStoreType.IN_MEMORY
  py::handle in_memory_value;                 // its value, "in-memory"
  py::handle default_name;                    // "default", the name of an in-memory id without one
  py::handle em_invoker_keyword;              // ("em_invoker",), the vector builder's keyword
  // DataStoreConfig.model_validate as the model base defines it: while the
  // record's class still has it, a mapping goes straight to the class's
  // validator (what that method does), without the Python frame.
  py::handle base_model_validate;
  // Value -> member maps of the two enumerations (`_value2member_map_`): a
  // text is looked up there before the enumeration is called, which costs
  // far more and is only needed for its error.
  py::handle store_type_by_value, capability_by_value;
  // This module's own registrars and one-argument credential normalisers, as
  // the tables hold them: an entry still equal to one of them is called
  // directly, without a Python call.
  struct Native {
    py::handle function;
    void (*registrar)(py::object, py::object, py::object) = nullptr;
    py::object (*normalizer)(py::object) = nullptr;
  };
  std::vector<Native> native;
  // The configuration records (DataStoreConfig and its sections) and the
  // provider record, read field by field.
  std::vector<py::handle> records;
};
Objects o;

const Objects::Native* native_of(py::handle function) {
  for (const Objects::Native& entry : o.native)
    if (entry.function.is(function)) return &entry;
  return nullptr;
}

pyrt::Lazy inspect_signature{"inspect", "signature"};
pyrt::Lazy inspect_Parameter{"inspect", "Parameter"};

// --- small helpers -----------------------------------------------------------------

py::list list_of(std::initializer_list<py::object> items) {
  py::list out;
  for (const py::object& item : items) out.append(item);
  return out;
}

// A module-level object kept for the interpreter's life (a strong reference).
py::handle keep(py::object value) { return value.release(); }

[[noreturn]] void raise_text(PyObject* type, py::handle message) {
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

// A name of this module's namespace, read on each call as a Python module's globals are.
py::object global(py::handle name) {
  PyObject* found = PyDict_GetItemWithError(o.globals.ptr(), name.ptr());
  if (!found && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
  if (!found) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found);
}

// The member of `enumeration` that `value` is or names: a member as it is, a
// text through the value map, anything else (and a text the map lacks)
// through the enumeration itself, which raises its own ValueError.
py::object member_of(py::handle enumeration, py::handle by_value, py::handle value) {
  if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(enumeration.ptr()))
    return py::reinterpret_borrow<py::object>(value);
  if (PyUnicode_Check(value.ptr())) {
    PyObject* found = PyDict_GetItemWithError(by_value.ptr(), value.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(enumeration)(value);
}

// Whether `record` is an instance of exactly one of the configuration records
// or of the provider record.
bool exact_record(py::handle record) {
  for (py::handle type : o.records)
    if (type.ptr() == reinterpret_cast<PyObject*>(Py_TYPE(record.ptr()))) return true;
  return false;
}

// A field of a configuration record (or a provider row): see pyrt::record_attr.
py::object field(py::handle record, py::handle name) { return pyrt::record_attr(record, name, exact_record(record)); }

bool equal(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object value_of(py::handle member) { return member.attr(pyrt::name<"value">()); }

// mapping.get(key), None when absent (for dicts and other mappings alike).
py::object get(py::handle mapping, const char* key) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* found = PyDict_GetItemString(mapping.ptr(), key);
    return found ? py::reinterpret_borrow<py::object>(found) : py::none();
  }
  return py::reinterpret_borrow<py::object>(mapping).attr(pyrt::name<"get">())(key);
}

void pop(py::dict d, const char* key) {
  if (PyDict_GetItemString(d.ptr(), key) && PyDict_DelItemString(d.ptr(), key) < 0) throw py::error_already_set();
}

py::dict copy_dict(py::handle mapping) {
  PyObject* copy = PyDict_Check(mapping.ptr()) ? PyDict_Copy(mapping.ptr())
                                               : PyObject_CallOneArg((PyObject*)&PyDict_Type, mapping.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

// callable(*args, **kwargs)
py::object call(py::handle callable, py::tuple args, py::dict kwargs) {
  PyObject* r = PyObject_Call(callable.ptr(), args.ptr(), PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// ", ".join(sorted(names))
py::str sorted_joined(py::handle names) {
  PyObject* items = PySequence_List(names.ptr());
  if (!items) throw py::error_already_set();
  py::list sorted = py::reinterpret_steal<py::list>(items);
  if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
  return py::str(", ").attr(pyrt::name<"join">())(sorted);
}

// --- id and configuration ---------------------------------------------------------------

struct ParsedId {
  py::object type, name;
};

// An in-memory id without a name: the store named "default".
ParsedId in_memory_default() {
  return {py::reinterpret_borrow<py::object>(o.in_memory), py::reinterpret_borrow<py::object>(o.default_name)};
}

ParsedId parse_id(py::object data_store_id) {
  if (!PyUnicode_Check(data_store_id.ptr()))
    throw py::type_error("data_store_id must be a string \"<data_store_type>/<name>\", not " +
                         pyrt::type_name(data_store_id) + ".");
  py::str stripped = pyrt::call_method(data_store_id, pyrt::name<"strip">());
  py::handle slash = pyrt::name<"/">();
  if (!pyrt::contains(stripped, slash)) {
    if (equal(stripped, o.in_memory_value)) return in_memory_default();
    raise_text(PyExc_ValueError, pyrt::concat({py::str("Invalid data_store_id: '"), stripped,
                                               py::str("'. Expected format '<data_store_type>/<name>'.")}));
  }
  py::list parts = stripped.attr(pyrt::name<"split">())(slash, 1);
  py::str raw_type = pyrt::call_method(parts[0], pyrt::name<"strip">());
  py::str name = pyrt::call_method(parts[1], pyrt::name<"strip">());
  py::object store_type;
  try {
    store_type = member_of(o.store_type, o.store_type_by_value, raw_type);
  } catch (py::error_already_set& lookup) {
    if (!lookup.matches(PyExc_ValueError)) throw;
    py::list lines;
    lines.append(pyrt::concat({py::str("Invalid data store type: '"), raw_type, py::str("'. Valid types include:")}));
    for (py::handle member : o.store_type) lines.append(pyrt::concat({py::str("- '"), value_of(member), py::str("'")}));
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(py::str("\n").attr(pyrt::name<"join">())(lines));
    pyrt::raise_from(error, lookup);
  }
  if (py::len(name) > 0) return {store_type, name};
  if (store_type.is(o.in_memory)) return in_memory_default();
  raise_text(PyExc_ValueError,
             pyrt::concat({py::str("Data store name is required for '"), value_of(store_type), py::str("'.")}));
}

py::tuple parse_data_store_id(py::object data_store_id) {
  ParsedId parsed = parse_id(std::move(data_store_id));
  return py::make_tuple(parsed.type, parsed.name);
}

py::object normalize_config(py::object config) {
  py::object record = py::reinterpret_borrow<py::object>(o.data_store_config);
  if (config.is_none()) return record();
  // the exact type first: a pydantic model class checks instances in Python
  // (and a plain dict is never one)
  if (Py_TYPE(config.ptr()) == reinterpret_cast<PyTypeObject*>(record.ptr())) return config;
  if (!PyDict_CheckExact(config.ptr()) && pyrt::isinstance(config, record)) return config;
  auto* type = reinterpret_cast<PyTypeObject*>(record.ptr());
  if (pyrt::compat::type_lookup(type, pyrt::name<"model_validate">().ptr()) == o.base_model_validate.ptr()) {
    PyObject* validator = pyrt::compat::type_lookup(type, pyrt::name<"__pydantic_validator__">().ptr());
    if (validator && !Py_TYPE(validator)->tp_descr_get)
      return pyrt::call_method(py::reinterpret_borrow<py::object>(validator), pyrt::name<"validate_python">(), config);
  }
  return record.attr(pyrt::name<"model_validate">())(config);
}

py::object provider_of(py::handle data_store_type) {
  py::object providers = global(pyrt::name<"DATA_STORE_PROVIDERS">());
  PyObject* row = PyDict_Check(providers.ptr()) ? PyDict_GetItemWithError(providers.ptr(), data_store_type.ptr()) : nullptr;
  if (!row && PyErr_Occurred()) throw py::error_already_set();
  if (!row)
    raise_text(PyExc_NotImplementedError, pyrt::concat({py::str("Data store '"), value_of(data_store_type),
                                                        py::str("' is not available in this build.")}));
  return py::reinterpret_borrow<py::object>(row);
}

// The constructor keywords; `provider` receives the type's provider row.
py::dict constructor_kwargs(py::object data_store_type, py::object data_store_name, py::object credentials,
                            py::object config, py::object& provider) {
  py::dict connection = copy_dict(field(config, pyrt::name<"connection">()));
  py::list reserved;
  for (auto item : connection)
    if (pyrt::contains(o.reserved_keys, item.first)) reserved.append(item.first);
  if (py::len(reserved) > 0)
    raise_text(PyExc_ValueError,
               pyrt::concat({py::str("config['connection'] cannot override reserved datastore constructor keys: "),
                             sorted_joined(reserved), py::str(".")}));
  provider = provider_of(data_store_type);
  py::object normalizer = field(provider, pyrt::name<"credential_normalizer">());
  const Objects::Native* own = native_of(normalizer);
  py::object from_credentials = own && own->normalizer ? own->normalizer(credentials) : normalizer(credentials);
  py::dict kwargs = connection;  // already a new dictionary
  if (PyDict_Update(kwargs.ptr(), from_credentials.ptr()) < 0) throw py::error_already_set();
  py::object name_field = field(provider, pyrt::name<"name_field">());
  if (!name_field.is_none()) kwargs[name_field] = data_store_name;
  return kwargs;
}

py::dict build_constructor_kwargs(py::object data_store_type, py::object data_store_name, py::object credentials,
                                  py::object config) {
  py::object provider;
  return constructor_kwargs(data_store_type, data_store_name, credentials, config, provider);
}

py::object construct_data_store(py::object data_store_type, py::dict kwargs) {
  return call(field(provider_of(data_store_type), pyrt::name<"datastore_class">()), py::tuple(), kwargs);
}

// --- credential normalisers ----------------------------------------------------------------

// True for a non-empty dict whose keys all belong to `allowed` (or equal it, with `exact`).
bool keys_fit(py::handle credentials, std::initializer_list<const char*> allowed, bool exact) {
  if (!PyDict_Check(credentials.ptr()) || PyDict_GET_SIZE(credentials.ptr()) == 0) return false;
  Py_ssize_t matched = 0;
  for (py::handle key : credentials) {
    bool found = false;
    for (const char* name : allowed) found = found || pyrt::equals_ascii(key, name);
    if (!found) return false;
    ++matched;
  }
  return !exact || matched == static_cast<Py_ssize_t>(allowed.size());
}

py::dict with_string(py::handle credentials, const char* key) {
  py::dict out;
  out[key] = credentials;
  return out;
}

py::object normalize_in_memory_credentials(py::object credentials) {
  if (credentials.is_none()) return py::dict();
  throw py::value_error("Credentials are not supported for data store 'in-memory'.");
}

py::object normalize_file_system_credentials(py::object credentials) {
  if (credentials.is_none()) return py::dict();
  throw py::value_error("Credentials are not supported for data store 'file-system'.");
}

py::object normalize_chroma_credentials(py::object credentials) {
  if (credentials.is_none()) return py::dict();
  if (keys_fit(credentials, {"headers"}, false)) return credentials;
  throw py::value_error("Unsupported credentials for data store 'chroma'. Expected dict with key 'headers'.");
}

py::object normalize_elastic_credentials(py::object data_store_type, py::object credentials) {
  if (credentials.is_none()) return py::dict();
  if (PyUnicode_Check(credentials.ptr())) return with_string(credentials, "api_key");
  if (PyDict_Check(credentials.ptr()) && PyDict_GET_SIZE(credentials.ptr()) > 0) {
    bool fits = true;
    for (py::handle key : credentials) fits = fits && pyrt::contains(o.elastic_keys, key);
    if (fits) return credentials;
  }
  raise_text(PyExc_ValueError,
             pyrt::concat({py::str("Unsupported credentials for data store '"), value_of(data_store_type),
                           py::str("'. Expected str or dict with keys: "), sorted_joined(o.elastic_keys), py::str(".")}));
}

py::object normalize_milvus_credentials(py::object credentials) {
  if (credentials.is_none()) return py::dict();
  if (PyUnicode_Check(credentials.ptr())) return with_string(credentials, "token");
  if (keys_fit(credentials, {"token"}, false)) return credentials;
  throw py::value_error("Unsupported credentials for data store 'milvus'. Expected str or dict with key 'token'.");
}

py::object normalize_redis_credentials(py::object credentials) {
  if (credentials.is_none()) return py::dict();
  if (PyUnicode_Check(credentials.ptr())) return with_string(credentials, "url");
  if (keys_fit(credentials, {"url"}, false)) return credentials;
  throw py::value_error("Unsupported credentials for data store 'redis'. Expected str or dict with key 'url'.");
}

py::object normalize_object_storage_credentials(py::object credentials) {
  if (credentials.is_none()) return py::dict();
  if (keys_fit(credentials, {"access_key", "secret_key"}, true)) return credentials;
  throw py::value_error(
      "Unsupported credentials for data store 'object-storage'. Expected dict with keys: access_key, secret_key.");
}

// The one-argument normaliser of an Elasticsearch-like row: captures[0] is
// the shared normaliser, captures[1] the row's type.
PyObject* bound_elastic_normalizer(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* credentials = nullptr;
  if (nargs == 1 && !kwnames) credentials = args[0];
  if (nargs == 0 && kwnames && PyTuple_GET_SIZE(kwnames) == 1 &&
      PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "credentials") == 0)
    credentials = args[0];
  if (!credentials) {
    PyErr_SetString(PyExc_TypeError, "normalize_credentials() takes exactly one argument: credentials");
    return nullptr;
  }
  PyObject* argv[] = {captures[1], credentials};
  return PyObject_Vectorcall(captures[0], argv, 2, nullptr);
}

// --- capabilities: selection and checks -------------------------------------------------

py::list normalize_capabilities(py::object capabilities, py::object data_store_type) {
  if (capabilities.is_none()) {
    py::object defaults = py::reinterpret_borrow<py::object>(o.default_capabilities)[data_store_type];
    PyObject* copy = PySequence_List(defaults.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
  }
  py::list out;
  for (py::handle value : capabilities) out.append(member_of(o.capability_type, o.capability_by_value, value));
  return out;
}

// --- what a store class supports ---------------------------------------------------------

// A store class's `supported_capabilities` kept per class: CPython gives a
// class a new version tag whenever it or one of its bases is assigned an
// attribute, so an entry holds while its class's tag is unchanged. Only a
// class whose list cannot vary is kept: a property with a native getter (the
// built-in stores' getters return a fixed list), read through the standard
// attribute look-up on an instance made by object.__new__ (no __new__,
// __getattribute__ or __getattr__ of its own, not abstract). Any other class
// is read from a bare instance on each build.
struct SupportEntry {
  PyTypeObject* type;
  unsigned int tag;
  py::handle supported;  // a strong reference, dropped when the entry is replaced
};
std::vector<SupportEntry> support_entries;
constexpr std::size_t kSupportEntries = 16;  // a few store classes; the oldest entry makes room

bool fixed_support(PyTypeObject* type) {
  if (type->tp_new != PyBaseObject_Type.tp_new || PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) ||
      type->tp_getattro != PyObject_GenericGetAttr)
    return false;
  PyObject* found = pyrt::compat::type_lookup(type, pyrt::name<"supported_capabilities">().ptr());
  if (!found || Py_TYPE(found) != &PyProperty_Type) return false;
  py::object getter = py::reinterpret_borrow<py::object>(found).attr(pyrt::name<"fget">());
  return pyrt::is_native_function(getter);
}

const SupportEntry* support_entry(PyTypeObject* type) {
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
  for (const SupportEntry& entry : support_entries)
    if (entry.type == type && entry.tag == type->tp_version_tag) return &entry;
  return nullptr;
}

void remember_support(PyTypeObject* type, const py::object& supported) {
  if (!fixed_support(type) || !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return;
  SupportEntry fresh{type, type->tp_version_tag, supported.inc_ref()};
  for (SupportEntry& entry : support_entries)
    if (entry.type == type) {
      std::swap(entry, fresh);
      fresh.supported.dec_ref();
      return;
    }
  if (support_entries.size() >= kSupportEntries) {
    support_entries.front().supported.dec_ref();
    support_entries.erase(support_entries.begin());
  }
  support_entries.push_back(fresh);
}

// What the checks read the supported capabilities from: the store itself, a
// bare instance of its class, or the list kept for the class.
struct Probe {
  py::object instance;  // null when the class's list is kept
  py::object kept;
  py::handle store_class;  // the class whose builders the checks read
  bool remember = false;   // keep the list read from the bare instance

  py::object supported() {
    if (kept) return kept;
    py::object list = instance.attr(pyrt::name<"supported_capabilities">());
    if (remember) {
      remember_support(reinterpret_cast<PyTypeObject*>(store_class.ptr()), list);
      remember = false;
    }
    return list;
  }
};

Probe probe_of(py::object datastore) {
  Probe probe;
  probe.store_class = py::type::handle_of(datastore);
  probe.instance = std::move(datastore);
  return probe;
}

// An instance of `store_class` that no constructor has run on: its __new__
// called directly through the type's slot (as `cls.__new__(cls)` does).
py::object bare_instance(py::handle store_class) {
  if (!PyType_Check(store_class.ptr()))
    throw py::type_error("datastore_class must be a class, not " + pyrt::type_name(store_class) + ".");
  auto* type = reinterpret_cast<PyTypeObject*>(store_class.ptr());
  if (!type->tp_new) throw py::type_error("cannot create '" + std::string(type->tp_name) + "' instances");
  py::tuple no_args;
  PyObject* made = type->tp_new(type, no_args.ptr(), nullptr);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// Before construction: the list kept for the class, else a bare instance.
Probe probe_of_class(py::handle store_class) {
  Probe probe;
  if (PyType_Check(store_class.ptr())) {
    auto* type = reinterpret_cast<PyTypeObject*>(store_class.ptr());
    if (const SupportEntry* entry = support_entry(type)) {
      probe.kept = py::reinterpret_borrow<py::object>(entry->supported);
      probe.store_class = store_class;
      return probe;
    }
  }
  probe = probe_of(bare_instance(store_class));
  probe.remember = probe.store_class.is(store_class);
  return probe;
}

void check_supported(py::object supported, py::object data_store_type, py::list capabilities) {
  py::object registrars = global(pyrt::name<"_CAPABILITY_REGISTRARS">());
  for (py::handle capability : capabilities) {
    if (!pyrt::contains(supported, capability))
      raise_text(PyExc_ValueError, pyrt::concat({py::str("Capability '"), value_of(capability),
                                                 py::str("' is not supported by data store '"),
                                                 value_of(data_store_type), py::str("'.")}));
    if (!pyrt::contains(registrars, capability))
      raise_text(PyExc_RuntimeError, pyrt::concat({py::str("Capability '"), value_of(capability),
                                                   py::str("' has no datastore builder registrar.")}));
  }
}

void validate_capabilities_supported(py::object datastore, py::object data_store_type, py::list capabilities) {
  check_supported(datastore.attr(pyrt::name<"supported_capabilities">()), data_store_type, capabilities);
}

py::object resolve_vector_em_invoker(py::object vector_config) {
  if (vector_config.is_none()) return py::none();
  py::object invoker = field(vector_config, pyrt::name<"em_invoker">());
  if (!invoker.is_none()) return invoker;
  py::object source = field(vector_config, pyrt::name<"em_invoker_config">());
  if (source.is_none()) return py::none();
  return global(pyrt::name<"build_inference_em_invoker">())(py::arg("model_id") = source.attr(pyrt::name<"model_id">()),
                                              py::arg("credentials") = source.attr(pyrt::name<"credentials">()),
                                              py::arg("config") = source.attr(pyrt::name<"config">()));
}

constexpr const char* kVectorNeedsInvoker =
    "Capability 'vector' requires config['vector']['em_invoker'] or config['vector']['em_invoker_config'].";
constexpr const char* kHybridNeedsConfig = "Capability 'hybrid' requires config['hybrid'].";
constexpr const char* kHybridVectorNeedsInvoker =
    "Hybrid vector search requires SearchConfig.em_invoker, config['vector']['em_invoker'], or "
    "config['vector']['em_invoker_config'].";

py::object normalize_hybrid_config_dict(py::object item, py::object default_em_invoker) {
  py::dict copy = copy_dict(item);
  py::object search_type = get(copy, "search_type");
  py::object validate = py::reinterpret_borrow<py::object>(o.search_config).attr(pyrt::name<"model_validate">());
  const bool is_vector = equal(search_type, o.search_vector) || equal(search_type, py::str("vector"));
  if (!is_vector) {
    pop(copy, "em_invoker_config");
    return validate(copy);
  }
  py::object invoker = get(copy, "em_invoker");
  py::object source = get(copy, "em_invoker_config");
  if (!invoker.is_none() && !source.is_none())
    throw py::value_error("Hybrid vector search config cannot declare multiple embedding invoker sources.");
  if (!source.is_none()) throw py::value_error("Hybrid vector search config does not support per-entry em_invoker_config.");
  if (invoker.is_none()) {
    if (default_em_invoker.is_none()) throw py::value_error(kHybridVectorNeedsInvoker);
    copy["em_invoker"] = default_em_invoker;
  }
  pop(copy, "em_invoker_config");
  return validate(copy);
}

py::list normalize_hybrid_config(py::object hybrid_config, py::object default_em_invoker) {
  py::list out;
  for (py::handle entry : field(hybrid_config, pyrt::name<"config">())) {
    const bool record = Py_TYPE(entry.ptr()) == reinterpret_cast<PyTypeObject*>(o.search_config.ptr()) ||
                        pyrt::isinstance(entry, o.search_config);
    if (!record) {
      out.append(normalize_hybrid_config_dict(py::reinterpret_borrow<py::object>(entry), default_em_invoker));
      continue;
    }
    if (equal(entry.attr(pyrt::name<"search_type">()), o.search_vector) && entry.attr(pyrt::name<"em_invoker">()).is_none()) {
      if (default_em_invoker.is_none()) throw py::value_error(kHybridVectorNeedsInvoker);
      py::dict update;
      update["em_invoker"] = default_em_invoker;
      out.append(entry.attr(pyrt::name<"model_copy">())(py::arg("update") = update));
      continue;
    }
    out.append(entry);
  }
  return out;
}

void validate_capability_config(py::list capabilities, py::object config, py::object resolved_em_invoker) {
  for (py::handle capability : capabilities) {
    if (equal(capability, o.vector) && resolved_em_invoker.is_none()) throw py::value_error(kVectorNeedsInvoker);
    if (equal(capability, o.hybrid)) {
      py::object hybrid = field(config, pyrt::name<"hybrid">());
      if (hybrid.is_none()) throw py::value_error(kHybridNeedsConfig);
      normalize_hybrid_config(hybrid, resolved_em_invoker);
    }
  }
}

// The record's undeclared keys as it holds them (None or a mapping; not a copy).
py::object extra_of(py::handle model) {
  // model_extra reads this field; reading it directly spares a property call per capability
  if (exact_record(model)) {
    // its slot, read as getattr would find it (the records define __getattr__
    // only, which getattr calls when the slot is empty)
    PyObject* found = PyObject_GenericGetAttr(model.ptr(), pyrt::name<"__pydantic_extra__">().ptr());
    if (found) return py::reinterpret_steal<py::object>(found);
    PyErr_Clear();
  }
  py::object extra = py::getattr(model, pyrt::name<"__pydantic_extra__">(), py::none());
  if (extra.is_none()) extra = model.attr(pyrt::name<"model_extra">());
  return extra;
}

bool has_extra(py::handle model) {
  if (model.is_none()) return false;
  py::object extra = extra_of(model);
  return !extra.is_none() && pyrt::truth(extra);
}

py::dict extra_fields(py::object model) {
  if (model.is_none()) return py::dict();
  py::object extra = extra_of(model);
  if (extra.is_none() || !pyrt::truth(extra)) return py::dict();
  return copy_dict(extra);
}

py::dict vector_kwargs(py::object vector_config) { return extra_fields(vector_config); }
py::dict hybrid_kwargs(py::object hybrid_config) { return extra_fields(hybrid_config); }

// --- checks against the store class ---------------------------------------------------------

// Encryption that the store would refuse: no field, or a store offering none
// of the searchable capabilities (the base's encryption hook refuses those).
void check_encryption(Probe& probe, py::object data_store_type, py::object config) {
  py::handle store_class = probe.store_class;
  py::object encryption = field(config, pyrt::name<"encryption">());
  if (encryption.is_none()) return;
  if (!pyrt::truth(field(encryption, pyrt::name<"fields">())))
    throw py::value_error("At least one field must be specified for encryption.");
  py::object hook = store_class.attr(pyrt::name<"_initialize_encryption_capability">());
  if (!hook.is(py::reinterpret_borrow<py::object>(o.base_store).attr(pyrt::name<"_initialize_encryption_capability">()))) return;
  py::object supported = probe.supported();
  for (py::handle searchable : {o.fulltext, o.vector, o.hybrid})
    if (pyrt::contains(supported, searchable)) return;
  raise_text(PyExc_NotImplementedError, pyrt::concat({py::str("Encryption is not supported by data store '"),
                                                      value_of(data_store_type), py::str("'.")}));
}

// The keyword names `fn` accepts (its first parameter, the store, left out),
// and whether it takes any keyword (**kwargs). False when it has no readable
// signature: the call itself then decides.
// A plain Python function that carries nothing inspect.signature would
// follow instead of its code (__signature__, __wrapped__, _partialmethod):
// its parameters are read from the code object, which is what
// inspect.signature reports for it, without building a Signature.
bool code_keywords(py::handle fn, py::set& names, bool& any_keyword) {
  if (!PyFunction_Check(fn.ptr())) return false;
  PyObject* attributes = reinterpret_cast<PyFunctionObject*>(fn.ptr())->func_dict;
  if (attributes) {
    for (py::handle followed : {pyrt::name<"__signature__">(), pyrt::name<"__wrapped__">(),
                                pyrt::name<"_partialmethod">()}) {
      const int found = PyDict_Contains(attributes, followed.ptr());
      if (found < 0) throw py::error_already_set();
      if (found) return false;
    }
  }
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn.ptr()));
  PyObject* raw_varnames = PyCode_GetVarnames(code);
  if (!raw_varnames) throw py::error_already_set();
  py::tuple varnames = py::reinterpret_steal<py::tuple>(raw_varnames);
  const int positional = code->co_argcount, positional_only = code->co_posonlyargcount;
  const int keyword_only = code->co_kwonlyargcount;
  any_keyword = (code->co_flags & CO_VARKEYWORDS) != 0;
  // In parameter order: positional-only, positional-or-keyword (the first
  // parameter, the store, left out when it is one of these), *args,
  // keyword-only, **kwargs; only the named kinds count.
  for (int i = positional_only; i < positional; ++i)
    if (i > 0) names.add(varnames[i]);
  for (int i = positional; i < positional + keyword_only; ++i) names.add(varnames[i]);
  return true;
}

bool accepted_keywords(py::handle fn, py::set& names, bool& any_keyword) {
  if (code_keywords(fn, names, any_keyword)) return true;
  py::object signature;
  try {
    signature = inspect_signature()(fn);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
    throw;
  }
  py::handle kinds = inspect_Parameter();
  py::object var_keyword = kinds.attr(pyrt::name<"VAR_KEYWORD">());
  py::object keyword_only = kinds.attr(pyrt::name<"KEYWORD_ONLY">());
  py::object positional_or_keyword = kinds.attr(pyrt::name<"POSITIONAL_OR_KEYWORD">());
  bool first = true;
  any_keyword = false;
  for (py::handle parameter : py::object(signature.attr(pyrt::name<"parameters">()).attr(pyrt::name<"values">())())) {
    py::object kind = parameter.attr(pyrt::name<"kind">());
    if (kind.is(var_keyword)) any_keyword = true;
    const bool by_name = kind.is(keyword_only) || kind.is(positional_or_keyword);
    if (first && kind.is(positional_or_keyword)) {
      first = false;
      continue;  // the store itself
    }
    first = false;
    if (by_name) names.add(parameter.attr(pyrt::name<"name">()));
  }
  return true;
}

// Raises TypeError when the builder `builder` of `store_class` (or, for the
// keys it passes on through **kwargs, the hook `hook` it hands them to) does
// not take every key of `extras`.
void check_keywords(py::handle store_class, const char* builder, const char* hook, const char* section, py::dict extras) {
  if (py::len(extras) == 0) return;
  py::list left;
  for (auto item : extras) left.append(item.first);
  for (const char* target : {builder, hook}) {
    py::set names;
    bool any_keyword = false;
    if (!accepted_keywords(store_class.attr(target), names, any_keyword)) return;
    py::list rejected;
    for (py::handle key : left)
      if (!pyrt::contains(names, key)) rejected.append(key);
    if (py::len(rejected) == 0) return;
    if (!any_keyword) {
      raise_text(PyExc_TypeError,
                 pyrt::concat({py::str("config['"), py::str(section), py::str("'] holds keyword arguments that "),
                               store_class.attr(pyrt::name<"__name__">()), py::str("."), py::str(target),
                               py::str("() does not accept: "), sorted_joined(rejected), py::str(".")}));
    }
    left = rejected;  // what **kwargs passes on to the hook
  }
}

void check_builder_keywords(py::handle store_class, py::list capabilities, py::object config) {
  // a section without extra keys has nothing to check (and needs no copy of them)
  auto check = [&](py::handle section_name, const char* builder, const char* hook, const char* section) {
    py::object record = field(config, section_name);
    if (has_extra(record)) check_keywords(store_class, builder, hook, section, extra_fields(record));
  };
  for (py::handle capability : capabilities) {
    if (equal(capability, o.fulltext))
      check(pyrt::name<"fulltext">(), "with_fulltext", "_initialize_fulltext_capabilities", "fulltext");
    else if (equal(capability, o.vector))
      check(pyrt::name<"vector">(), "with_vector", "_initialize_vector_capabilities", "vector");
    else if (equal(capability, o.hybrid))
      check(pyrt::name<"hybrid">(), "with_hybrid", "_initialize_hybrid_capabilities", "hybrid");
    else if (equal(capability, o.file))
      check(pyrt::name<"file">(), "with_file", "_initialize_file_capabilities", "file");
  }
}

// What registration needs once every check passed.
struct Plan {
  py::list capabilities;
  py::object invoker;
};

// Every check of registration, in order, against `probe` (the store, or a
// bare instance of its class before construction); nothing is changed.
Plan check_registration(Probe& probe, py::object data_store_type, py::object config) {
  Plan plan;
  plan.capabilities = normalize_capabilities(field(config, pyrt::name<"capabilities">()), data_store_type);
  check_supported(probe.supported(), data_store_type, plan.capabilities);
  plan.invoker = resolve_vector_em_invoker(field(config, pyrt::name<"vector">()));
  validate_capability_config(plan.capabilities, config, plan.invoker);
  check_encryption(probe, data_store_type, config);
  check_builder_keywords(probe.store_class, plan.capabilities, config);
  return plan;
}

void apply_registration(py::object datastore, py::object config, const Plan& plan) {
  py::object encryption = field(config, pyrt::name<"encryption">());
  if (!encryption.is_none())
    datastore.attr(pyrt::name<"with_encryption">())(py::arg("encryptor") = field(encryption, pyrt::name<"encryptor">()),
                                      py::arg("fields") = field(encryption, pyrt::name<"fields">()));
  py::object registrars = global(pyrt::name<"_CAPABILITY_REGISTRARS">());
  for (py::handle capability : plan.capabilities) {
    py::object registrar = registrars[capability];
    const Objects::Native* own = native_of(registrar);
    if (own && own->registrar)
      own->registrar(datastore, config, plan.invoker);
    else
      registrar(datastore, config, plan.invoker);
  }
}

void register_configured_capabilities(py::object datastore, py::object data_store_type, py::object config) {
  Probe probe = probe_of(datastore);
  apply_registration(datastore, config, check_registration(probe, data_store_type, config));
}

// --- registrars -----------------------------------------------------------------------

// datastore.<builder>(**extras of `section`), called as a method (no bound method made).
void call_builder(py::handle datastore, py::handle builder, py::object section) {
  if (has_extra(section))
    pyrt::call_method_star(datastore, builder, py::handle(), extra_fields(section));
  else
    pyrt::call_method(datastore, builder);
}

void register_fulltext(py::object datastore, py::object config, py::object) {
  call_builder(datastore, pyrt::name<"with_fulltext">(), field(config, pyrt::name<"fulltext">()));
}

void register_vector(py::object datastore, py::object config, py::object resolved_em_invoker) {
  if (resolved_em_invoker.is_none()) throw py::value_error(kVectorNeedsInvoker);
  py::object section = field(config, pyrt::name<"vector">());
  if (!has_extra(section)) {
    PyObject* argv[] = {datastore.ptr(), resolved_em_invoker.ptr()};
    PyObject* done = PyObject_VectorcallMethod(pyrt::name<"with_vector">().ptr(), argv,
                                               1 | PY_VECTORCALL_ARGUMENTS_OFFSET, o.em_invoker_keyword.ptr());
    if (!done) throw py::error_already_set();
    Py_DECREF(done);
    return;
  }
  py::dict kwargs = vector_kwargs(section);
  kwargs["em_invoker"] = resolved_em_invoker;
  pyrt::call_method_star(datastore, pyrt::name<"with_vector">(), py::handle(), kwargs);
}

void register_hybrid(py::object datastore, py::object config, py::object resolved_em_invoker) {
  py::object hybrid = field(config, pyrt::name<"hybrid">());
  if (hybrid.is_none()) throw py::value_error(kHybridNeedsConfig);
  py::dict kwargs = hybrid_kwargs(hybrid);
  kwargs["config"] = normalize_hybrid_config(hybrid, resolved_em_invoker);
  pyrt::call_method_star(datastore, pyrt::name<"with_hybrid">(), py::handle(), kwargs);
}

void register_file(py::object datastore, py::object config, py::object) {
  call_builder(datastore, pyrt::name<"with_file">(), field(config, pyrt::name<"file">()));
}

// --- the factory -----------------------------------------------------------------------------

py::object build_data_store(py::object data_store_id, py::object credentials, py::object config) {
  ParsedId parsed = parse_id(std::move(data_store_id));
  py::object data_store_type = parsed.type;
  py::object data_store_config = normalize_config(config);
  py::object provider;
  py::dict kwargs = constructor_kwargs(data_store_type, parsed.name, credentials, data_store_config, provider);
  py::object store_class = field(provider, pyrt::name<"datastore_class">());
  // Checked on a bare instance (or the list kept for the class): no
  // constructor has run, no client exists yet.
  Plan plan = [&] {
    Probe probe = probe_of_class(store_class);
    return check_registration(probe, data_store_type, data_store_config);
  }();
  py::object datastore = call(store_class, py::tuple(), kwargs);
  apply_registration(datastore, data_store_config, plan);
  return datastore;
}

// --- provider rows -----------------------------------------------------------------------

struct Row {
  const char* type;    // DataStoreType member name
  const char* module;  // where the store class lives
  const char* cls;
  const char* normalizer;  // module function name, or nullptr for the Elasticsearch-like closure
  const char* name_field;  // nullptr: the name is not passed
};

constexpr Row kRows[] = {
    {"CHROMA", "vorn_datastore.data_store.chroma", "ChromaDataStore", "_normalize_chroma_credentials", "collection_name"},
    {"ELASTICSEARCH", "vorn_datastore.data_store.elasticsearch", "ElasticsearchDataStore", nullptr, "index_name"},
    {"IN_MEMORY", "vorn_datastore.data_store.in_memory", "InMemoryDataStore", "_normalize_in_memory_credentials",
     nullptr},
    {"FILE_SYSTEM", "vorn_datastore.data_store.file_system.data_store", "FileSystemDataStore",
     "_normalize_file_system_credentials", "root_dir"},
    {"MILVUS", "vorn_datastore.data_store.milvus", "MilvusDataStore", "_normalize_milvus_credentials",
     "collection_name"},
    {"OPENSEARCH", "vorn_datastore.data_store.opensearch", "OpenSearchDataStore", nullptr, "index_name"},
    {"REDIS", "vorn_datastore.data_store.redis", "RedisDataStore", "_normalize_redis_credentials", "index_name"},
    {"OBJECT_STORAGE", "vorn_datastore.data_store.object_storage.data_store", "ObjectStorageDataStore",
     "_normalize_object_storage_credentials", "bucket_name"},
};

// The store class at its import path, or None when this build has no such store.
py::object store_class_at(const char* module, const char* cls) {
  if (!pyrt::has_module(module)) return py::none();
  py::object loaded = pyrt::import(module);
  return py::getattr(loaded, cls, py::none());
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.build_data_store",
            "Declarative construction of data stores from an id, credentials and a configuration.") {
  using pyrt::arg;
  namespace t = pyrt::t;
  const py::object none = py::none();
  o.globals = keep(m.attr("__dict__"));

  // What the factory depends on, bound here as the module's own names.
  constexpr const char* base = "vorn_datastore.data_store.base";
  constexpr const char* constants = "vorn_datastore.data_store.constants";
  constexpr const char* config = "vorn_datastore.data_store.config";
  constexpr const char* hybrid = "vorn_datastore.core.capabilities.hybrid_capability";
  for (const pyrt::Export& e : {pyrt::Export{base, "BaseDataStore"}, pyrt::Export{base, "CapabilityType"},
                                pyrt::Export{config, "DataStoreConfig"}, pyrt::Export{config, "HybridConfig"},
                                pyrt::Export{config, "VectorConfig"}, pyrt::Export{constants, "DEFAULT_CAPABILITIES_BY_TYPE"},
                                pyrt::Export{constants, "ELASTIC_CREDENTIAL_KEYS"},
                                pyrt::Export{constants, "RESERVED_CONSTRUCTOR_KEYS"}, pyrt::Export{constants, "DataStoreType"},
                                pyrt::Export{hybrid, "HybridSearchType"}, pyrt::Export{hybrid, "SearchConfig"},
                                pyrt::Export{"vorn_inference.em_invoker.em_invoker", "BaseEMInvoker"}})
    pyrt::reexport(m, e.from, e.name);
  m.attr("build_inference_em_invoker") =
      pyrt::import("vorn_inference.em_invoker.build_em_invoker").attr("build_em_invoker");

  o.store_type = keep(m.attr("DataStoreType"));
  o.capability_type = keep(m.attr("CapabilityType"));
  o.hybrid_search_type = keep(m.attr("HybridSearchType"));
  o.search_config = keep(m.attr("SearchConfig"));
  o.data_store_config = keep(m.attr("DataStoreConfig"));
  o.base_store = keep(m.attr("BaseDataStore"));
  o.default_capabilities = keep(m.attr("DEFAULT_CAPABILITIES_BY_TYPE"));
  o.reserved_keys = keep(m.attr("RESERVED_CONSTRUCTOR_KEYS"));
  o.elastic_keys = keep(m.attr("ELASTIC_CREDENTIAL_KEYS"));
  o.fulltext = keep(o.capability_type.attr("FULLTEXT"));
  o.vector = keep(o.capability_type.attr("VECTOR"));
  o.hybrid = keep(o.capability_type.attr("HYBRID"));
  o.file = keep(o.capability_type.attr("FILE"));
  o.search_vector = keep(o.hybrid_search_type.attr("VECTOR"));
  o.in_memory = keep(o.store_type.attr("IN_MEMORY"));
  o.in_memory_value = keep(o.in_memory.attr("value"));
  o.default_name = keep(py::str(kDefaultInMemoryName));
  o.em_invoker_keyword = keep(py::make_tuple(pyrt::name<"em_invoker">()));
  o.base_model_validate = keep(py::reinterpret_borrow<py::object>(
      pyrt::compat::type_lookup(reinterpret_cast<PyTypeObject*>(pyrt::import("pydantic").attr("BaseModel").ptr()),
                     pyrt::name<"model_validate">().ptr())));
  o.store_type_by_value = keep(o.store_type.attr("_value2member_map_"));
  o.capability_by_value = keep(o.capability_type.attr("_value2member_map_"));
  for (const char* record : {"DataStoreConfig", "FulltextConfig", "VectorConfig", "HybridConfig", "EncryptionConfig",
                             "FileConfig"})
    o.records.push_back(keep(pyrt::import(config).attr(record)));

  pyrt::module_attr(m, "_DEFAULT_IN_MEMORY_DATA_STORE_NAME", py::str(kDefaultInMemoryName), "Final[str]",
                    "Name of an in-memory store whose id names none.");

  // Type aliases of the tables' callables.
  py::object callable = py::module_::import("collections.abc").attr("Callable");
  py::object any = t::typing("Any");
  py::object text = t::builtin("str");
  py::object kwargs_type = t::dict_of(text, any);
  m.attr("CredentialNormalizer") =
      callable[py::make_tuple(list_of({t::optional(t::union_of({text, kwargs_type}))}), kwargs_type)];
  pyrt::document(m, "CredentialNormalizer",
                 "Turns a type's credentials (text, a dictionary or None) into constructor keyword arguments.");
  m.attr("CapabilityRegistrar") = callable[py::make_tuple(
      list_of({m.attr("BaseDataStore"), m.attr("DataStoreConfig"), t::optional(m.attr("BaseEMInvoker"))}), none)];
  pyrt::document(m, "CapabilityRegistrar",
                 "Registers one capability on a store from its configuration and the resolved embedding invoker.");

  // Internal steps, in the order build_data_store runs them.
  pyrt::def(m, "_parse_data_store_id", &parse_data_store_id, arg("data_store_id", "str"),
            "The (DataStoreType, name) pair of an id \"<data_store_type>/<name>\"; \"in-memory\" alone,\n"
            "or with an empty name, is named \"default\".",
            pyrt::result_type{"tuple[DataStoreType, str]"});
  pyrt::def(m, "_normalize_config", &normalize_config, arg("config", "DataStoreConfig | dict[str, Any] | None"),
            "A DataStoreConfig: a new default one for None, a record unchanged, a mapping validated.",
            pyrt::result_type{"DataStoreConfig"});
  pyrt::def(m, "_build_constructor_kwargs", &build_constructor_kwargs, arg("data_store_type", "DataStoreType"),
            arg("data_store_name", "str"), arg("credentials", "str | dict[str, Any] | None"),
            arg("config", "DataStoreConfig"),
            "The constructor keywords: the connection options, then the normalised credentials,\n"
            "then the name under the provider's name field (a later layer wins).",
            pyrt::result_type{"dict[str, Any]"});
  pyrt::def(m, "_construct_data_store", &construct_data_store, arg("data_store_type", "DataStoreType"),
            arg("kwargs", "dict[str, Any]"), "The type's store class called with ``kwargs``.",
            pyrt::result_type{"BaseDataStore"});

  // Credential normalisers.
  const char* normalizer_doc = "Constructor keywords from the credentials; ValueError for a shape the type refuses.";
  pyrt::def(m, "_normalize_in_memory_credentials", &normalize_in_memory_credentials,
            arg("credentials", "str | dict[str, Any] | None"), normalizer_doc, pyrt::result_type{"dict[str, Any]"});
  pyrt::def(m, "_normalize_file_system_credentials", &normalize_file_system_credentials,
            arg("credentials", "str | dict[str, Any] | None"), normalizer_doc, pyrt::result_type{"dict[str, Any]"});
  pyrt::def(m, "_normalize_chroma_credentials", &normalize_chroma_credentials,
            arg("credentials", "str | dict[str, Any] | None"), normalizer_doc, pyrt::result_type{"dict[str, Any]"});
  pyrt::def(m, "_normalize_elastic_credentials", &normalize_elastic_credentials, arg("data_store_type", "DataStoreType"),
            arg("credentials", "str | dict[str, Any] | None"), normalizer_doc, pyrt::result_type{"dict[str, Any]"});
  pyrt::def(m, "_normalize_milvus_credentials", &normalize_milvus_credentials,
            arg("credentials", "str | dict[str, Any] | None"), normalizer_doc, pyrt::result_type{"dict[str, Any]"});
  pyrt::def(m, "_normalize_redis_credentials", &normalize_redis_credentials,
            arg("credentials", "str | dict[str, Any] | None"), normalizer_doc, pyrt::result_type{"dict[str, Any]"});
  pyrt::def(m, "_normalize_object_storage_credentials", &normalize_object_storage_credentials,
            arg("credentials", "str | dict[str, Any] | None"), normalizer_doc, pyrt::result_type{"dict[str, Any]"});

  // Capability selection, checks and registration.
  pyrt::def(m, "_register_configured_capabilities", &register_configured_capabilities,
            arg("datastore", "BaseDataStore"), arg("data_store_type", "DataStoreType"), arg("config", "DataStoreConfig"),
            "Checks every requested capability, then registers encryption and the capabilities\n"
            "in list order.",
            pyrt::result_type{"None"});
  pyrt::def(m, "_normalize_capabilities", &normalize_capabilities, arg("capabilities", "list[str | CapabilityType] | None"),
            arg("data_store_type", "DataStoreType"),
            "A new list of CapabilityType: the type's defaults (a copy) for None, else each value\n"
            "converted in order, duplicates kept.",
            pyrt::result_type{"list[CapabilityType]"});
  pyrt::def(m, "_validate_capabilities_supported", &validate_capabilities_supported, arg("datastore", "BaseDataStore"),
            arg("data_store_type", "DataStoreType"), arg("capabilities", "list[CapabilityType]"),
            "ValueError for a capability the store does not support, RuntimeError for one without\n"
            "a registrar; the whole list is checked before any configuration.",
            pyrt::result_type{"None"});
  pyrt::def(m, "_resolve_vector_em_invoker", &resolve_vector_em_invoker, arg("vector_config", "VectorConfig | None"),
            "The configured invoker, one built from ``em_invoker_config``, or None.",
            pyrt::result_type{"BaseEMInvoker | None"});
  pyrt::def(m, "_validate_capability_config", &validate_capability_config, arg("capabilities", "list[CapabilityType]"),
            arg("config", "DataStoreConfig"), arg("resolved_em_invoker", "BaseEMInvoker | None"),
            "ValueError when vector search has no invoker or hybrid search no valid configuration.",
            pyrt::result_type{"None"});
  pyrt::def(m, "_normalize_hybrid_config", &normalize_hybrid_config, arg("hybrid_config", "HybridConfig"),
            arg("default_em_invoker", "BaseEMInvoker | None"),
            "A new list of SearchConfig, one per entry; a vector entry without an invoker gets the\n"
            "default (in a copy).",
            pyrt::result_type{"list[SearchConfig]"});
  pyrt::def(m, "_normalize_hybrid_config_dict", &normalize_hybrid_config_dict, arg("item", "dict[str, Any]"),
            arg("default_em_invoker", "BaseEMInvoker | None"),
            "A SearchConfig from a mapping entry (the mapping is not changed); per-entry\n"
            "``em_invoker_config`` is refused on vector entries and dropped on others.",
            pyrt::result_type{"SearchConfig"});
  pyrt::def(m, "_extra_fields", &extra_fields, arg("model", "Any"),
            "A new dictionary of the record's undeclared keys (empty for None).", pyrt::result_type{"dict[str, Any]"});
  pyrt::def(m, "_vector_kwargs", &vector_kwargs, arg("vector_config", "VectorConfig | None"),
            "The extra keyword arguments of the vector builder.", pyrt::result_type{"dict[str, Any]"});
  pyrt::def(m, "_hybrid_kwargs", &hybrid_kwargs, arg("hybrid_config", "HybridConfig | None"),
            "The extra keyword arguments of the hybrid builder.", pyrt::result_type{"dict[str, Any]"});
  const char* invoker_type = "BaseEMInvoker | None";
  pyrt::def(m, "_register_fulltext", &register_fulltext, arg("datastore", "BaseDataStore"),
            arg("config", "DataStoreConfig"), arg("resolved_em_invoker", invoker_type),
            "``with_fulltext`` with the extra keys of ``config.fulltext``.", pyrt::result_type{"None"});
  pyrt::def(m, "_register_vector", &register_vector, arg("datastore", "BaseDataStore"), arg("config", "DataStoreConfig"),
            arg("resolved_em_invoker", invoker_type),
            "``with_vector`` with the resolved invoker and the extra keys of ``config.vector``.",
            pyrt::result_type{"None"});
  pyrt::def(m, "_register_hybrid", &register_hybrid, arg("datastore", "BaseDataStore"), arg("config", "DataStoreConfig"),
            arg("resolved_em_invoker", invoker_type),
            "``with_hybrid`` with the normalised entries and the extra keys of ``config.hybrid``.",
            pyrt::result_type{"None"});
  pyrt::def(m, "_register_file", &register_file, arg("datastore", "BaseDataStore"), arg("config", "DataStoreConfig"),
            arg("resolved_em_invoker", invoker_type), "``with_file`` with the extra keys of ``config.file``.",
            pyrt::result_type{"None"});

  py::object factory = pyrt::def(m, "build_data_store", &build_data_store, arg("data_store_id", "str"),
            arg("credentials", "str | dict[str, Any] | None") = none,
            arg("config", "DataStoreConfig | dict[str, Any] | None") = none,
            "A ready data store from an id \"<data_store_type>/<name>\", credentials kept apart from\n"
            "the configuration, and a DataStoreConfig (or its dictionary form).\n\n"
            "Every check on the input runs before the store is constructed: the id, the\n"
            "configuration, the credential shape, the requested capabilities (support, the\n"
            "embedding invoker, vector and hybrid settings, encryption) and each capability\n"
            "section's extra keys against the builder that receives them. The store is then\n"
            "constructed, encryption is registered (when configured) and the capabilities after\n"
            "it, in the requested order (by default full text, or file for the file stores).",
            pyrt::result_type{"BaseDataStore"});
  vorn::datastore::data_store::build_data_store_function.set(factory);

  // The provider table: one row per type whose store this build has.
  py::object provider = pyrt::RecordBuilder(m, "DataStoreProvider", "Provider-specific datastore construction metadata.")
                            .field("datastore_class", py::module_::import("builtins").attr("type")[m.attr("BaseDataStore")],
                                   pyrt::RecordBuilder::required(), "The store class to construct.")
                            .field("credential_normalizer", m.attr("CredentialNormalizer"),
                                   pyrt::RecordBuilder::required(),
                                   "Turns the credentials into constructor keyword arguments.")
                            .field("name_field", t::optional(text), pyrt::RecordBuilder::required(),
                                   "Constructor keyword receiving the id's name; None: the name is not passed.")
                            .config("frozen", py::bool_(true))
                            .config("arbitrary_types_allowed", py::bool_(true))
                            .finish();
  o.records.push_back(keep(provider));  // its fields are read as the configuration records' are
  py::dict providers;
  py::object shared_elastic = m.attr("_normalize_elastic_credentials");
  for (const Row& row : kRows) {
    py::object store_class = store_class_at(row.module, row.cls);
    if (store_class.is_none()) continue;
    py::object member = py::reinterpret_borrow<py::object>(o.store_type).attr(row.type);
    py::object normalizer = row.normalizer
                                ? py::object(m.attr(row.normalizer))
                                : pyrt::closure(&bound_elastic_normalizer, {shared_elastic, member});
    if (!row.normalizer) {
      normalizer.attr("__name__") = "normalize_credentials";
      normalizer.attr("__qualname__") = "normalize_credentials";
    }
    providers[member] = provider(py::arg("datastore_class") = store_class, py::arg("credential_normalizer") = normalizer,
                                 py::arg("name_field") = row.name_field ? py::object(py::str(row.name_field)) : none);
  }
  pyrt::module_attr(m, "DATA_STORE_PROVIDERS", providers, "dict[DataStoreType, DataStoreProvider]",
                    "Per store type: its class, credential normaliser and name keyword.");

  for (const auto& [name, fn] : {std::pair{"_register_fulltext", &register_fulltext},
                                 std::pair{"_register_vector", &register_vector},
                                 std::pair{"_register_hybrid", &register_hybrid},
                                 std::pair{"_register_file", &register_file}})
    o.native.push_back({keep(m.attr(name)), fn, nullptr});
  for (const auto& [name, fn] : {std::pair{"_normalize_in_memory_credentials", &normalize_in_memory_credentials},
                                 std::pair{"_normalize_file_system_credentials", &normalize_file_system_credentials},
                                 std::pair{"_normalize_chroma_credentials", &normalize_chroma_credentials},
                                 std::pair{"_normalize_milvus_credentials", &normalize_milvus_credentials},
                                 std::pair{"_normalize_redis_credentials", &normalize_redis_credentials},
                                 std::pair{"_normalize_object_storage_credentials",
                                           &normalize_object_storage_credentials}})
    o.native.push_back({keep(m.attr(name)), nullptr, fn});

  py::dict registrars;
  registrars[o.fulltext] = m.attr("_register_fulltext");
  registrars[o.vector] = m.attr("_register_vector");
  registrars[o.hybrid] = m.attr("_register_hybrid");
  registrars[o.file] = m.attr("_register_file");
  pyrt::module_attr(m, "_CAPABILITY_REGISTRARS", registrars, "dict[CapabilityType, CapabilityRegistrar]",
                    "Per capability, the function that registers it (graph has none).");

  pyrt::set_exports(m, {"DEFAULT_CAPABILITIES_BY_TYPE", "DataStoreType", "build_data_store"});
}
