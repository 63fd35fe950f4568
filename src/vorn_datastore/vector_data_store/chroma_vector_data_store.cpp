// vorn_datastore.vector_data_store.chroma_vector_data_store: the stand-alone
// vector store on one Chroma collection, through LangChain's Chroma wrapper,
// and cache storage for VectorCache.
//
// The Chroma libraries load on the first construction (importing the module
// loads no engine library), with the fallback to the separately built SQLite
// module when the client library cannot load with the built-in one.
//
// Conditions reach the engine in the one form it takes: one condition as it
// is, several under "$and", none when there are none. Headers (tokens) go to
// the HTTP client over TLS, or over plain HTTP to a loopback host only,
// unless the caller allows it. An empty id list deletes nothing, and a
// delete without filters deletes the collection's entries by their ids (the
// wrapper refuses an unfiltered delete).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <pybind11/pybind11.h>

#include "core/fuzzy/fuzzy.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/utils/converter.hpp"
#include "vorn_datastore/vector_data_store/_support/cache_entries.hpp"
#include "vorn_datastore/vector_data_store/_support/hooks.hpp"
#include "vorn_datastore/vector_data_store/vector_data_store.hpp"
#include "vorn_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_inference/em_invoker/em_invoker.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::vector_hooks;
namespace converter = vorn::datastore::converter;
namespace differ = pyrt::differ;
namespace vector_store = vorn::datastore::vector_store;

