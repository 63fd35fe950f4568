// vorn_datastore.data_store.chroma.data_store: the Chroma data store. It makes
// one client (in memory, persistent in a directory, or of a Chroma server over
// HTTP) and hands it to every capability registered on it; it counts the
// records of its collection and translates filters for callers.
//
// The client library is loaded, through the import guard, when a client is
// first made, so importing the package needs no Chroma installation.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/chroma/_support/requests.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/chroma/query_translator.hpp"
#include "vorn_datastore/data_store/chroma/_chroma_import.hpp"
#include "vorn_datastore/data_store/chroma/classes.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace chroma = vorn::datastore::chroma;
using pyrt::arg;

namespace {

using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;
using vorn::datastore::handles::schema_FilterClause;
// Filled when the query_translator module runs, which the module body below makes sure of by
// importing it first. Calling the slot with () gives the Python class, a second () an instance.
static constexpr pyrt::Exported& chroma_ChromaQueryTranslator = vorn::datastore::chroma::query_translator_class;
using pyrt::stdlib::functools_partial;
using pyrt::stdlib::asyncio_CancelledError;
// Raises ValueError for text that is no IP address, and is_loopback relies on that to tell host
// names from addresses.
pyrt::Lazy ipaddress_ip_address{"ipaddress", "ip_address"};
// The fulltext module fills this slot when it finishes its class; init_fulltext reads it at call
// time.
pyrt::Exported& fulltext_Capability = chroma::fulltext_capability_class;
pyrt::Exported& vector_Capability = chroma::vector_capability_class;

// Filled by cls.finish at the end of the module body. The methods use it to reach the client
// factory and to call the base versions of the builders, so no store can be made before that.
pyrt::ClassRef store_class;
// Holds a reference that the module body releases into it, so the enum stays alive for the rest of
// the process. It must be set before the class is declared, because the declarations read MEMORY
// as a default value.
py::handle ClientType;   // ChromaClientType
// A Python callable made from count(), since functools.partial needs an object to bind the store
// and the filter to.
py::handle count_body;   // the worker-thread body of get_size

// The client library as the import guard loaded it, once per process.
py::handle chromadb() {
  // A raw pointer whose reference is given up on purpose: no destructor touches Python when the
  // process ends. If the import raises, the pointer stays null and the next call tries again.
  static PyObject* module = nullptr;
  if (!module) module = chroma::safe_import_chromadb().release().ptr();
  return module;
}

// Python's ==. The comparison may raise, which gives -1; without the check, -1 != 0 would be read
// as "equal" while an error is still pending.
bool equals(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// None and falsy values such as "" both count as a missing argument.
bool empty_text(py::handle value) { return value.is_none() || !pyrt::truth(value); }

// Whether `host` names this machine's loopback interface.
bool is_loopback(py::handle host) {
  // A host that is no string is not recognised as loopback, so headers for it need TLS or the
  // explicit permission.
  if (!PyUnicode_Check(host.ptr())) return false;
  // The name is tested by itself because it is no IP address: ip_address would raise ValueError
  // and the answer would be false.
  if (pyrt::equals_ascii(host, "localhost")) return true;
  py::object text = py::reinterpret_borrow<py::object>(host);
  // An IPv6 host may come in brackets, which ip_address rejects: "[::1]" has length 5 and becomes
  // "::1". The length test leaves "[]" alone, since nothing would remain of it.
  if (PyUnicode_GET_LENGTH(host.ptr()) > 2 && pyrt::truth(text.attr("startswith")("[")) &&
      pyrt::truth(text.attr("endswith")("]")))
    text = text[py::slice(1, -1, 1)];
  try {
    return pyrt::truth(ipaddress_ip_address()(text).attr("is_loopback"));
  } catch (py::error_already_set& e) {
    // Text that is no address, such as "example.com", is a host name and counts as remote,
    // whatever it may resolve to. Other errors go on to the caller.
    if (e.matches(PyExc_ValueError)) return false;
    throw;
  }
}

// Chooses the client by comparing client_type with the enum members in turn. In each branch the
// arguments are checked before settings() is called, and settings() is the first step that loads
// the client library, so a bad argument is reported even where Chroma is not installed.
py::object create_client(py::object client_type, py::object persist_directory, py::object host, py::object port,
                         py::object headers, py::object client_settings, py::object ssl,
                         py::object allow_insecure_headers) {
  py::dict settings_args;
  // None or an empty mapping leaves the arguments empty, and Settings is then called with its own
  // defaults.
  if (!client_settings.is_none() && pyrt::truth(client_settings)) settings_args = py::dict(client_settings);
  // A lambda, so that the library is loaded when a branch calls it and not before the checks of
  // that branch.
  auto settings = [&] { return chromadb().attr("Settings")(**settings_args); };
  // Compared by value and not by identity, as the parameter may be a plain string instead of a
  // member.
  if (equals(client_type, ClientType.attr("MEMORY"))) {
    py::object s = settings();
    return chromadb().attr("Client")(py::arg("settings") = s);
  }
  if (equals(client_type, ClientType.attr("PERSISTENT"))) {
    // "" is refused like None, before it could reach the client as a path.
    if (empty_text(persist_directory))
      throw py::value_error("The `persist_directory` param is required for `PERSISTENT` client type.");
    py::object s = settings();
    return chromadb().attr("PersistentClient")(py::arg("path") = persist_directory, py::arg("settings") = s);
  }
  if (equals(client_type, ClientType.attr("HTTP"))) {
    // Port 0 counts as missing, just as None does. None is tested first, so the comparison with 0
    // sees a given port.
    if (empty_text(host) || port.is_none() || equals(port, py::int_(0)))
      throw py::value_error("The `host` and `port` params are required for `HTTP` client type.");
    // Turned into a bool once, so the header check below and the client work from the same answer.
    const bool tls = pyrt::truth(ssl);
    if (!headers.is_none() && pyrt::truth(headers) && !tls && !pyrt::truth(allow_insecure_headers) &&
        !is_loopback(host))
      throw py::value_error(
          "Refusing to send `headers` over plain HTTP to a host other than loopback: set `ssl=True`, or "
          "`allow_insecure_headers=True` to send them in clear.");
    // Built after the header check, so a refused call has made neither settings nor a client.
    py::object s = settings();
    return chromadb().attr("HttpClient")(py::arg("host") = host, py::arg("port") = port, py::arg("ssl") = tls,
                                         py::arg("headers") = headers, py::arg("settings") = s);
  }
  // Reached when client_type equals none of the three members; the message shows the value that
  // was given.
  throw py::value_error("Unknown client type: " + pyrt::shown(client_type));
}

// Sets up the base, then the collection name, then the client. The collection is not opened here:
// count() and the capabilities open it by name through the client. If the factory raises, the
// constructor fails with that error and no client attribute is set.
void init(py::object self, py::object collection_name, py::object client_type, py::object persist_directory,
          py::object host, py::object port, py::object headers, py::object client_settings, py::object ssl,
          py::object allow_insecure_headers) {
  base_BaseDataStore().attr("__init__")(self);
  self.attr("collection_name") = collection_name;
  // Through the class itself: a subclass's factory does not change what is made.
  self.attr("client") = store_class.get().attr("_create_chroma_client")(
      py::arg("client_type") = client_type, py::arg("persist_directory") = persist_directory,
      py::arg("host") = host, py::arg("port") = port, py::arg("headers") = headers,
      py::arg("client_settings") = client_settings, py::arg("ssl") = ssl,
      py::arg("allow_insecure_headers") = allow_insecure_headers);
}

py::list supported_capabilities(py::object) {
  py::list out;
  out.append(base_CapabilityType().attr("FULLTEXT"));
  out.append(base_CapabilityType().attr("VECTOR"));
  return out;
}

// Turns a single FilterClause into a query filter, so count() and translate_query_filter handle
// one form. None and other values pass through unchanged.
py::object normalized(py::object filters) {
  if (pyrt::isinstance(filters, schema_FilterClause())) return filters.attr("to_query_filter")();
  return filters;
}

// Runs on a worker thread.
py::object count(py::object self, py::object filters) {
  // Done first, because the None test and the translation below both expect the normalized form.
  filters = normalized(filters);
  py::object client = self.attr("client");
  // Opened by name on each count, so a change of collection_name takes effect at the next call. A
  // collection that does not exist yet is created, and the count is then 0 and not an error.
  py::object collection = client.attr("get_or_create_collection")(py::arg("name") = self.attr("collection_name"));
  // Without a filter Chroma counts by itself and no records are fetched.
  if (filters.is_none()) return pyrt::call_method(collection, pyrt::name<"count">());
  // An empty include list asks for no documents, metadata or embeddings. Chroma returns the ids in
  // any case, and they are enough for counting.
  py::list include;
  py::object translator = chroma_ChromaQueryTranslator()();
  // The three None values stand for limit, offset and extra arguments. A limit here would cap the
  // result: with a limit of 50, a filter that matches 120 records would count 50.
  py::dict kwargs = chroma::build_get_kwargs(filters, translator, include, py::none(), py::none(), py::none());
  // The filter admits no id, so the answer is known without a request.
  if (chroma::matches_nothing(kwargs)) return py::int_(0);
  py::object result = collection.attr("get")(**kwargs);
  // A borrowed pointer, valid as long as result lives. A reply that is no dict, or that has no
  // ids, counts as 0.
  PyObject* ids = PyDict_Check(result.ptr()) ? PyDict_GetItemString(result.ptr(), "ids") : nullptr;
  if (!ids || ids == Py_None) return py::int_(0);
  // Ids are unique within a collection, so the length of the list is the number of matching
  // records.
  return py::int_(PyObject_Length(ids));
}

// Runs count() on a worker thread so the event loop stays free, then sorts the outcome into three
// cases: a value is returned, a cancellation is raised again, and another error goes to the base's
// handler.
pyrt::Task get_size(py::object self, py::object filters) {
  pyrt::Held<> body = functools_partial()(count_body, self, filters);
  py::object call = vorn::core_lib::asyncify(body)();
  // The error comes back as a value because C++ allows no co_await inside a catch block, and the
  // handling below needs the error in hand.
  pyrt::Outcome outcome = co_await pyrt::try_await(std::move(call));
  if (outcome) co_return outcome.value;
  // Must come before the general handler: otherwise cancelling the task would be reported as a
  // failed count, and the code that cancelled it would not see its cancellation.
  if (outcome.matches(asyncio_CancelledError())) outcome.raise();
  // For a store on "docs" this reads: collection 'docs'.
  py::str context = pyrt::concat({py::str("collection '"), pyrt::str_of(self.attr("collection_name")), py::str("'")});
  // The handler is expected to raise; the None below is returned only if an override of it comes
  // back normally.
  pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), outcome.error, context);
  co_return py::none();
}

