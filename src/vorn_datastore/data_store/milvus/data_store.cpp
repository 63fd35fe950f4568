// vorn_datastore.data_store.milvus.data_store: MilvusDataStore, the settings
// of one Milvus server and one default collection, the one asynchronous
// client it and its capabilities share, and the registration of the
// capabilities.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/milvus/_support/expression.hpp"
#include "vorn_datastore/data_store/milvus/_support/records.hpp"
#include "vorn_datastore/data_store/milvus/_support/vectors.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/milvus/classes.hpp"
#include "vorn_datastore/_support/kwargs.hpp"
#include "vorn_datastore/utils/batching.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace mv = vorn::datastore::milvus;

namespace {
namespace milvus_data_store {

using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;
using vorn::datastore::handles::core_LoggerManager;
// These are references to the shared handles, not copies. Calling one gives the capability class,
// which the init functions below then call to build the instance.
pyrt::Exported& fulltext_Capability = vorn::datastore::milvus::fulltext_capability_class;
pyrt::Exported& vector_Capability = vorn::datastore::milvus::vector_capability_class;
pyrt::Exported& hybrid_Capability = vorn::datastore::milvus::hybrid_capability_class;
// The underscore variant returns None when no loop runs in this thread, where
// asyncio.get_running_loop would raise RuntimeError. with_vector relies on that None.
pyrt::Lazy asyncio_get_running_loop{"asyncio", "_get_running_loop"};
using vorn::datastore::handles::schema_FilterClause;

// Both limits are used twice in the module block: as exported attributes and as the constructor's
// defaults, so the two cannot drift apart.
constexpr long kDefaultIdMaxLength = 100;
constexpr long kDefaultContentMaxLength = 65535;

// Handed to finish at the end of the module block and used as the starting point of the super
// calls. Starting from this class rather than from the type of self keeps a Python subclass from
// calling the same method again without end.
pyrt::ClassRef store_class;

// Sets up the state that the rest of the class reads from self: the with_ methods pass on the
// client and uri, and the init_ methods fall back to the two length limits. The client is made
// last but for the logger, after the settings are stored.
void init(py::object self, py::object uri, py::object collection_name, py::object token, py::object timeout,
          py::object id_max_length, py::object content_max_length) {
  // The package check comes before the client class is looked up, since that lookup is what
  // imports pymilvus. Both come before the base constructor and the attributes, so a failure here
  // leaves no half-configured store.
  vorn::core_lib::check_optional_packages(py::str("pymilvus"), py::str("milvus"));
  py::object client_class = py::reinterpret_borrow<py::object>(mv::pymilvus_AsyncMilvusClient());
  pyrt::call_super(store_class, self, pyrt::name<"__init__">());
  self.attr("uri") = uri;
  self.attr("token") = token;
  self.attr("collection_name") = collection_name;
  self.attr("timeout") = timeout;
  self.attr("id_max_length") = id_max_length;
  self.attr("content_max_length") = content_max_length;
  py::dict options;
  options["uri"] = uri;
  options["timeout"] = timeout;
  // Without a token the key is left out altogether, so the client applies its own default instead
  // of receiving None.
  if (!token.is_none()) options["token"] = token;
  self.attr("client") = client_class(**options);
  // The logger is named after the runtime type, so a subclass logs under its own name.
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
}

// The answer does not depend on self: it names what this class can register, not what has been
// registered on an instance.
py::list supported_capabilities(py::object) {
  py::list out;
  out.append(base_CapabilityType().attr("FULLTEXT"));
  out.append(base_CapabilityType().attr("HYBRID"));
  out.append(base_CapabilityType().attr("VECTOR"));
  return out;
}

// Asks for the aggregate count(*) as the single output field, so the server answers with one row
// holding the number rather than with the records: [{"count(*)": 42}] gives 42. Translating the
// filter happens inside the try block, so a filter that cannot be translated is reported through
// the same handler as a failed query.
pyrt::Task get_size(py::object self, py::object filters) {
  try {
    const std::string expression = mv::expression_text(filters);
    pyrt::Held<py::dict> call;
    call["collection_name"] = self.attr("collection_name");
    call["filter"] = py::str(expression);
    pyrt::Held<py::list> fields;
    fields.append("count(*)");
    call["output_fields"] = fields;
    py::object request = self.attr("client").attr("query")(**call);
    py::object rows = co_await pyrt::await_(std::move(request));
    // No answer and an empty answer both count as size 0; indexing the first row without this
    // check would fail on them.
    if (rows.is_none() || py::len(rows) == 0) co_return py::int_(0);
    co_return mv::get_or(rows[py::int_(0)], "count(*)", py::int_(0));
  } catch (py::error_already_set& e) {
    // Errors outside Exception pass through untouched. asyncio.CancelledError is one of them in
    // current Python, so cancelling the task is not turned into a size error.
    if (!e.matches(PyExc_Exception)) throw;
    py::str context("collection '" + pyrt::shown(self.attr("collection_name")) + "'");
    // The handler is an ordinary call, not an awaited one, because C++ does not allow co_await
    // inside a catch block. It is looked up on self, so a subclass can replace it.
    pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), e.value(), context);
    throw;  // the handler always raises
  }
}