namespace {

using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::inference_EMInvokerEmbeddings;
// A reference to the object that the inference library owns, not a copy, so this file and that
// library see the same class registration.
pyrt::Exported& inference_BaseEMInvoker = vorn::inference::base_em_invoker_class;
// Each of these pairs names a module and an attribute in it, and calling the object yields the
// attribute. chromadb and langchain_chroma are not among them, because their loading may have to
// be repeated after sqlite3 has been replaced; see chroma().
pyrt::Lazy langchain_Embeddings{"langchain_core.embeddings", "Embeddings"};
pyrt::Lazy langchain_Document{"langchain_core.documents", "Document"};
pyrt::Lazy langchain_run_in_executor{"langchain_core.runnables.config", "run_in_executor"};
pyrt::Lazy importlib_import_module{"importlib", "import_module"};
pyrt::Lazy sys_modules{"sys", "modules"};
pyrt::Lazy ipaddress_ip_address{"ipaddress", "ip_address"};
pyrt::Lazy datetime_timezone{"datetime", "timezone"};

constexpr const char* kNumCandidates = "DEFAULT_NUM_CANDIDATES";
constexpr int kDefaultNumCandidates = 50;
// These metadata keys also appear in the list of is_bookkeeping_field, which keeps them out of the
// entry id. Renaming one here alone would let it count as a condition, and storing a key again
// would then add an entry instead of replacing the old one.
constexpr const char* kCacheValue = "cache_value";
constexpr const char* kOriginalKey = "original_key";
// Used both as names to include in a request and as keys of the record set that comes back, so the
// two uses have to stay the same text.
constexpr const char* kDocuments = "documents";
constexpr const char* kMetadatas = "metadatas";
constexpr const char* kCacheCreated = "cache_created";

// Holds the reference released to it during module initialization and never gives it back. A plain
// handle has no destructor work, so nothing touches Python when static objects are torn down after
// the interpreter has ended.
py::handle client_type_enum;  // ChromaClientType, made with the module

// --- the Chroma libraries ------------------------------------------------------------------------

struct Libraries {
  // Both handles own one reference that is kept for the life of the process.
  py::handle chromadb;
  py::handle Chroma;
};
// An empty chromadb handle means that nothing has been loaded yet; chroma() tests just that.
Libraries libraries;

// Both handles are assigned together after the last import has succeeded. If an import throws,
// libraries stays empty, and chroma() can try again without seeing a half-filled pair.
void load_libraries() {
  py::object chromadb = importlib_import_module()("chromadb");
  // The looked-up values are dropped; the two lookups only make a client library without these
  // types fail here, at loading, with an AttributeError.
  importlib_import_module()("chromadb.types").attr("Where");
  importlib_import_module()("chromadb.types").attr("WhereDocument");
  py::object Chroma = importlib_import_module()("langchain_chroma").attr("Chroma");
  libraries = {chromadb.release(), Chroma.release()};
}

// The client library and the wrapper, loaded once; a RuntimeError while
// loading them (the built-in sqlite3 is too old for the client library) puts
// pysqlite3 in place of sqlite3 for the process and loads them again.
const Libraries& chroma() {
  if (libraries.chromadb) return libraries;
  try {
    vorn::core_lib::check_optional_packages(py::str("chromadb"), py::str("chroma"));
    load_libraries();
    return libraries;
  } catch (py::error_already_set& e) {
    // Only a RuntimeError leads to the fallback. A missing package or another import failure goes
    // to the caller as it is, since replacing sqlite3 would not help there.
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
  py::list packages;
  packages.append("chromadb");
  packages.append("pysqlite3-binary");
  // The replacement is checked before anything is changed, so a missing package leaves sys.modules
  // as it was.
  vorn::core_lib::check_optional_packages(packages, py::str("chroma-pysqlite3"));
  py::object sqlite = importlib_import_module()("pysqlite3");
  py::handle modules = sys_modules();
  // The module is moved, not copied: its own name is dropped from sys.modules and the same object
  // is registered as sqlite3. A name that is already absent raises KeyError, which is cleared
  // because the wanted state is reached. The local reference keeps the module alive between the
  // two steps.
  if (PyDict_DelItemString(modules.ptr(), "pysqlite3") < 0) PyErr_Clear();
  // This has to come before the second load: an import of sqlite3 looks in sys.modules first and
  // so finds the replacement.
  if (PyDict_SetItemString(modules.ptr(), "sqlite3", sqlite.ptr()) < 0) throw py::error_already_set();
  // There is no third attempt; an error from this load reaches the caller, and the next
  // construction starts again from the top.
  load_libraries();
  return libraries;
}

// --- construction --------------------------------------------------------------------------------

// A number as a double, refused as Python refuses it (TypeError for a non-number).
double as_double(py::handle value) {
  // -1.0 is both a legal value and the error marker, so only the pending Python error tells them
  // apart.
  const double out = PyFloat_AsDouble(value.ptr());
  if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// Python equality with its three outcomes: 1, 0, or -1 when the comparison itself raised. Treating
// -1 as true would hide the exception and choose a branch.
bool equals(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool is_loopback(py::handle host) {
  if (!PyUnicode_Check(host.ptr())) return false;
  if (pyrt::equals_ascii(host, "localhost")) return true;
  py::object text = py::reinterpret_borrow<py::object>(host);
  // IPv6 hosts are written in brackets in URLs, but ip_address takes the bare form, so "[::1]"
  // becomes "::1". The length test leaves "[]" whole, which then fails to parse and counts as not
  // loopback.
  if (PyUnicode_GET_LENGTH(host.ptr()) > 2 && pyrt::truth(text.attr("startswith")("[")) &&
      pyrt::truth(text.attr("endswith")("]")))
    text = text[py::slice(1, -1, 1)];
  try {
    return pyrt::truth(ipaddress_ip_address()(text).attr("is_loopback"));
  } catch (py::error_already_set& e) {
    // ip_address raises ValueError for text that is no address, which is the normal case for a
    // host name and so means false. Other errors are passed on.
    if (e.matches(PyExc_ValueError)) return false;
    throw;
  }
}

// The order matters. The embedding is checked before any client exists, the two transport flags
// are stored before _create_client reads them from self, and the wrapper is built last because it
// needs the client.
void init(py::object self, py::object collection_name, py::object embedding, py::object client_type,
          py::object persist_directory, py::object host, py::object port, py::object headers,
          py::object num_candidates, py::object ssl, py::object allow_insecure_headers, py::kwargs kwargs) {
  // Without an embedding the type check is skipped and the value goes to the wrapper as it is, so
  // a store can be made without one.
  const bool given = pyrt::truth(embedding);
  const bool invoker = given && pyrt::isinstance(embedding, inference_BaseEMInvoker());
  if (given && !invoker && !pyrt::isinstance(embedding, langchain_Embeddings()))
    throw py::type_error("`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got " +
                         pyrt::type_name(embedding));
  self.attr("_embedding") = embedding;
  // Only an invoker needs adapting to the interface of LangChain; an Embeddings object already has
  // it. self._embedding keeps the caller's own object in either case.
  py::object function = invoker ? inference_EMInvokerEmbeddings()(py::arg("em_invoker") = embedding) : embedding;
  self.attr("_ssl") = py::bool_(pyrt::truth(ssl));
  self.attr("_allow_insecure_headers") = py::bool_(pyrt::truth(allow_insecure_headers));
  py::dict rest(kwargs);
  // Called through the attribute so that a subclass can supply its own client. The dict rest is
  // passed by reference: the default method takes "client_settings" out of it, and what is left
  // goes to the wrapper below.
  py::object client = self.attr("_create_client")(client_type, persist_directory, host, port, headers, rest);
  py::dict wrapper_kwargs;
  wrapper_kwargs["client"] = client;
  wrapper_kwargs["collection_name"] = collection_name;
  wrapper_kwargs["embedding_function"] = function;
  for (auto item : rest) {
    // Keywords such as client or embedding_function are not parameters of this constructor, so
    // they arrive in rest. Copying them over would silently replace the values set above; instead
    // they raise as a duplicate keyword does in Python.
    if (wrapper_kwargs.contains(item.first))
      throw py::type_error("Chroma() got multiple values for keyword argument '" + pyrt::shown(item.first) + "'");
    wrapper_kwargs[item.first] = item.second;
  }
  // Normally the libraries are already loaded by _create_client and this only reads the stored
  // class. When a subclass makes its client some other way, this call does the loading.
  self.attr("vector_store") = py::reinterpret_borrow<py::object>(chroma().Chroma)(**wrapper_kwargs);
  self.attr("collection_name") = collection_name;
  self.attr("num_candidates") = num_candidates;
  // The name comes from the runtime type, so a subclass logs under its own name.
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
}

// Expects kwargs to be a mutable dict and changes it: "client_settings" is removed, or an empty
// dict is used when it is absent. The libraries load before the type is examined, so a package
// that cannot be loaded is reported ahead of an unknown client type.
py::object create_client(py::object self, py::object client_type, py::object persist_directory, py::object host,
                         py::object port, py::object headers, py::object kwargs) {
  py::object client_settings = kwargs.attr("pop")("client_settings", py::dict());
  py::handle chromadb = chroma().chromadb;
  // Built on demand inside each branch, after that branch has checked its parameters, so a missing
  // path or host is reported before any error in the settings.
  auto settings = [&] { return py::reinterpret_borrow<py::object>(chromadb).attr("Settings")(**client_settings); };
  py::object types = py::reinterpret_borrow<py::object>(client_type_enum);
  // An in-memory client uses nothing but the settings; a path, host, port or headers given with it
  // are ignored.
  if (equals(client_type, types.attr("MEMORY"))) {
    py::object s = settings();
    return chromadb.attr("Client")(py::arg("settings") = s);
  }
  if (equals(client_type, types.attr("PERSISTENT"))) {
    // A truth test, so an empty path is refused just as None is.
    if (!pyrt::truth(persist_directory))
      throw py::value_error("The `persist_directory` param is required for `PERSISTENT` client type.");
    py::object s = settings();
    return chromadb.attr("PersistentClient")(py::arg("path") = persist_directory, py::arg("settings") = s);
  }
  if (equals(client_type, types.attr("HTTP"))) {
    // Port 0 is false as well and is refused along with a missing port.
    if (!pyrt::truth(host) || !pyrt::truth(port))
      throw py::value_error("The `host` and `port` params are required for `HTTP` client type.");
    // A missing attribute counts as false. Should the method run on an object whose flags were
    // never set, headers to a remote host are refused, not sent.
    const bool tls = pyrt::truth(py::getattr(self, "_ssl", py::bool_(false)));
    const bool allowed = pyrt::truth(py::getattr(self, "_allow_insecure_headers", py::bool_(false)));
    // Refused only when all four conditions hold. With headers and ssl=False, "localhost" is
    // accepted and a remote name is not; with ssl=True either is. Without headers the host is not
    // examined at all.
    if (pyrt::truth(headers) && !tls && !allowed && !is_loopback(host))
      throw py::value_error(
          "Refusing to send `headers` over plain HTTP to a host other than loopback: set `ssl=True`, or "
          "`allow_insecure_headers=True` to send them in clear.");
    py::object s = settings();
    return chromadb.attr("HttpClient")(py::arg("host") = host, py::arg("port") = port, py::arg("ssl") = tls,
                                       py::arg("headers") = headers, py::arg("settings") = s);
  }
  throw py::value_error("Unknown client type: " + pyrt::shown(client_type));
}

// --- reads -----------------------------------------------------------------------------------------

py::object wrapper(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("vector_store"); }
// The wrapper's inner collection, used for counting and plain reads. Calls on it return their
// result directly, whereas the wrapper's methods whose names start with "a" return awaitables.
py::object collection(py::handle self) { return wrapper(self).attr("_collection"); }

// Gives the pair (filter, where_document), where None stands for no condition. Missing or empty
// parameters give two Nones, and an absent key gives None for its own place; other keys in the
// mapping are ignored.
py::tuple get_filter_params(py::object, py::object retrieval_params) {
  if (retrieval_params.is_none() || !pyrt::truth(retrieval_params)) return py::make_tuple(py::none(), py::none());
  py::object get = retrieval_params.attr("get");
  return py::make_tuple(get("filter"), get("where_document"));
}

// Goes through the Python attribute and not straight to get_filter_params, so a subclass that
// overrides _get_filter_params affects the searches and query_by_field alike.
py::tuple filter_params(py::handle self, py::handle retrieval_params) {
  return py::reinterpret_borrow<py::object>(self).attr("_get_filter_params")(retrieval_params);
}

// Ids come back without being asked for, so only the other two parts are named. Both are needed:
// records_to_chunks refuses a record set whose lists differ in length.
py::list include_names() {
  py::list include;
  include.append(kDocuments);
  include.append(kMetadatas);
  return include;
}

// Record set into chunks, without scores.
py::list records_to_chunks(py::handle records) {
  // The empty-list defaults apply to absent keys only; a key that is present with None is not a
  // list and raises.
  py::object get = py::reinterpret_borrow<py::object>(records).attr("get");
  py::list ids(get("ids", py::list())), documents(get(kDocuments, py::list())), metadatas(get(kMetadatas, py::list()));
  // Checked before the loop because one index serves all three lists. Cutting to the shortest
  // would drop records without notice.
  if (py::len(ids) != py::len(documents) || py::len(ids) != py::len(metadatas))
    throw py::value_error("The record set's ids, documents and metadatas differ in length.");
  py::list chunks;
  // Built once and deliberately never freed. The names must stay in the order in which the values
  // are passed to call_kw below.
  static py::handle names = py::make_tuple("id", "content", "metadata").release();
  for (size_t i = 0; i < py::len(ids); ++i) {
    py::object metadata = metadatas[i];
    // A record may carry None as metadata; the chunk then gets an empty dict of its own.
    if (!pyrt::truth(metadata)) metadata = py::dict();
    chunks.append(pyrt::call_kw(core_Chunk(), names, ids[i], documents[i], metadata));
  }
  return chunks;
}

// Keeps the first top_k hits and then converts them, so no work goes into hits that are dropped.
// The cut is a Python slice: 3 keeps three hits, None keeps all, and a number larger than the list
// is harmless. It relies on the engine's order, nearest first.
py::list hits_to_chunks(py::handle hits, py::handle top_k) {
  py::list kept(py::reinterpret_borrow<py::object>(hits)[py::slice(py::none(), py::reinterpret_borrow<py::object>(top_k), py::none())]);
  py::list chunks;
  for (py::handle hit : kept) {
    py::tuple pair(py::reinterpret_borrow<py::object>(hit));
    // The engine reports a distance, where smaller is better; the chunk carries a similarity,
    // where larger is better. Comparing the raw number with min_similarity would turn the test
    // around.
    const double distance = as_double(pair[1]);
    chunks.append(converter::from_langchain(pair[0], py::float_(converter::l2_distance_to_similarity_score(distance))));
  }
  return chunks;
}

pyrt::Task get_size(py::object self) { co_return collection(self).attr("count")(); }

// Starts the search and returns the awaitable. It asks for num_candidates hits, not top_k, which
// is applied afterwards; with num_candidates at 50, a top_k of 80 still yields at most 50 chunks.
py::object text_search(py::handle self, py::handle query, py::handle retrieval_params) {
  py::tuple params = filter_params(self, retrieval_params);
  return wrapper(self).attr("asimilarity_search_with_score")(
      query, py::arg("k") = py::reinterpret_borrow<py::object>(self).attr("num_candidates"),
      py::arg("filter") = params[0], py::arg("where_document") = params[1]);
}

py::object vector_search(py::handle self, py::handle vector, py::handle retrieval_params) {
  py::tuple params = filter_params(self, retrieval_params);
  // The wrapper's search by vector is a blocking method, so it is handed to an executor to keep
  // the event loop free; None as the first argument selects the default one.
  return langchain_run_in_executor()(
      py::none(), wrapper(self).attr("similarity_search_by_vector_with_relevance_scores"), vector,
      py::arg("k") = py::reinterpret_borrow<py::object>(self).attr("num_candidates"), py::arg("filter") = params[0],
      py::arg("where_document") = params[1]);
}

pyrt::Task query(py::object self, py::object query, py::object top_k, py::object retrieval_params) {
  py::object search = text_search(self, query, retrieval_params);
  pyrt::Held<> hits = co_await pyrt::await_(std::move(search));
  co_return hits_to_chunks(hits, top_k);
}

pyrt::Task query_by_vector(py::object self, py::object vector, py::object top_k, py::object min_similarity,
                           py::object retrieval_params) {
  py::object search = vector_search(self, vector, retrieval_params);
  pyrt::Held<> hits = co_await pyrt::await_(std::move(search));
  // Cutting first and filtering second loses nothing, because the hits come nearest first. With
  // scores 0.9, 0.7 and 0.6, top_k 2 and min_similarity 0.8, the cut leaves 0.9 and 0.7 and the
  // filter leaves 0.9. A score equal to the threshold is kept.
  py::list chunks = hits_to_chunks(hits, top_k);
  py::list kept;
  for (py::handle chunk : chunks)
    if (py::object(py::reinterpret_borrow<py::object>(chunk).attr("score")) >= min_similarity) kept.append(chunk);
  co_return kept;
}

pyrt::Task query_by_id(py::object self, py::object id) {
  py::object ids = id;
  // A single id is wrapped in a list, so one id and many take the same path and both give a list
  // of chunks. Ids the collection does not hold are simply missing from the result.
  if (PyUnicode_Check(id.ptr())) {
    py::list one;
    one.append(id);
    ids = one;
  }
  py::object records = collection(self).attr("get")(py::arg("ids") = ids, py::arg("include") = include_names());
  co_return records_to_chunks(records);
}

pyrt::Task query_by_field(py::object self, py::object retrieval_params, py::object limit, py::kwargs kwargs) {
  // These names are set explicitly in the call below. A caller who passes where as an extra
  // keyword gets a Python-style TypeError here that names this method, before any read is made.
  for (const char* name : {"where", "where_document", "limit"})
    if (kwargs.contains(name))
      throw py::type_error(std::string("query_by_field() got multiple values for keyword argument '") + name + "'");
  py::tuple params = filter_params(self, retrieval_params);
  // Uses the wrapper's plain get, which ranks nothing, so the chunks carry no scores. Here limit
  // goes to the engine itself, unlike top_k in the searches, which is applied to the hits
  // afterwards.
  py::object records = wrapper(self).attr("get")(py::arg("where") = params[0], py::arg("where_document") = params[1],
                                                 py::arg("limit") = limit, **kwargs);
  co_return records_to_chunks(records);
}

// --- writes and deletes ----------------------------------------------------------------------------

py::object add_call(py::handle self, py::handle chunks, py::handle kwargs) {
  py::dict named(py::reinterpret_borrow<py::object>(kwargs));
  if (named.contains("documents"))
    throw py::type_error("aadd_documents() got multiple values for keyword argument 'documents'");
  py::list documents;
  // One chunk is tested for first, since the other branch iterates over its argument. That branch
  // takes any iterable; an empty one still results in a call, with an empty document list.
  if (pyrt::isinstance(chunks, core_Chunk())) {
    documents.append(converter::to_langchain(py::reinterpret_borrow<py::object>(chunks)));
  } else {
    for (py::handle chunk : chunks) documents.append(converter::to_langchain(py::reinterpret_borrow<py::object>(chunk)));
  }
  return wrapper(self).attr("aadd_documents")(py::arg("documents") = documents, **named);
}

pyrt::Task add_chunks(py::object self, py::object chunks, py::kwargs kwargs) {
  py::object add = add_call(self, chunks, kwargs);
  // The awaited result is passed through as it is: the ids that the wrapper reports for the stored
  // documents.
  co_return co_await pyrt::await_(std::move(add));
}

// True only if nothing at all selects records. The test is for None and for the presence of the
// "ids" keyword, so an empty mapping given as where still counts as a filter and does not lead to
// delete_all.
bool unfiltered(py::handle where, py::handle where_document, py::handle kwargs) {
  return where.is_none() && where_document.is_none() &&
         !py::reinterpret_borrow<py::dict>(kwargs).contains("ids");
}

// The delete of ids[start:start + count] (an awaitable).
py::object slice_delete(py::handle self, py::handle ids, Py_ssize_t start, Py_ssize_t count, py::handle kwargs) {
  // A Python slice stops at the end of the list, so the last part may be shorter: of 5 ids in
  // steps of 2, the part that starts at 4 holds one id.
  py::object part = py::reinterpret_borrow<py::object>(ids)[py::slice(start, start + count, 1)];
  py::dict named(py::reinterpret_borrow<py::object>(kwargs));
  // The remaining keywords are forwarded with each slice. They must not contain "ids", which is
  // set here; delete_chunks guarantees that through unfiltered().
  return wrapper(self).attr("adelete")(py::arg("ids") = part, **named);
}

// Every record of the collection goes, by id, in slices no larger than the
// client's batch: the wrapper sends no unfiltered delete, and the client
// refuses a longer id list.
pyrt::Task delete_all(py::object self, py::dict kwargs) {
  // An empty include list asks for ids alone, sparing the transfer of texts and metadata. The list
  // is taken once, so records added while the deletes run are not removed.
  pyrt::Held<py::list> ids = collection(self).attr("get")(py::arg("include") = py::list())["ids"];
  // The lower bound of 1 guarantees that the loop advances. A batch size of 0 would otherwise
  // leave start where it is and repeat forever.
  const Py_ssize_t batch =
      std::max<Py_ssize_t>(1, py::int_(wrapper(self).attr("_client").attr("get_max_batch_size")()).cast<Py_ssize_t>());
  // With 250 ids and a batch of 100 the slices start at 0, 100 and 200 and hold 100, 100 and 50
  // ids. Each is awaited before the next begins, so a failure leaves the earlier slices deleted
  // and the later ones in place.
  for (Py_ssize_t start = 0; start < static_cast<Py_ssize_t>(py::len(ids)); start += batch) {
    py::object remove = slice_delete(self, ids, start, batch, kwargs);
    co_await pyrt::await_(std::move(remove));
  }
  co_return py::none();
}

// Without filters (and ids) every chunk goes.
pyrt::Task delete_chunks(py::object self, py::object where, py::object where_document, py::kwargs kwargs) {
  // Any filter, or ids among the keywords, makes this a single call to the wrapper. Only the
  // unfiltered case takes the path that lists the ids and deletes them in slices.
  if (!unfiltered(where, where_document, kwargs)) {
    py::object remove = wrapper(self).attr("adelete")(py::arg("where") = where,
                                                      py::arg("where_document") = where_document, **kwargs);
    co_await pyrt::await_(std::move(remove));
    co_return py::none();
  }
  co_await delete_all(self, py::dict(kwargs));
  co_return py::none();
}

// Cache entries and chunks alike: the collection is emptied and stays usable.
pyrt::Task clear(py::object self) {
  // Deletes the records and not the collection, so the wrapper's reference to the collection
  // remains valid for later writes.
  co_await delete_all(self, py::dict());
  co_return py::none();
}

// The delete-by-ids call (an awaitable), or None for an empty list.
py::object delete_ids_call(py::handle self, py::handle ids, py::handle kwargs) {
  py::dict named(py::reinterpret_borrow<py::object>(kwargs));
  if (named.contains("ids")) throw py::type_error("adelete() got multiple values for keyword argument 'ids'");
  py::object list = py::reinterpret_borrow<py::object>(ids);
  // A str is itself a sequence, so it has to be tested before the sequence branch; there an empty
  // str would pass for an empty list.
  if (PyUnicode_Check(ids.ptr())) {
    py::list one;
    one.append(ids);
    list = one;
  } else if (PySequence_Check(ids.ptr())) {
    // Only sequences can be measured without consuming them. Other values, such as a set, go to
    // the wrapper as they are, without the test for emptiness.
    const Py_ssize_t size = PySequence_Size(ids.ptr());
    if (size < 0) throw py::error_already_set();
    if (size == 0) return py::none();  // an empty list deletes nothing
  }
  return wrapper(self).attr("adelete")(py::arg("ids") = list, **named);
}

pyrt::Task delete_chunks_by_ids(py::object self, py::object ids, py::kwargs kwargs) {
  py::object remove = delete_ids_call(self, ids, kwargs);
  // None means that no call was made, and it cannot be awaited.
  if (remove.is_none()) co_return py::none();
  co_await pyrt::await_(std::move(remove));
  co_return py::none();
}

// --- cache operations ------------------------------------------------------------------------------

// The engine's form of a set of equality (or operator) conditions: None for
// none, one condition as it is, several under "$and".
py::object where_of(py::handle conditions) {
  // Nothing and {} both give None. {"a": 1} is passed on unchanged, and {"a": 1, "b": 2} becomes
  // {"$and": [{"a": 1}, {"b": 2}]}. A caller's own single-operator mapping, such as one under
  // "$or", has one key and so passes through whole.
  if (conditions.is_none() || !pyrt::truth(conditions)) return py::none();
  py::dict all(py::reinterpret_borrow<py::object>(conditions));
  if (py::len(all) == 1) return all;
  py::list clauses;
  for (auto item : all) {
    // A fresh dict for each clause, since every member of "$and" has to be a separate condition.
    py::dict one;
    one[item.first] = item.second;
    clauses.append(one);
  }
  py::dict joined;
  joined["$and"] = clauses;
  return joined;
}

// The entry goes under the id of its key and conditions: a second store of
// the key under the same conditions replaces the first (the wrapper upserts).
py::object add_entry_call(py::handle self, py::handle key, py::handle metadata) {
  static py::handle names = py::make_tuple("page_content", "metadata", "id").release();
  // The full metadata goes in, and cache_entry_id leaves out the bookkeeping fields itself. A new
  // value or creation time under the same key and conditions therefore gives the same id, while a
  // changed condition gives another one.
  py::str id(vector_store::cache_entry_id(key, metadata));
  // The key becomes the document text, which is what gets embedded and what semantic_match and
  // fuzzy_match compare with. The cached value travels in the metadata.
  py::object document = pyrt::call_kw(langchain_Document(), names, key,
                                      metadata.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(metadata), id);
  py::list documents, ids;
  documents.append(document);
  ids.append(id);
  return wrapper(self).attr("aadd_documents")(documents, py::arg("ids") = ids);
}

// value is not used, because the metadata passed in already holds it under "cache_value"; the
// parameter remains because the hook declares it.
pyrt::Task store_cache_entry(py::object self, py::object key, [[maybe_unused]] py::object value, py::object metadata) {
  py::object add = add_entry_call(self, key, metadata);
  co_await pyrt::await_(std::move(add));
  co_return py::none();
}

// A where of None reads the entire collection, as fuzzy_match does when it is given no metadata.
py::object get_entries(py::handle self, py::object where) {
  return collection(self).attr("get")(py::arg("where") = where, py::arg("include") = include_names());
}

// The entry metadata at `i` of a record set's metadatas (None when empty).
py::object meta_at(py::handle metas, size_t i) {
  // Turns an empty metadata into None, so callers have one case to test for. The index must be
  // below the length of the list.
  py::object meta = py::reinterpret_borrow<py::list>(metas)[i];
  return pyrt::truth(meta) ? meta : py::object(py::none());
}

// Entries without a creation time get an empty text, which sorts before any non-empty one, so they
// lose to an entry that has a time.
py::object created_of(py::handle meta) {
  if (meta.is_none()) return py::str("");
  return py::reinterpret_borrow<py::object>(meta).attr("get")(kCacheCreated, py::str(""));
}

// Of the entries stored under the key, the newest that has not expired
// answers (an entry written before ids were derived from the key may still
// sit beside a newer one).
pyrt::Task exact_match(py::object self, py::object key, py::object metadata) {
  vector_store::require_text_key(key);
  py::dict conditions;
  // Matches the stored "original_key" field and not the document text, so the lookup is exact and
  // needs no embedding. Further conditions are joined to it by where_of.
  conditions[kOriginalKey] = key;
  if (!metadata.is_none() && pyrt::truth(metadata)) conditions.attr("update")(metadata);
  py::object records = get_entries(self, where_of(conditions));
  py::object get = records.attr("get");
  py::object documents = get(kDocuments);
  // None and an empty list both mean a miss and end the lookup before the clock is read.
  if (documents.is_none() || py::len(documents) == 0) co_return py::none();
  py::object metadatas = get(kMetadatas);
  if (metadatas.is_none() || py::len(metadatas) == 0) co_return py::none();
  // Read once before the loop, so all entries are judged against the same moment.
  const py::str now = vector_store::expiry_now();
  py::object best = py::none(), best_created = py::none();
  const size_t n = std::min(py::len(documents), py::len(metadatas));
  for (size_t i = 0; i < n; ++i) {
    py::object meta = meta_at(metadatas, i);
    if (vector_store::is_expired(meta, now)) continue;
    py::object created = created_of(meta);
    // Creation times are compared as Python values. The comparison is strict, so of two entries
    // with equal times the first stays. For times ending in 10:00, 12:00 and 11:00 on one day, the
    // second replaces the first and the third is skipped.
    if (!best_created.is_none() && !pyrt::truth(py::bool_(created > best_created))) continue;
    best = meta;
    best_created = created;
  }
  if (best.is_none()) co_return py::none();
  py::object value = best.attr("get")(kCacheValue);
  // Empty values count as a miss: a stored "" or 0 comes back as None, just like an absent value.
  co_return pyrt::truth(value) ? value : py::none();
}

std::u32string code_points(py::handle text) {
  // The length counts code points, not bytes, so edit distances are measured in characters and an
  // accented letter stored as one code point costs one edit.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  std::u32string out(static_cast<std::size_t>(length), U'\0');
  // The cast below hands the string's own buffer to Python, which is only valid if both character
  // types have the same size.
  static_assert(sizeof(Py_UCS4) == sizeof(char32_t));
  // The final 0 asks for no terminating null, so exactly length units are written. An empty text
  // skips the call.
  if (length > 0 && !PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4*>(out.data()), length, 0))
    throw py::error_already_set();
  return out;
}

std::u32string lowered(py::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error("Expected a str key, got " + pyrt::type_name(text) + ".");
  return code_points(py::reinterpret_borrow<py::object>(text).attr("lower")());
}

// The closest entry within `max_distance` edits (lower-cased) wins; among
// equally close ones the first stays. An entry with an empty value never
// wins but, once taken up, still bounds the distance a later one must beat.
pyrt::Task fuzzy_match(py::object self, py::object key, py::object max_distance, py::object metadata) {
  vector_store::require_text_key(key);
  // The bound is a double, so a caller may pass a fraction or infinity; infinity admits any
  // distance.
  const double bound = as_double(max_distance);
  // Edit distance is computed here and not in the engine, so all entries meeting the conditions
  // are fetched. The cost grows with the size of the cache unless metadata narrows it.
  py::object records = get_entries(self, where_of(metadata));
  py::object get = records.attr("get");
  py::object documents = get(kDocuments), metadatas = get(kMetadatas);
  py::list texts = documents.is_none() ? py::list() : py::list(documents);
  py::list metas = metadatas.is_none() ? py::list() : py::list(metadatas);
  // An empty key never matches, yet the lengths are still compared first, so a malformed record
  // set raises here as it does for other keys.
  if (!pyrt::truth(key)) {
    if (py::len(texts) != py::len(metas))
      throw py::value_error("The entries' documents and metadatas differ in length.");
    co_return py::none();
  }
  // The key's side of the comparison is prepared once and reused for each entry.
  const vorn::core::fuzzy::LevenshteinPattern pattern(lowered(key));
  const py::str now = vector_store::expiry_now();
  py::object best = py::none();
  double best_distance = std::numeric_limits<double>::infinity();
  // Both lists are indexed by i, so the loop stays within the shorter one; a difference in length
  // is reported after it.
  const size_t n = std::min(py::len(texts), py::len(metas));
  for (size_t i = 0; i < n; ++i) {
    py::handle text = texts[i];
    if (text.is_none() || !pyrt::truth(text)) continue;
    if (vector_store::is_expired(metas[i], now)) continue;
    const double distance = static_cast<double>(pattern.distance(lowered(text)));
    if (distance > bound) continue;
    // Applies only once a usable value is held. Take distances 2, 1 and 1 where the second entry
    // has an empty value: the first is held, the second lowers the distance to 1, and the third is
    // not strictly closer, so the first answers. Without the first entry the third would win.
    if (!best.is_none() && !(distance < best_distance)) continue;
    best_distance = distance;
    py::object meta = metas[i];
    py::object value = pyrt::truth(meta) ? py::object(meta.attr("get")(kCacheValue)) : py::object(py::none());
    if (pyrt::truth(value)) best = value;
  }
  // Raised even if a match was found, so an answer is never given from texts and metadata that may
  // be paired wrongly.
  if (py::len(texts) != py::len(metas))
    throw py::value_error("The entries' documents and metadatas differ in length.");
  co_return best;
}

// The nearest entry that has not expired answers when it is close enough.
pyrt::Task semantic_match(py::object self, py::object key, py::object min_similarity, py::object metadata) {
  vector_store::require_text_key(key);
  // No k is passed, so the wrapper's own default bounds the hits, not num_candidates. If all of
  // those have expired, the lookup is a miss even when a live entry lies further away.
  py::object search = wrapper(self).attr("asimilarity_search_with_score")(py::arg("query") = key,
                                                                           py::arg("filter") = where_of(metadata));
  pyrt::Held<py::list> hits = co_await pyrt::await_(std::move(search));
  const py::str now = vector_store::expiry_now();
  // Walks from the nearest hit outward, and expired ones are passed over. The first live hit
  // decides, and the break follows because later ones are no closer. With 0.9 expired, 0.6 live
  // and a threshold of 0.7, the result is a miss.
  for (py::handle hit : hits) {
    py::tuple pair(py::reinterpret_borrow<py::object>(hit));
    py::object meta = pair[0].attr("metadata");
    if (vector_store::is_expired(meta, now)) continue;
    const double similarity = converter::l2_distance_to_similarity_score(as_double(pair[1]));
    // Reaching the threshold exactly is enough. A match whose entry has no metadata, or no stored
    // value, still answers None, but then without the debug line below.
    if (py::float_(similarity) >= min_similarity)
      co_return pyrt::truth(meta) ? py::object(meta.attr("get")(kCacheValue)) : py::object(py::none());
    break;
  }
  self.attr("_logger").attr("debug")("No match found for key %s with min_similarity %s", key, min_similarity);
  co_return py::none();
}

// The ids of the entries whose "expire_at" lies before `now` (an aware or a
// local time), at most `max_size`, in slices the client takes.
pyrt::Task delete_expired_entries(py::object self, py::object now, py::object max_size) {
  const Py_ssize_t limit = pyrt::to_integer(max_size, "max_size");
  pyrt::Held<py::list> expired;
  {
    // Converted to UTC text because is_expired compares texts, and their order follows time only
    // when both sides are in the same zone and form. astimezone reads a time without a zone as
    // local.
    const py::str cutoff(now.attr("astimezone")(datetime_timezone().attr("utc")).attr("isoformat")());
    py::list include;
    include.append(kMetadatas);
    // Only metadata is requested, since the expiry test needs no document texts. The selection is
    // made in this process, over the whole collection.
    py::object records = collection(self).attr("get")(py::arg("include") = include);
    py::list ids(records.attr("get")("ids", py::list())), metas(records.attr("get")(kMetadatas, py::list()));
    const size_t n = std::min(py::len(ids), py::len(metas));
    // Stops as soon as limit ids are collected, in the order the collection returns them, which
    // need not be the oldest first. A limit of 0 or less collects nothing.
    for (size_t i = 0; i < n && static_cast<Py_ssize_t>(py::len(expired)) < limit; ++i)
      if (vector_store::is_expired(metas[i], cutoff)) expired.append(ids[i]);
  }
  if (py::len(expired) == 0) co_return py::none();
  // Rounded up to at least 1 for the same reason as in delete_all: the loop below advances by this
  // amount.
  const Py_ssize_t batch =
      std::max<Py_ssize_t>(1, py::int_(wrapper(self).attr("_client").attr("get_max_batch_size")()).cast<Py_ssize_t>());
  for (Py_ssize_t start = 0; start < static_cast<Py_ssize_t>(py::len(expired)); start += batch) {
    py::object remove = slice_delete(self, expired, start, batch, py::dict());
    co_await pyrt::await_(std::move(remove));
  }
  co_return py::none();
}

// The entries stored under the key (or each key of a list) that meet the
// metadata conditions.
pyrt::Task delete_entries_by_key(py::object self, py::object key, py::object metadata) {
  // Whichever branch runs, the conditions hold the key before any metadata is added, or the
  // function has already returned or thrown. A delete by metadata alone can therefore not come out
  // of this function.
  pyrt::Held<py::dict> conditions;
  if (PyUnicode_Check(key.ptr())) {
    conditions[kOriginalKey] = key;
  } else if (PyList_Check(key.ptr()) || PyTuple_Check(key.ptr())) {
    py::list keys;
    for (py::handle item : key) {
      // Each member is checked, so a mapping inside the list raises before anything is deleted.
      vector_store::require_text_key(item);
      keys.append(item);
    }
    // Returns early instead of sending an empty "$in" list; no keys means nothing to delete,
    // whatever the metadata says.
    if (py::len(keys) == 0) co_return py::none();
    py::dict in;
    in["$in"] = keys;
    conditions[kOriginalKey] = in;
  } else {
    // The value is known not to be a str here, so this call always throws and serves to raise the
    // common TypeError.
    vector_store::require_text_key(key);
  }
  if (!metadata.is_none() && pyrt::truth(metadata)) {
    py::dict extra(metadata);
    // Tested before the merge, because update would replace the key condition and the delete would
    // then hit entries of another key.
    if (extra.contains(kOriginalKey))
      throw py::value_error("Metadata conditions of a delete by key cannot name 'original_key'.");
    conditions.attr("update")(extra);
  }
  // For key "k" and metadata {"lang": "en"} the filter is {"$and": [{"original_key": "k"},
  // {"lang": "en"}]}. The engine makes the selection, so no ids are fetched and no slicing is
  // done.
  py::object remove = wrapper(self).attr("adelete")(py::arg("where") = where_of(conditions));
  co_await pyrt::await_(std::move(remove));
  co_return py::none();
}

// One body for both capacity evictions; the count is ignored. The co_return after the raise is
// what makes this function a coroutine, which its Task return type needs.
pyrt::Task refuse_one(py::object, py::object) {
  pyrt::raise_not_implemented();
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.vector_data_store.chroma_vector_data_store",
            "The stand-alone vector store on a Chroma collection.") {
  using pyrt::arg;
  using pyrt::result_type;
  const py::object none = py::none();
  // The published constant and the constructor's default come from the same C++ value, so they
  // agree.
  m.attr(kNumCandidates) = py::int_(kDefaultNumCandidates);
  pyrt::document(m, kNumCandidates, "Nearest neighbours a similarity search asks of the engine by default (50).");
  py::object types = pyrt::make_str_enum(m, "ChromaClientType",
                                         {{"MEMORY", "memory"}, {"PERSISTENT", "persistent"}, {"HTTP", "http"}},
                                         "The Chroma client a store makes: in memory, persistent in a folder, or HTTP.");
  // Must happen before the class is declared: the default of client_type is read from this handle,
  // and create_client compares with its members later.
  client_type_enum = types.release();

  constexpr const char* kMetadata = "dict[str, Any] | None";
  pyrt::ClassBuilder cls(m, "ChromaVectorDataStore",
                         "A stand-alone vector store on one Chroma collection (through LangChain's Chroma\n"
                         "wrapper), and cache storage for VectorCache: entries are documents whose text is\n"
                         "the key, one per key and metadata conditions. Capacity eviction is not offered.");
  // Each override pairs a hook with its function, and the optional differences adapt the hook's
  // declared signature to what that function takes. fuzzy_match, for instance, drops the open
  // keywords and gains metadata. Changing a function's parameters means changing its differences
  // as well.
  cls.base(vorn::datastore::vector_store::base_vector_data_store_class())
      .base(vorn::datastore::vector_store::cache_compatible_mixin_class())
      .annotate("_embedding", "BaseEMInvoker | Embeddings | None")
      .annotate("vector_store", "Chroma")
      .annotate("collection_name", "str")
      .annotate("num_candidates", "int")
      .annotate("_logger", "Logger")
      .method("__init__", &init, arg("collection_name", "str"), arg("embedding", "BaseEMInvoker | Embeddings | None") = none,
              arg("client_type", "ChromaClientType | str") = py::object(py::handle(client_type_enum).attr("MEMORY")),
              arg("persist_directory", "str | None") = none, arg("host", "str | None") = none,
              arg("port", "int | None") = none, arg("headers", "dict[str, str] | None") = none,
              arg("num_candidates", "int") = kDefaultNumCandidates, py::kw_only(), arg("ssl", "bool") = false,
              arg("allow_insecure_headers", "bool") = false, result_type{"None"},
              py::doc("A store on the collection ``collection_name`` of a client made by ``_create_client``.\n"
                      "HTTP uses TLS with ``ssl``; ``headers`` go over plain HTTP only to a loopback host\n"
                      "unless ``allow_insecure_headers``. The keyword ``client_settings`` configures the\n"
                      "client; other keywords go to the wrapper."))
      .method("_create_client", &create_client, arg("client_type", "ChromaClientType | str"),
              arg("persist_directory", "str | None"), arg("host", "str | None"), arg("port", "int | None"),
              arg("headers", "dict[str, str] | None"), arg("kwargs", "dict[str, Any]"), result_type{"Any"},
              py::doc("The Chroma client of the type; removes \"client_settings\" from ``kwargs`` (its\n"
                      "settings)."))
      .override(hooks::vector_store::get_size, &get_size, "The number of records of the collection (cache entries too).")
      .override(hooks::vector_store::query, &query,
                "The ``top_k`` nearest chunks of ``num_candidates`` asked for, scored; ``retrieval_params``\n"
                "may hold \"filter\" and \"where_document\".")
      .override(hooks::vector_store::query_by_id, &query_by_id, "The chunks with the given id or ids (no scores).",
                {differ::remove("id_"), differ::insert(pyrt::param("id", "str | list[str]"))})
      .override(hooks::vector_store::add_chunks, &add_chunks, "Add one chunk or a list; the ids they were stored under.",
                {differ::remove("chunk"), differ::insert(pyrt::param("chunks", "Chunk | list[Chunk]"), "kwargs")})
      .override(hooks::vector_store::delete_chunks, &delete_chunks,
                "Delete the chunks the filters select; without filters, every chunk of the collection.",
                {differ::insert(pyrt::param("where", "dict[str, Any] | None", nullptr), "kwargs"),
                 differ::insert(pyrt::param("where_document", "dict[str, Any] | None", nullptr), "kwargs")})
      .override(hooks::vector_store::delete_chunks_by_ids, &delete_chunks_by_ids,
                "Delete the chunks with the given id or ids (an empty list deletes nothing).")
      .method("_get_filter_params", &get_filter_params, arg("retrieval_params", "dict[str, Any] | None") = none,
              result_type{"tuple[Any, Any]"}, py::doc("The \"filter\" and \"where_document\" of ``retrieval_params``."))
      .override(hooks::vector_cache::store_cache_entry, &store_cache_entry,
                "Add one document: the key as its text, the metadata as given.")
      .override(hooks::vector_cache::exact_match, &exact_match,
                "The value of the first entry stored under ``key`` that meets the ``metadata``\n"
                "conditions, or None.",
                {differ::remove("kwargs"), differ::insert(pyrt::param("metadata", kMetadata, nullptr))})
      .override(hooks::vector_cache::fuzzy_match, &fuzzy_match,
                "The value of the closest entry within ``max_distance`` edits (case ignored) among\n"
                "those meeting the ``metadata`` conditions, or None.",
                {differ::remove("kwargs"), differ::insert(pyrt::param("metadata", kMetadata, nullptr))})
      .override(hooks::vector_cache::semantic_match, &semantic_match,
                "The value of the nearest entry when its similarity reaches ``min_similarity``, or None.",
                {differ::default_value("min_similarity", py::float_(0.2)), differ::remove("kwargs")})
      .override(hooks::vector_cache::delete_expired_entries, &delete_expired_entries,
                "Delete at most ``max_size`` entries whose ``expire_at`` lies before ``now``.")
      .override(hooks::vector_cache::delete_least_frequently_used_entries, &refuse_one, "Not offered: NotImplementedError.")
      .override(hooks::vector_cache::delete_least_recently_used_entries, &refuse_one, "Not offered: NotImplementedError.")
      .override(hooks::vector_cache::delete_entries_by_key, &delete_entries_by_key,
                "Delete the entries stored under the key, or each key of a list, that meet the\n"
                "``metadata`` conditions.")
      .override(hooks::vector_store::clear, &clear, "Remove every record of the collection; it stays usable.")
      .override(hooks::vector_store::query_by_field, &query_by_field,
                "The chunks meeting the \"filter\" and \"where_document\" of ``retrieval_params`` (no\n"
                "scores), at most ``limit``.")
      .override(hooks::vector_store::query_by_vector, &query_by_vector,
                "The ``top_k`` nearest chunks of ``num_candidates`` asked for, none scoring below\n"
                "``min_similarity``.");
  // Comes after the last declaration, since this ends the building of the class.
  cls.finish();
}