// The base looks the capability up by its type, the same member that supported_capabilities lists;
// vector() works alike.
py::object fulltext(py::object self) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), base_CapabilityType().attr("FULLTEXT"));
}
py::object vector(py::object self) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), base_CapabilityType().attr("VECTOR"));
}

// The collection a builder names, or the store's own for None or "".
py::object collection_for(py::handle self, py::handle collection_name) {
  // A non-empty str is taken as it is. None, "" and values of other types fall through to the
  // store's own name.
  if (PyUnicode_Check(collection_name.ptr()) && PyUnicode_GET_LENGTH(collection_name.ptr()) > 0)
    return py::reinterpret_borrow<py::object>(collection_name);
  return self.attr("collection_name");
}

// Fills in the collection and the store's client, then lets the base register the capability. The
// base hands these named arguments on to _initialize_fulltext_capabilities, so the names here must
// match the keys that init_fulltext reads. The call goes through super because the same method on
// self would lead straight back here.
py::object with_fulltext(py::object self, py::object collection_name, py::object num_candidates) {
  return pyrt::super_(store_class, self)
      .attr("with_fulltext")(py::arg("collection_name") = collection_for(self, collection_name),
                             py::arg("client") = self.attr("client"), py::arg("num_candidates") = num_candidates);
}