// The three properties differ just in the enum member they ask for. The lookup itself belongs to
// the base class and is reached by name through self, so it also decides what happens when the
// capability was not registered.
py::object capability(py::object self, const char* kind) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), base_CapabilityType().attr(kind));
}
py::object fulltext(py::object self) { return capability(self, "FULLTEXT"); }
py::object vector(py::object self) { return capability(self, "VECTOR"); }
py::object hybrid(py::object self) { return capability(self, "HYBRID"); }

// Passes both values on by keyword, so the base method's parameters must keep these names. The
// encryption reaches a capability when its init_ method runs and calls
// _initialize_encryption_capability, not through the arguments collected by the with_ methods.
py::object with_encryption(py::object self, py::object encryptor, py::object fields) {
  return pyrt::super_(store_class, self).attr("with_encryption")(py::arg("encryptor") = encryptor,
                                                                  py::arg("fields") = fields);
}

// The fallback is read at the moment of registration, and the name found then is what gets passed
// on.
py::object resolve_collection(py::object self, py::object collection_name) {
  if (collection_name.is_none() || !pyrt::truth(collection_name)) return self.attr("collection_name");
  return collection_name;
}

// Collects the values under the names that init_fulltext reads from its kwargs; the base method
// stands between the two. Renaming a key here without renaming it there would lose the value or
// fail the required lookup.
py::object with_fulltext(py::object self, py::object collection_name, py::object query_field,
                         py::object default_batch_size) {
  // Checked before the base method is called, so a bad batch size leaves the store without a new
  // registration.
  vorn::datastore::batching::validate_batch_size(default_batch_size);
  py::dict values;
  values["collection_name"] = resolve_collection(self, collection_name);
  values["client"] = self.attr("client");
  values["query_field"] = query_field;
  values["id_max_length"] = self.attr("id_max_length");
  values["content_max_length"] = self.attr("content_max_length");
  values["uri"] = self.attr("uri");
  values["default_batch_size"] = default_batch_size;
  return pyrt::super_(store_class, self).attr("with_fulltext")(**values);
}

// Puts the store's own client in front of the two arguments and awaits the shared lookup. It is a
// method on the class because with_vector fetches it from self and passes it to syncify as a
// callable.
pyrt::Task infer_dimension_from_collection(py::object self, py::object collection_name, py::object vector_field) {
  // Read from self before the first suspension, so the lookup keeps the client it started with
  // even if the attribute is replaced meanwhile.
  py::object client = self.attr("client");
  co_return co_await mv::infer_dimension(std::move(client), collection_name, vector_field);
}

// Registers in three steps: check the batch size, settle the collection and dimension, then hand
// everything to the base method. A given dimension is passed on without asking the server, so a
// length that differs from the collection's field is not noticed here.
py::object with_vector(py::object self, py::object em_invoker, py::object collection_name, py::object dimension,
                       py::object distance_metric, py::object vector_field, py::object index_type,
                       py::object index_params, py::object query_field, py::object default_batch_size) {
  vorn::datastore::batching::validate_batch_size(default_batch_size);
  // Resolved before the dimension, because the lookup has to read the same collection that the
  // capability will use.
  py::object collection = resolve_collection(self, collection_name);
  // Without a dimension it is read from the collection: here when no event loop
  // runs in this thread; else at the capability's first awaited operation
  // (blocking a running loop would stall it).
  if (dimension.is_none() && asyncio_get_running_loop()().is_none())
    dimension = vorn::core_lib::syncify(self.attr("_infer_dimension_from_collection"))(collection, vector_field);
  py::dict values;
  values["collection_name"] = collection;
  values["client"] = self.attr("client");
  // May still be None when an event loop is running. The key is passed anyway, because init_vector
  // asks for it as a required one.
  values["dimension"] = dimension;
  values["distance_metric"] = distance_metric;
  values["vector_field"] = vector_field;
  values["id_max_length"] = self.attr("id_max_length");
  values["content_max_length"] = self.attr("content_max_length");
  values["default_batch_size"] = default_batch_size;
  values["uri"] = self.attr("uri");
  values["index_type"] = index_type;
  values["index_params"] = index_params;
  values["query_field"] = query_field;
  // em_invoker stays outside the dict because init_vector takes it as a parameter of its own, not
  // from kwargs.
  return pyrt::super_(store_class, self).attr("with_vector")(py::arg("em_invoker") = em_invoker, **values);
}

// Unlike with_vector it has no dimension argument and asks the server nothing. config travels
// beside the dict for the same reason as em_invoker there: init_hybrid names it as a parameter.
py::object with_hybrid(py::object self, py::object config, py::object collection_name, py::object query_field,
                       py::object index_type, py::object index_params, py::object distance_metric,
                       py::object default_batch_size) {
  vorn::datastore::batching::validate_batch_size(default_batch_size);
  py::dict values;
  values["collection_name"] = resolve_collection(self, collection_name);
  values["client"] = self.attr("client");
  values["uri"] = self.attr("uri");
  values["query_field"] = query_field;
  values["index_type"] = index_type;
  values["index_params"] = index_params;
  values["distance_metric"] = distance_metric;
  values["id_max_length"] = self.attr("id_max_length");
  values["content_max_length"] = self.attr("content_max_length");
  values["default_batch_size"] = default_batch_size;
  return pyrt::super_(store_class, self).attr("with_hybrid")(py::arg("config") = config, **values);
}

// Bound as a classmethod, so the unnamed first argument is the class and no store or client is
// needed. An empty result from expression_of becomes None instead of an empty string, which lets
// callers tell no filter from an expression.
py::object translate_query_filter(py::object, py::object query_filter) {
  auto expression = mv::expression_of(query_filter);
  if (!expression) return py::none();
  return py::str(*expression);
}

using vorn::datastore::kwargs::optional;
using vorn::datastore::kwargs::required;

// The required values are read before the class is called, so a missing one stops the build with
// no capability made. Fallback arguments are evaluated even when the key is present, so self must
// already have both length limits. Through with_fulltext each key is supplied, and the fallbacks
// matter to callers that pass fewer values.
py::object init_fulltext(py::object self, py::kwargs kwargs) {
  py::object encryption = pyrt::call_method(self, pyrt::name<"_initialize_encryption_capability">());
  py::object collection_name = required(kwargs, "collection_name");
  py::object client = required(kwargs, "client");
  py::object uri = required(kwargs, "uri");
  return fulltext_Capability()(
      py::arg("collection_name") = collection_name, py::arg("client") = client, py::arg("uri") = uri,
      py::arg("query_field") = optional(kwargs, "query_field", py::str("content")),
      py::arg("id_max_length") = optional(kwargs, "id_max_length", self.attr("id_max_length")),
      py::arg("content_max_length") = optional(kwargs, "content_max_length", self.attr("content_max_length")),
      py::arg("encryption") = encryption,
      py::arg("default_batch_size") = optional(kwargs, "default_batch_size", py::none()));
}

// uri is optional here, while the full-text and hybrid versions require it. The fallbacks "L2",
// "dense_vector", "IVF_FLAT" and "content" repeat the defaults declared for with_vector; a change
// to one side needs the same change on the other, or direct callers get different settings.
py::object init_vector(py::object self, py::object em_invoker, py::kwargs kwargs) {
  // Fetched anew for each capability, so what it gets is the encryption in effect when this method
  // runs.
  py::object encryption = pyrt::call_method(self, pyrt::name<"_initialize_encryption_capability">());
  py::object collection_name = required(kwargs, "collection_name");
  py::object client = required(kwargs, "client");
  py::object dimension = required(kwargs, "dimension");
  return vector_Capability()(
      py::arg("collection_name") = collection_name, py::arg("client") = client,
      py::arg("uri") = optional(kwargs, "uri", py::none()), py::arg("em_invoker") = em_invoker,
      py::arg("dimension") = dimension,
      py::arg("distance_metric") = optional(kwargs, "distance_metric", py::str("L2")),
      py::arg("vector_field") = optional(kwargs, "vector_field", py::str("dense_vector")),
      py::arg("id_max_length") = optional(kwargs, "id_max_length", self.attr("id_max_length")),
      py::arg("content_max_length") = optional(kwargs, "content_max_length", self.attr("content_max_length")),
      py::arg("encryption") = encryption,
      py::arg("default_batch_size") = optional(kwargs, "default_batch_size", py::none()),
      py::arg("index_type") = optional(kwargs, "index_type", py::str("IVF_FLAT")),
      py::arg("index_params") = optional(kwargs, "index_params", py::none()),
      py::arg("query_field") = optional(kwargs, "query_field", py::str("content")));
}