// As with_fulltext, plus the embedding invoker; its argument names must match the keys read by
// init_vector.
py::object with_vector(py::object self, py::object em_invoker, py::object collection_name, py::object num_candidates) {
  return pyrt::super_(store_class, self)
      .attr("with_vector")(py::arg("em_invoker") = em_invoker,
                           py::arg("collection_name") = collection_for(self, collection_name),
                           py::arg("client") = self.attr("client"), py::arg("num_candidates") = num_candidates);
}

// Gives a required argument or raises KeyError with its name, as a lookup in a Python dict would.
// The error is set by hand because error_already_set takes over whatever error is pending.
py::object entry(const py::kwargs& kwargs, const char* name) {
  if (!kwargs.contains(name)) {
    PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
    throw py::error_already_set();
  }
  return kwargs[name];
}

// 50 is also the default that with_fulltext and with_vector declare; keep the three in step.
py::object num_candidates_of(const py::kwargs& kwargs) {
  return kwargs.contains("num_candidates") ? py::object(kwargs["num_candidates"]) : py::object(py::int_(50));
}

// Called through the base with the arguments that with_fulltext gave. The encryption capability is
// asked of the store at this moment and handed to the constructor, which is how a capability
// registered later gets the store's encryption.
py::object init_fulltext(py::object self, py::kwargs kwargs) {
  py::object encryption = pyrt::call_method(self, pyrt::name<"_initialize_encryption_capability">());
  return fulltext_Capability()(py::arg("collection_name") = entry(kwargs, "collection_name"),
                               py::arg("client") = entry(kwargs, "client"),
                               py::arg("num_candidates") = num_candidates_of(kwargs),
                               py::arg("encryption") = encryption);
}