// Differs from the vector version in its metric: the fallback is "IP", not "L2", matching the
// default declared for with_hybrid. config is passed through unread, so its entries are not
// checked at this point.
py::object init_hybrid(py::object self, py::object config, py::kwargs kwargs) {
  py::object encryption = pyrt::call_method(self, pyrt::name<"_initialize_encryption_capability">());
  py::object collection_name = required(kwargs, "collection_name");
  py::object client = required(kwargs, "client");
  py::object uri = required(kwargs, "uri");
  return hybrid_Capability()(
      py::arg("collection_name") = collection_name, py::arg("client") = client, py::arg("uri") = uri,
      py::arg("config") = config, py::arg("query_field") = optional(kwargs, "query_field", py::str("content")),
      py::arg("index_type") = optional(kwargs, "index_type", py::str("IVF_FLAT")),
      py::arg("index_params") = optional(kwargs, "index_params", py::none()),
      py::arg("distance_metric") = optional(kwargs, "distance_metric", py::str("IP")),
      py::arg("id_max_length") = optional(kwargs, "id_max_length", self.attr("id_max_length")),
      py::arg("content_max_length") = optional(kwargs, "content_max_length", self.attr("content_max_length")),
      py::arg("encryption") = encryption,
      py::arg("default_batch_size") = optional(kwargs, "default_batch_size", py::none()));
}

PYRT_MODULE("vorn_datastore.data_store.milvus.data_store", "The Milvus data store.") {
  using pyrt::arg;
  const py::object none = py::none();
  m.attr("DEFAULT_ID_MAX_LENGTH") = py::int_(kDefaultIdMaxLength);
  m.attr("DEFAULT_CONTENT_MAX_LENGTH") = py::int_(kDefaultContentMaxLength);
  // Module-level type annotations, which a Python source file would gain from annotated
  // assignments, have to be set by hand here.
  py::dict annotations;
  annotations["DEFAULT_ID_MAX_LENGTH"] = "int";
  annotations["DEFAULT_CONTENT_MAX_LENGTH"] = "int";
  m.attr("__annotations__") = annotations;
  pyrt::ClassBuilder cls(m, "MilvusDataStore",
                         "Data store over one Milvus server and one default collection.\n\n"
                         "The constructor makes the one ``AsyncMilvusClient`` that the store and every\n"
                         "capability it registers share (nothing closes it). Registering a capability\n"
                         "contacts no server: collections and indexes are made by the capabilities,\n"
                         "on their first write or by their ``ensure_index``.");
  // The arguments declared for each method follow the order of the C++ parameters after self.
  // Swapping two in just one place would bind values to the wrong parameter, and since nearly all
  // are plain py::object the C++ types would not reveal it.
  cls.base(base_BaseDataStore())
      .annotate("uri", "str")
      .annotate("token", "str | None")
      .annotate("collection_name", "str")
      .annotate("timeout", "int")
      .annotate("id_max_length", "int")
      .annotate("content_max_length", "int")
      .annotate("client", "AsyncMilvusClient")
      .method("__init__", &init, arg("uri", "str"), arg("collection_name", "str"), arg("token", "str | None") = none,
              arg("timeout", "int") = 30, arg("id_max_length", "int") = py::int_(kDefaultIdMaxLength),
              arg("content_max_length", "int") = py::int_(kDefaultContentMaxLength), pyrt::result_type{"None"},
              "Keep the settings and make the client (``uri`` and ``timeout``, and ``token``\n"
              "when it is not None). Needs the extra \"milvus\".")
      .property("supported_capabilities", &supported_capabilities, "Full-text, hybrid and vector (a new list on each read).",
                pyrt::result_type{"list[CapabilityType]"})
      .override(hooks::store::get_size, &get_size,
                "The number of records of the store's collection, or of those matching the\n"
                "filter, counted by the server (``count(*)``; deleted records do not count).\n"
                "Failures raise RuntimeError \"Failed to get size: ...\".")
      .property("fulltext", &fulltext, "The registered full-text capability.",
                pyrt::result_type{"MilvusFulltextCapability"})
      .property("vector", &vector, "The registered vector capability.", pyrt::result_type{"MilvusVectorCapability"})
      .property("hybrid", &hybrid, "The registered hybrid capability.", pyrt::result_type{"MilvusHybridCapability"})
      .method("with_encryption", &with_encryption, arg("encryptor", "BaseEncryptor"),
              arg("fields", "set[str] | list[str]"), pyrt::result_type{"MilvusDataStore"},
              "Encrypt these fields of every capability with the encryptor; returns the store.")
      .method("with_fulltext", &with_fulltext, arg("collection_name", "str | None") = none,
              arg("query_field", "str") = "content", arg("default_batch_size", "int | None") = none,
              pyrt::result_type{"MilvusDataStore"},
              "Register the full-text capability on ``collection_name`` (the store's when None or\n"
              "empty), its text in ``query_field``; returns the store.")
      .method("with_vector", &with_vector, arg("em_invoker", "BaseEMInvoker"),
              arg("collection_name", "str | None") = none, arg("dimension", "int | None") = none,
              arg("distance_metric", "str") = "L2", arg("vector_field", "str") = "dense_vector",
              arg("index_type", "str") = "IVF_FLAT", arg("index_params", "dict[str, Any] | None") = none,
              arg("query_field", "str") = "content", arg("default_batch_size", "int | None") = none,
              pyrt::result_type{"MilvusDataStore"},
              "Register the vector capability; a collection it makes gets ``index_type`` (with\n"
              "``index_params``) and the text field ``query_field``. Without ``dimension`` it is\n"
              "read from the existing collection (at once, or at the first operation when called\n"
              "inside a running event loop). Returns the store.")
      .method("with_hybrid", &with_hybrid, arg("config", "list[SearchConfig]"),
              arg("collection_name", "str | None") = none, arg("query_field", "str") = "content",
              arg("index_type", "str") = "IVF_FLAT", arg("index_params", "dict[str, Any] | None") = none,
              arg("distance_metric", "str") = "IP", arg("default_batch_size", "int | None") = none,
              pyrt::result_type{"MilvusDataStore"},
              "Register the hybrid capability (one search branch per ``config`` entry) on\n"
              "``collection_name`` (the store's when None or empty), its text in ``query_field``;\n"
              "a collection it makes gets ``index_type`` (with ``index_params``) and\n"
              "``distance_metric`` on every dense field. Returns the store.")
      .method("_initialize_hybrid_capabilities", &init_hybrid, arg("config", "list[SearchConfig]"),
              arg("kwargs", "Any"), pyrt::result_type{"MilvusHybridCapability"},
              "The hybrid capability from the builder's values (``collection_name``, ``client``\n"
              "and ``uri`` required).")
      .method("_infer_dimension_from_collection", &infer_dimension_from_collection, arg("collection_name", "str"),
              arg("vector_field", "str"), pyrt::result_type{"int"},
              "The dimension of ``vector_field`` in the existing collection.")
      .method("_initialize_vector_capabilities", &init_vector, arg("em_invoker", "BaseEMInvoker"),
              arg("kwargs", "Any"), pyrt::result_type{"MilvusVectorCapability"},
              "The vector capability from the builder's values (``collection_name``, ``client``\n"
              "and ``dimension`` required).")
      .classmethod("translate_query_filter", &translate_query_filter,
                   arg("query_filter", "FilterClause | QueryFilter | None") = none, pyrt::result_type{"str | None"},
                   "The Milvus expression of the filter; None for no filter or one without entries.")
      .method("_initialize_fulltext_capabilities", &init_fulltext, arg("kwargs", "Any"),
              pyrt::result_type{"MilvusFulltextCapability"},
              "The full-text capability from the builder's values (``collection_name``, ``client``\n"
              "and ``uri`` required).");
  // These four take named parameters where the base takes keyword arguments, and the reason is
  // recorded for each. A new override whose parameters differ in this way belongs in the list too.
  cls.states_difference("with_fulltext", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("with_vector", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("with_hybrid", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("translate_query_filter", "its own named parameters in place of the keyword arguments the base hands on");
  // Comes after the methods and the stated differences have been added. store_class is passed in
  // here, and init and the with_ methods depend on it for their super calls.
  cls.finish(store_class);
  pyrt::set_exports(m, {"DEFAULT_ID_MAX_LENGTH", "DEFAULT_CONTENT_MAX_LENGTH", "MilvusDataStore"});
}

}  // namespace milvus_data_store
}  // namespace