// The same steps as init_fulltext, with "em_invoker" as one more required key.
py::object init_vector(py::object self, py::kwargs kwargs) {
  py::object encryption = pyrt::call_method(self, pyrt::name<"_initialize_encryption_capability">());
  return vector_Capability()(py::arg("collection_name") = entry(kwargs, "collection_name"),
                             py::arg("em_invoker") = entry(kwargs, "em_invoker"),
                             py::arg("client") = entry(kwargs, "client"),
                             py::arg("num_candidates") = num_candidates_of(kwargs), py::arg("encryption") = encryption);
}

// Passes both arguments to the base unchanged; the declaration below gives the method its
// ChromaDataStore result type.
py::object with_encryption(py::object self, py::object encryptor, py::object fields) {
  return pyrt::super_(store_class, self).attr("with_encryption")(py::arg("encryptor") = encryptor,
                                                                 py::arg("fields") = fields);
}

// A class method that ignores its class argument: it needs no store and no client, so a filter can
// be translated before a connection exists.
py::object translate_query_filter(py::object, py::object query_filter) {
  query_filter = normalized(query_filter);
  py::object components = pyrt::call_method(chroma_ChromaQueryTranslator()(), pyrt::name<"translate">(), query_filter);
  // None tells the caller that the filter puts no condition on the request, which differs from a
  // dict of conditions.
  if (components.is_none()) return py::none();
  return chroma::components_to_dict(components);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.chroma.data_store", "The Chroma data store.") {
  // Runs that module so that the translator slot is filled before count() or
  // translate_query_filter uses it.
  pyrt::import("vorn_datastore.data_store.chroma.query_translator");
  const py::object none = py::none();
  // Comes before the class declaration, which evaluates ClientType.attr("MEMORY") for two default
  // values. release() hands the reference to the global handle.
  ClientType = pyrt::make_str_enum(m, "ChromaClientType",
                                   {{"MEMORY", "memory"}, {"PERSISTENT", "persistent"}, {"HTTP", "http"}},
                                   "Kinds of Chroma client: in memory, persistent in a directory, or of a server.")
                   .release();
  // Kept in the global handle and left out of the exports; get_size is its one user.
  count_body = pyrt::native_function("count", &count, py::arg("self"), py::arg("filters")).release();
  const char* client_doc =
      "A Chroma client. ``client_settings`` are keyword arguments of ``chromadb.Settings``.\n"
      "MEMORY needs nothing, PERSISTENT a ``persist_directory``, HTTP a ``host`` and a\n"
      "``port``; HTTP sends ``headers`` with each request and uses TLS with ``ssl``. Headers\n"
      "go over plain HTTP only to a loopback host, unless ``allow_insecure_headers``.";
  // The method names below are what the base and the callers look up, so a renamed C++ function
  // must stay bound to the same Python name.
  pyrt::ClassBuilder cls(m, "ChromaDataStore",
                         "Data store over a Chroma database: in memory, persisted in a directory, or on a\n"
                         "Chroma server over HTTP. The store makes one client and shares it with the full-text\n"
                         "and vector capabilities registered on it; each capability opens its own collection,\n"
                         "by default ``collection_name``. The client is never closed by the store.");
  cls.base(base_BaseDataStore())
      .annotate("collection_name", "str")
      .annotate("client", "Any")
      .method("__init__", &init, arg("collection_name", "str"),
              arg("client_type", "ChromaClientType | str") = ClientType.attr("MEMORY"),
              arg("persist_directory", "str | None") = none, arg("host", "str | None") = none,
              arg("port", "int | None") = none, arg("headers", "dict[str, str] | None") = none,
              arg("client_settings", "dict[str, Any] | None") = none, arg("ssl", "bool") = false,
              arg("allow_insecure_headers", "bool") = false, pyrt::result_type{"None"},
              "A store on ``collection_name`` with a new client (see ``_create_chroma_client``).")
      .property("supported_capabilities", &supported_capabilities,
                "Full-text and vector (a new list on each read).", pyrt::result_type{"list[CapabilityType]"})
      .override(hooks::store::get_size, &get_size,
                "The number of records of the store's collection, or of those that match ``filters``\n"
                "(counted on a worker thread; a filter that admits no id counts 0). A failure is raised\n"
                "as RuntimeError \"Failed to get size: ...\".")
      .property("fulltext", &fulltext, "The registered full-text capability.", pyrt::result_type{"Any"})
      .property("vector", &vector, "The registered vector capability.", pyrt::result_type{"Any"})
      .method("with_fulltext", &with_fulltext, arg("collection_name", "str | None") = none,
              arg("num_candidates", "int") = 50, pyrt::result_type{"ChromaDataStore"},
              "Register a full-text capability on ``collection_name`` (the store's collection for\n"
              "None or \"\"), sharing the store's client; returns the store.")
      .method("with_vector", &with_vector, arg("em_invoker", "BaseEMInvoker"),
              arg("collection_name", "str | None") = none, arg("num_candidates", "int") = 50,
              pyrt::result_type{"ChromaDataStore"},
              "Register a vector capability embedding with ``em_invoker`` on ``collection_name``\n"
              "(the store's collection for None or \"\"), sharing the store's client; returns the store.")
      .method("_initialize_fulltext_capabilities", &init_fulltext, arg("kwargs", "Any"),
              pyrt::result_type{"ChromaFulltextCapability"},
              "A ChromaFulltextCapability from \"collection_name\", \"client\" and \"num_candidates\",\n"
              "with the store's encryption.")
      .method("_initialize_vector_capabilities", &init_vector, arg("kwargs", "Any"),
              pyrt::result_type{"ChromaVectorCapability"},
              "A ChromaVectorCapability from \"collection_name\", \"em_invoker\", \"client\" and\n"
              "\"num_candidates\", with the store's encryption.")
      .method("with_encryption", &with_encryption, arg("encryptor", "BaseEncryptor"),
              arg("fields", "set[str] | list[str]"), pyrt::result_type{"ChromaDataStore"},
              "Encrypt ``fields`` with ``encryptor`` in every capability, registered now or later;\n"
              "returns the store.")
      .staticmethod("_create_chroma_client", &create_client,
                    arg("client_type", "ChromaClientType | str") = ClientType.attr("MEMORY"),
                    arg("persist_directory", "str | None") = none, arg("host", "str | None") = none,
                    arg("port", "int | None") = none, arg("headers", "dict[str, str] | None") = none,
                    arg("client_settings", "dict[str, Any] | None") = none, arg("ssl", "bool") = false,
                    arg("allow_insecure_headers", "bool") = false, pyrt::result_type{"Any"}, client_doc)
      .classmethod("translate_query_filter", &translate_query_filter,
                   arg("query_filter", "FilterClause | QueryFilter | None"),
                   pyrt::result_type{"dict[str, Any] | None"},
                   "The Chroma request parts of a filter (\"where\", \"where_document\", \"ids\"), or None\n"
                   "when it has none.");
  // These four entries put in words how a signature departs from the base's; change the text along
  // with the parameters.
  cls.states_difference("with_fulltext", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("with_vector", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("_initialize_vector_capabilities", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("translate_query_filter", "the filter alone, without keyword options of a native syntax");
  // Fills store_class, on which the constructor and the builders depend, so it comes after the
  // last declaration.
  cls.finish(store_class);
  pyrt::set_exports(m, {"ChromaClientType", "ChromaDataStore"});
}
