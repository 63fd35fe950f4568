// vorn_datastore.vector_data_store.elasticsearch_vector_data_store: the
// stand-alone vector store on one Elasticsearch index, through LangChain's
// async Elasticsearch wrapper, and cache storage for VectorCache.
//
// Writes and similarity searches go through the wrapper; counts, field
// queries, cache lookups, deletes, BM25 and the type-ahead searches go
// straight through the wrapper's AsyncElasticsearch client. The client
// libraries load on the first construction, not when the module loads.
//
// Cache entries: before the first cache write a store maps
// metadata.original_key with a keyword sub-field that keeps long keys (the
// dynamic mapping drops keys above 256 characters from the keyword field, so
// exact lookups and deletes by key would miss them). The size-bounded
// deletions search the ids of the entries to go (sorted, at most n) and
// delete exactly those in one bulk request: a delete-by-query takes no cap.
// Deleting by key and clearing read the ids of the selected entries through
// a scroll and delete them by id in bulk, page by page, then refresh the
// index: a node need not have the delete-by-query module.
#include <algorithm>
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "core/constants/constants.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/_elastic_core/search.hpp"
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
namespace constants = vorn::core::constants;

namespace {

using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::inference_EMInvokerEmbeddings;
pyrt::Exported& inference_BaseEMInvoker = vorn::inference::base_em_invoker_class;
pyrt::Lazy langchain_Embeddings{"langchain_core.embeddings", "Embeddings"};
pyrt::Lazy langchain_Document{"langchain_core.documents", "Document"};
// Python objects named by module and attribute, which the code below gets by calling the handle.
// The elasticsearch classes are not named this way: they go through import() inside the functions
// that need them.
pyrt::Lazy importlib_import_module{"importlib", "import_module"};
pyrt::Lazy abc_Mapping{"collections.abc", "Mapping"};

constexpr const char* kFetchKName = "DEFAULT_FETCH_K";
// Published to Python as DEFAULT_FETCH_K, but prepare_search_params and semantic_record read this
// constant, so assigning the Python attribute does not change a search.
constexpr long long kDefaultFetchK = 50;
// Used as the fallback limit of field_search, as k of a semantic lookup and as the default top_k
// of bm25_query. normalize_bm25_query_inputs also compares against it to tell whether a caller
// chose a top_k.
constexpr long long kDefaultTopK = constants::kDefaultTopK;
constexpr long long kDefaultRequestTimeout = constants::kDefaultRequestTimeout;
// The metadata member in which cache_value_of looks for the cached value. Entries have to be
// stored with this name in their metadata, or a lookup that finds them still gives None.
constexpr const char* kCacheValue = "cache_value";
constexpr const char* kMetadata = "metadata";
// Characters of a key the keyword sub-field of metadata.original_key keeps:
// a term may take 32766 bytes, and a character takes at most 4 in UTF-8.
constexpr long long kKeyKeywordLimit = 8191;

// importlib.import_module returns the module named by the full dotted path, where __import__ would
// return the top package. After the first call it answers from sys.modules, so repeated use during
// queries costs a lookup.
py::object import(const char* module) { return importlib_import_module()(module); }

// --- construction --------------------------------------------------------------------------------

void init(py::object self, py::object index_name, py::object embedding, py::object connection, py::object url,
          py::object cloud_id, py::object user, py::object api_key, py::object password,
          py::object vector_query_field, py::object query_field, py::object distance_strategy, py::object strategy,
          py::object request_timeout) {
  // The type check applies to a given embedding; None passes and goes on to the wrapper as it is.
  // Invokers are told apart here because they need an adapter before LangChain can use them.
  const bool given = pyrt::truth(embedding);
  const bool invoker = given && pyrt::isinstance(embedding, inference_BaseEMInvoker());
  if (given && !invoker && !pyrt::isinstance(embedding, langchain_Embeddings()))
    throw py::type_error("`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got " +
                         pyrt::type_name(embedding));
  // The caller's own object is kept, so for an invoker _embedding stays the invoker while the
  // wrapper gets the LangChain adapter made on the next line.
  self.attr("_embedding") = embedding;
  py::object handed = invoker ? inference_EMInvokerEmbeddings()(py::arg("em_invoker") = embedding) : embedding;
  // Has to run before the imports below, so that a missing package meets this check first and not
  // a bare import error.
  vorn::core_lib::check_optional_packages(py::str("langchain_elasticsearch"), py::str("elasticsearch"));
  py::object client_type = import("elasticsearch").attr("AsyncElasticsearch");
  py::object vectorstores = import("langchain_elasticsearch.vectorstores");
  py::object dense = vectorstores.attr("AsyncDenseVectorStrategy");
  py::object wrapper_type = vectorstores.attr("AsyncElasticsearchStore");
  py::object retrieval = vectorstores.attr("AsyncRetrievalStrategy");
  // A missing connection is fine, since the wrapper then connects from url or cloud_id. A given
  // one must be the async client: the methods below await what its calls return.
  if (pyrt::truth(connection) && !pyrt::isinstance(connection, client_type))
    throw py::type_error("`connection` must be an instance of AsyncElasticsearch, got " + pyrt::type_name(connection));
  // The integration's own async strategies (AsyncDenseVectorStrategy and its
  // siblings) derive from the client library's async strategy base, not from
  // the integration's AsyncRetrievalStrategy (itself a subclass of that
  // base): both are accepted.
  if (pyrt::truth(strategy) && !pyrt::isinstance(strategy, retrieval) &&
      !pyrt::isinstance(strategy, import("elasticsearch.helpers.vectorstore").attr("AsyncRetrievalStrategy")))
    throw py::type_error("`strategy` must be an instance of AsyncRetrievalStrategy, got " + pyrt::type_name(strategy));
  // Filled in after the type check, so the check sees what the caller passed. Each store gets a
  // strategy object of its own.
  if (!pyrt::truth(strategy)) strategy = dense();
  // The direct client calls take the index from this attribute, while the wrapper receives the
  // name once, in the call below. Both must keep naming the same index, or writes and lookups
  // would go to different places.
  self.attr("index_name") = index_name;
  py::dict es_params;
  es_params["request_timeout"] = request_timeout;
  self.attr("vector_store") = wrapper_type(
      py::arg("index_name") = index_name, py::arg("embedding") = handed, py::arg("client") = connection,
      py::arg("es_url") = url, py::arg("es_cloud_id") = cloud_id, py::arg("es_user") = user,
      py::arg("es_api_key") = api_key, py::arg("es_password") = password,
      py::arg("vector_query_field") = vector_query_field, py::arg("query_field") = query_field,
      py::arg("distance_strategy") = distance_strategy, py::arg("strategy") = strategy, py::arg("es_params") = es_params);
  // Takes the name from the object's runtime class, so a Python subclass logs under its own name.
  self.attr("logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
}

// --- shared helpers --------------------------------------------------------------------------------

py::object wrapper(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("vector_store"); }
// Read from the wrapper on each call and not kept, so direct requests and the wrapper's own
// requests share one client and its connection settings.
py::object client(py::handle self) { return wrapper(self).attr("client"); }
py::object index_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("index_name"); }
py::object logger(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("logger"); }

// For a dict this tests the keys. PySequence_Contains answers -1 with a Python error set; without
// the check that -1 would count as "found" and leave the error pending.
bool contains(py::handle container, const char* key) {
  const int r = PySequence_Contains(container.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Compares by Python's own rules, so ints, floats and other number types can be mixed without a
// conversion to C++. A failed comparison, such as None against an int, comes out as the Python
// TypeError.
bool compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The building block of the request bodies: nested calls spell out the JSON, so one("term",
// one(path, value)) becomes {"term": {path: value}}.
py::dict one(const char* key, py::object value) {
  py::dict d;
  d[key] = std::move(value);
  return d;
}

// The overload for keys known only at run time, such as a metadata path or a field name from the
// caller.
py::dict one(py::handle key, py::object value) {
  py::dict d;
  d[key] = std::move(value);
  return d;
}

// The name goes through str(), so a member name that is not a string still gives a path: 5 becomes
// "metadata.5".
py::str metadata_path(py::handle name) { return py::str(std::string(kMetadata) + "." + std::string(py::str(name))); }
// Elasticsearch maps a new string field as analysed text with a "keyword" sub-field that holds the
// whole string. A term query is not analysed, so exact matches on strings have to aim at the
// sub-field: "lang" gives "metadata.lang.keyword".
py::str keyword_path(py::handle name) { return py::str(std::string(metadata_path(name)) + ".keyword"); }

// A search response nests the name twice: the outer "hits" object carries totals and scores, the
// inner one is the list of documents.
py::list hits_of(py::handle response) {
  py::object outer = py::reinterpret_borrow<py::object>(response)["hits"];
  return py::list(outer["hits"]);
}

// The message of a caught Python error, as str() gives it.
std::string message_of(py::error_already_set& e) { return py::str(e.value()); }

// Named options that would repeat one of the call's own arguments are refused
// as Python refuses a repeated keyword.
void refuse_repeated(py::handle kwargs, const char* call, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (contains(kwargs, name))
      throw py::type_error(std::string(call) + "() got multiple values for keyword argument '" + name + "'");
}

// --- similarity and field queries ---------------------------------------------------------------------

py::dict prepare_search_params(py::object self, py::object top_k, py::object retrieval_params) {
  // Missing or empty parameters become a fresh dict. A filled mapping is used directly and not
  // copied, which matters where the deprecated name is folded in below.
  py::object params = (retrieval_params.is_none() || !pyrt::truth(retrieval_params)) ? py::object(py::dict())
                                                                                      : retrieval_params;
  py::object get = params.attr("get");
  // Presence decides, not truth: a "size" in the parameters replaces top_k even when it is 0.
  py::object k = contains(params, "size") ? py::object(params["size"]) : top_k;
  py::object fetch_k = contains(params, "fetch_k") ? py::object(params["fetch_k"]) : py::object(py::int_(kDefaultFetchK));
  py::object filters = get("filters");
  if (!filters.is_none() && pyrt::truth(filters)) {
    self.attr("_logger").attr("warning")(
        "The `filters` parameter from `retrieval_params` is deprecated and will be removed soon. Please use the "
        "`filter` parameter to pass the arg filter instead.");
    // Overwrites a "filter" given beside it, so the deprecated name wins here. The write goes into
    // the mapping the caller passed, which therefore holds "filter" after the call.
    params["filter"] = filters;
  }
  py::dict record;
  record["k"] = k;
  record["filter"] = get("filter");
  // Elasticsearch refuses a k-nearest-neighbour search whose num_candidates is below k, so the
  // larger of the two is sent. With fetch_k at 50, a k of 10 gives 50 candidates and a k of 200
  // gives 200.
  record["num_candidates"] = compare(fetch_k, k, Py_GT) ? fetch_k : k;
  record["custom_query"] = get("custom_query");
  record["doc_builder"] = get("doc_builder");
  return record;
}

// The awaitable form bound as a Python method. The C++ callers use the plain function above, which
// needs no await.
pyrt::Task prepare_search_params_task(py::object self, py::object top_k, py::object retrieval_params) {
  co_return prepare_search_params(self, top_k, retrieval_params);
}

// The k-nearest-neighbour search (an awaitable) for `value` given as `which`
// ("query" or "query_vector").
py::object similarity_search(py::handle self, const char* which, py::handle value, py::dict record) {
  // Writes into the record it was handed, so each search needs a record of its own; query,
  // query_by_vector and semantic_match build a new one per call.
  record[which] = value;
  return vorn::datastore::elastic::similarity_search_function()(wrapper(self), **record);
}

// The search yields (document, score) pairs. Both parts go to the converter, so the score reaches
// the chunk.
py::object pair_to_chunk(py::handle pair) {
  py::tuple both = py::reinterpret_borrow<py::tuple>(pair);
  return converter::from_langchain(both[0], both[1]);
}

pyrt::Task get_size(py::object self) {
  // The engine counts what has become searchable, so a document written a moment ago may be
  // missing until the index is refreshed.
  py::object count = client(self).attr("count")(py::arg("index") = index_of(self));
  pyrt::Held<> response = co_await pyrt::await_(std::move(count));
  co_return py::object(response["count"]);
}

// Returns as many chunks as the search gives, with no cut to top_k afterwards. A "size" in
// retrieval_params therefore decides: top_k 10 with size 30 can return 30 chunks.
pyrt::Task query(py::object self, py::object query, py::object top_k, py::object retrieval_params) {
  py::object search = similarity_search(self, "query", query, prepare_search_params(self, top_k, retrieval_params));
  pyrt::Held<> pairs = co_await pyrt::await_(std::move(search));
  py::list chunks;
  for (py::handle pair : pairs) chunks.append(pair_to_chunk(pair));
  co_return chunks;
}

pyrt::Task query_by_vector(py::object self, py::object vector, py::object top_k, py::object min_similarity,
                           py::object retrieval_params) {
  py::object search =
      similarity_search(self, "query_vector", vector, prepare_search_params(self, top_k, retrieval_params));
  pyrt::Held<> pairs = co_await pyrt::await_(std::move(search));
  // The cut to top_k comes before the similarity test. With top_k 5 and a "size" of 20, twenty
  // pairs may arrive, the first five are looked at, and those under min_similarity are dropped
  // without replacement. A top_k of None keeps the whole list.
  py::list kept(pairs[py::slice(py::none(), top_k, py::none())]);
  py::list chunks;
  for (py::handle pair : kept)
    if (compare(py::reinterpret_borrow<py::tuple>(pair)[1], min_similarity, Py_GE)) chunks.append(pair_to_chunk(pair));
  co_return chunks;
}

pyrt::Task query_by_id(py::object, py::object) {
  pyrt::raise_not_implemented();
  // The co_return makes this function a coroutine, so the error raised above comes out through the
  // Task, as it does for the other queries.
  co_return py::none();
}

// Two rules set the size. A limit of None or 0 falls back to kDefaultTopK, and a "size" in
// retrieval_params then replaces the result: limit 5 with {"size": 20} asks for 20.
py::object field_search(py::handle self, py::object retrieval_params, py::object limit, py::dict kwargs) {
  refuse_repeated(kwargs, "search", {"index", "query", "size"});
  py::object top = (!limit.is_none() && pyrt::truth(limit)) ? limit : py::object(py::int_(kDefaultTopK));
  py::dict record = prepare_search_params(py::reinterpret_borrow<py::object>(self), top, retrieval_params);
  py::object query = record["filter"];
  // The query member must hold a clause, so an absent or empty filter is sent as match_all and
  // selects every document, up to the size.
  if (query.is_none() || !pyrt::truth(query)) query = one("match_all", py::dict());
  // The remaining keyword arguments go to the client unchanged. The three names set here were
  // refused above, since a repeated keyword would clash in this call.
  return client(self).attr("search")(py::arg("index") = index_of(self), py::arg("query") = query,
                                     py::arg("size") = record["k"], **kwargs);
}

// Uses get, so a document without the member gives None where indexing would raise KeyError.
py::object source_member(py::handle source, py::handle name) {
  return py::reinterpret_borrow<py::object>(source).attr("get")(name);
}

pyrt::Task query_by_field(py::object self, py::object retrieval_params, py::object limit, py::kwargs kwargs) {
  py::object search = field_search(self, retrieval_params, limit, kwargs);
  pyrt::Held<> response = co_await pyrt::await_(std::move(search));
  // The text lies under the field name chosen at construction, so it is asked of the wrapper and
  // not assumed to be "text".
  py::object content_field = wrapper(self).attr("query_field");
  // Built once and released on purpose: a static py::tuple would drop its reference during process
  // exit, when the interpreter may be gone already. The bare handle has no destructor.
  static py::handle names = py::make_tuple("id", "content", "metadata").release();
  py::list chunks;
  for (py::handle hit : hits_of(response)) {
    py::object source = py::reinterpret_borrow<py::object>(hit)["_source"];
    // Documents that lack the text field or the metadata still become chunks, through the defaults
    // given here and below. bm25_chunks is stricter and indexes both members directly.
    py::object content = source.attr("get")(content_field, py::str(""));
    py::object metadata = source_member(source, py::str(kMetadata));
    if (metadata.is_none()) metadata = py::dict();
    chunks.append(pyrt::call_kw(core_Chunk(), names, py::reinterpret_borrow<py::object>(hit)["_id"], content, metadata));
  }
  co_return chunks;
}

// --- writes and deletes -----------------------------------------------------------------------------

py::object add_documents_call(py::handle self, py::object chunk) {
  py::list documents;
  // A single chunk is recognised by its class; anything else is iterated. Either way the documents
  // go out in one aadd_documents call, not one per chunk.
  if (pyrt::isinstance(chunk, core_Chunk())) {
    documents.append(converter::to_langchain(chunk));
  } else {
    for (py::handle each : chunk) documents.append(converter::to_langchain(py::reinterpret_borrow<py::object>(each)));
  }
  return wrapper(self).attr("aadd_documents")(documents);
}

// Extra keyword arguments are accepted so that the signature fits the base class, but they are not
// passed on.
pyrt::Task add_chunks(py::object self, py::object chunk, py::kwargs) {
  py::object add = add_documents_call(self, chunk);
  co_return co_await pyrt::await_(std::move(add));
}

pyrt::Task add_embeddings(py::object self, py::object text_embeddings, py::object metadatas, py::object ids,
                          py::kwargs kwargs) {
  refuse_repeated(kwargs, "aadd_embeddings", {"text_embeddings", "metadatas", "ids"});
  // The remaining options travel to the wrapper as keywords, which is why the three positional
  // arguments were refused among them first.
  py::object add = wrapper(self).attr("aadd_embeddings")(text_embeddings, metadatas, ids, **kwargs);
  co_return co_await pyrt::await_(std::move(add));
}

pyrt::Task delete_chunks(py::object self, py::object query, py::kwargs kwargs) {
  refuse_repeated(kwargs, "delete_by_query", {"index", "body"});
  // The caller passes the inner clause alone, such as {"term": {...}}; it is wrapped as {"query":
  // ...} here. Engine options such as refresh can be given as keyword arguments.
  py::object remove = client(self).attr("delete_by_query")(py::arg("index") = index_of(self),
                                                           py::arg("body") = one("query", query), **kwargs);
  co_await pyrt::await_(std::move(remove));
  co_return py::none();
}

// A Python string is itself iterable, so a lone id "abc" passed on as it is could be read as the
// ids "a", "b" and "c". Values that are not strings are returned untouched.
py::object listed(py::object value) {
  if (!PyUnicode_Check(value.ptr())) return value;
  py::list single;
  single.append(value);
  return single;
}

pyrt::Task delete_chunks_by_ids(py::object self, py::object ids, py::kwargs kwargs) {
  refuse_repeated(kwargs, "adelete", {"ids"});
  py::object remove = wrapper(self).attr("adelete")(py::arg("ids") = listed(ids), **kwargs);
  co_await pyrt::await_(std::move(remove));
  co_return py::none();
}

// --- cache operations ---------------------------------------------------------------------------------

py::object create_metadata_filter(py::object metadata) {
  // None stands for "no condition", for an empty mapping as well as an absent one. filters_of
  // turns it into an empty list for callers that want to append.
  if (metadata.is_none() || !pyrt::truth(metadata)) return py::none();
  py::list clauses;
  py::object items = metadata.attr("items")();
  for (py::handle item : items) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object key = pair[0], value = pair[1];
    // The value's type picks the clause. A list or tuple becomes terms, which matches one of its
    // values; a string becomes an exact term on the keyword sub-field; numbers and booleans have
    // no such sub-field and use the path itself. {"lang": "en", "year": 7} gives a term on
    // metadata.lang.keyword and a term on metadata.year.
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
      clauses.append(one("terms", one(metadata_path(key), value)));
    else if (PyUnicode_Check(value.ptr()))
      clauses.append(one("term", one(keyword_path(key), value)));
    else
      clauses.append(one("term", one(metadata_path(key), value)));
  }
  // One clause per member. The callers put the list under "must" or "filter", so a document has to
  // meet all of them.
  return clauses;
}

pyrt::Task create_metadata_filter_task(py::object, py::object metadata) { co_return create_metadata_filter(metadata); }

// The clause list is built anew for each call, so callers may append their own clauses without
// touching the caller's metadata.
py::list filters_of(py::object metadata) {
  py::object clauses = create_metadata_filter(std::move(metadata));
  return clauses.is_none() ? py::list() : py::list(clauses);
}

py::dict bool_query(py::dict members) { return one("query", one("bool", std::move(members))); }

// Maps the key twice: as text for the fuzzy match and as a keyword for exact lookups and deletes.
// The limit fits the engine's term size, since 8191 characters of 4 bytes come to 32764, just
// under 32766.
py::dict original_key_mapping() {
  py::dict keyword;
  keyword["type"] = "keyword";
  keyword["ignore_above"] = kKeyKeywordLimit;
  py::dict mapping;
  mapping["type"] = "text";
  mapping["fields"] = one("keyword", keyword);
  return mapping;
}

// Whether this store's wrapper carries the original_key mapping yet (set
// once the first cache write has mapped an existing index).
bool original_key_mapped(py::handle self) {
  // The getattr default covers a store object without the attribute; the mappings may also be
  // None, and both count as not mapped yet.
  py::object mappings = py::getattr(wrapper(self).attr("_store"), "metadata_mappings", py::none());
  return !mappings.is_none() && contains(mappings, "original_key");
}

// Gives the wrapper the original_key mapping, so that an index it creates
// from now on has it.
void hand_original_key_mapping(py::handle self) {
  py::object inner = wrapper(self).attr("_store");
  py::object mappings = py::getattr(inner, "metadata_mappings", py::none());
  // Merges into a new dict, so other metadata mappings survive and the dict the wrapper held
  // before is not changed in place. The original_key entry is written last and replaces an earlier
  // one.
  py::dict merged;
  if (!mappings.is_none()) merged.attr("update")(mappings);
  merged["original_key"] = original_key_mapping();
  inner.attr("metadata_mappings") = merged;
}

py::object put_original_key_mapping(py::handle self) {
  // Names just the one new field. Elasticsearch merges a put_mapping into the existing mapping, so
  // the other fields of the index stay as they are.
  py::dict properties = one(kMetadata, one("properties", one("original_key", original_key_mapping())));
  return client(self).attr("indices").attr("put_mapping")(py::arg("index") = index_of(self),
                                                           py::arg("properties") = properties);
}

// The entry goes under the id of its key and conditions: a second store of
// the key under the same conditions replaces the first.
py::object add_entry_call(py::handle self, py::handle key, py::handle metadata) {
  static py::handle names = py::make_tuple("page_content", "metadata", "id").release();
  // The id depends on key and metadata together, so the same key stored under other conditions
  // becomes a separate entry. It is set on the document and also passed in the ids list.
  py::str id(vorn::datastore::vector_store::cache_entry_id(key, metadata));
  py::object document = pyrt::call_kw(langchain_Document(), names, key,
                                      metadata.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(metadata), id);
  py::list documents, ids;
  documents.append(document);
  ids.append(id);
  return wrapper(self).attr("aadd_documents")(documents, py::arg("ids") = ids);
}

// The clause that keeps entries whose "expire_at" lies before now out.
py::dict unexpired_clause() {
  // Written as "not expired" and not as "expires later". An entry without expire_at does not match
  // the range, so must_not lets it through; a plain range on a future date would hide entries that
  // have no expiry. With "lt", an entry expiring exactly now is still served.
  py::list expired;
  expired.append(one("range", one(metadata_path(py::str("expire_at")),
                                  one("lt", vorn::datastore::vector_store::expiry_now()))));
  return one("bool", one("must_not", expired));
}

// The lookup's conditions: the caller's metadata and the expiry.
py::list lookup_filters(py::object metadata) {
  // The expiry clause is added whatever the metadata, so the list holds at least that one clause
  // even when the caller gives no conditions.
  py::list clauses = filters_of(std::move(metadata));
  clauses.append(unexpired_clause());
  return clauses;
}

// Writes the key as the document's text and the metadata beside it. Lookups read the value from
// the metadata's cache_value member, so the caller must have put it there, along with
// original_key, which the lookups by key search.
pyrt::Task store_cache_entry(py::object self, py::object key, [[maybe_unused]] py::object value, py::object metadata) {
  // The mapping must be in place before the first entry is written: once the engine has mapped the
  // field dynamically, the limit of its keyword sub-field is already set. Later writes through
  // this store skip the block, and with it the extra requests.
  if (!original_key_mapped(self)) {
    py::object exists = client(self).attr("indices").attr("exists")(py::arg("index") = index_of(self));
    pyrt::Held<> found = co_await pyrt::await_(std::move(exists));
    // An index that does not exist yet has nothing to map. It takes the mapping handed to the
    // wrapper below when the wrapper creates it during the write.
    if (pyrt::truth(found)) {
      try {
        py::object put = put_original_key_mapping(self);
        co_await pyrt::await_(std::move(put));
      } catch (py::error_already_set& e) {
        // An index whose original_key is mapped otherwise keeps its mapping.
        if (!e.matches(import("elasticsearch").attr("BadRequestError"))) throw;
      }
    }
    // Also serves as the "done" mark that original_key_mapped reads. It comes after the request,
    // so an error that is rethrown leaves the mark unset and the next write tries again, while a
    // BadRequestError is accepted and not repeated.
    hand_original_key_mapping(self);
  }
  py::object add = add_entry_call(self, key, metadata);
  co_await pyrt::await_(std::move(add));
  co_return py::none();
}

// Metadata that is absent and metadata without the member both give None, the same answer as a
// miss, so a lookup cannot tell a stored None from no entry.
py::object cache_value_of(py::handle metadata) {
  if (metadata.is_none() || !contains(metadata, kCacheValue)) return py::none();
  return py::reinterpret_borrow<py::object>(metadata)[kCacheValue];
}

pyrt::Task search_cache_by_query(py::object self, py::object search_query) {
  py::object search = client(self).attr("search")(py::arg("body") = search_query, py::arg("index") = index_of(self));
  pyrt::Held<> response = co_await pyrt::await_(std::move(search));
  py::list hits = hits_of(response);
  // Hits arrive best score first and only the first is read. If that one carries no cached value
  // the result is None; later hits are not tried.
  if (py::len(hits) == 0) co_return py::none();
  py::object source = hits[0]["_source"];
  co_return cache_value_of(source_member(source, py::str(kMetadata)));
}

// Puts the conditions, the expiry and a term on the key's keyword sub-field under one "must". The
// key is compared whole and unanalysed, so case, punctuation and spacing all count.
py::dict exact_body(py::object key, py::object metadata) {
  py::list must = lookup_filters(std::move(metadata));
  must.append(one("term", one(keyword_path(py::str("original_key")), std::move(key))));
  return bool_query(one("must", must));
}

pyrt::Task exact_match(py::object self, py::object key, py::object metadata) {
  // The key is checked before a request is built, so an unfit key fails here and not inside the
  // engine. The other two lookups do the same.
  vorn::datastore::vector_store::require_text_key(key);
  pyrt::Task lookup = search_cache_by_query(self, exact_body(key, metadata));
  co_return co_await std::move(lookup);
}

// The fuzzy clause is required (minimum_should_match 1): next to metadata
// clauses a bare "should" turns optional and any entry passing the filter
// would be served, whatever its key.
py::dict fuzzy_body(py::object key, py::object max_distance, py::object metadata) {
  py::dict fuzzy;
  fuzzy["query"] = key;
  fuzzy["fuzziness"] = max_distance;
  py::list should;
  // Aims at the text field and not at its keyword sub-field, because match analyses the key, and
  // fuzziness then applies to the resulting terms.
  should.append(one("match", one(metadata_path(py::str("original_key")), fuzzy)));
  py::dict members;
  members["must"] = lookup_filters(metadata);
  members["should"] = should;
  members["minimum_should_match"] = 1;
  return bool_query(members);
}

pyrt::Task fuzzy_match(py::object self, py::object key, py::object max_distance, py::object metadata) {
  vorn::datastore::vector_store::require_text_key(key);
  pyrt::Task lookup = search_cache_by_query(self, fuzzy_body(key, max_distance, metadata));
  co_return co_await std::move(lookup);
}

// Plays the part of prepare_search_params for cache lookups, with fixed sizes. The max keeps
// num_candidates at or above k should the default top k ever grow past 50.
py::dict semantic_record(py::object metadata) {
  py::dict record;
  record["k"] = kDefaultTopK;
  record["num_candidates"] = std::max(kDefaultTopK, kDefaultFetchK);
  // Conditions and expiry travel with the search, so the nearest pair returned is already an entry
  // that may be served, and no check is needed afterwards.
  record["filter"] = lookup_filters(std::move(metadata));
  return record;
}

pyrt::Task semantic_match(py::object self, py::object key, py::object min_similarity, py::object metadata) {
  vorn::datastore::vector_store::require_text_key(key);
  py::object search = similarity_search(self, "query", key, semantic_record(metadata));
  pyrt::Held<> pairs = co_await pyrt::await_(std::move(search));
  if (py::len(pairs) == 0) co_return py::none();
  // Pairs come nearest first, so testing the first is enough: if it falls short of min_similarity,
  // the ones behind it do too. A score equal to the limit passes.
  py::tuple first = py::reinterpret_borrow<py::tuple>(pairs[py::int_(0)]);
  if (!compare(first[1], min_similarity, Py_GE)) co_return py::none();
  co_return cache_value_of(first[0].attr("metadata"));
}

// One bulk request deleting the hits of a search response (an awaitable),
// or None when there are none.
py::object bulk_delete(py::handle self, py::handle response) {
  // Builds one {"delete": {"_index": ..., "_id": ...}} action per hit. Unlike an index action, a
  // delete has no document line after it, so the list holds actions alone.
  py::object index = index_of(self);
  py::list operations;
  for (py::handle hit : hits_of(response)) {
    py::dict target;
    target["_index"] = index;
    target["_id"] = py::reinterpret_borrow<py::object>(hit)["_id"];
    operations.append(one("delete", target));
  }
  // Elasticsearch refuses a bulk request without operations, so an empty page is reported as None.
  // delete_selected then stops, and delete_matching takes it as the end of its loop.
  if (py::len(operations) == 0) return py::none();
  return client(self).attr("bulk")(py::arg("operations") = operations);
}

py::object id_search(py::handle self, py::dict body) {
  return client(self).attr("search")(py::arg("body") = body, py::arg("index") = index_of(self));
}

// Searches the ids the search `search` (an awaitable) selects and deletes
// exactly those.
pyrt::Task delete_selected(py::object self, py::object search) {
  // The search has already applied sort and size, so the response names the exact victims.
  // Deleting by id keeps the cap: at most as many entries go as the search returned.
  pyrt::Held<> response = co_await pyrt::await_(std::move(search));
  py::object remove = bulk_delete(self, response);
  if (remove.is_none()) co_return py::none();
  co_await pyrt::await_(std::move(remove));
  co_return py::none();
}

py::dict expired_body(py::object now, py::object max_size) {
  py::dict body;
  // The bound is strict, so an entry expiring exactly at now stays. The caller supplies now as an
  // object with isoformat(), unlike the lookups, which take the time from expiry_now.
  body["query"] = one("range", one(metadata_path(py::str("expire_at")), one("lt", now.attr("isoformat")())));
  // Hits carry their _id outside _source, and the id is all that bulk_delete reads, so the stored
  // text and vector are not sent back.
  body["_source"] = false;
  body["size"] = max_size;
  return body;
}

pyrt::Task delete_expired_entries(py::object self, py::object now, py::object max_size) {
  pyrt::Task selected = delete_selected(self, id_search(self, expired_body(now, max_size)));
  co_await std::move(selected);
  co_return py::none();
}

py::dict least_used_body(py::handle num_entries, const char* primary) {
  // Checked before a search goes out: a size of 0 would select nothing and a negative one would be
  // refused by the engine, so both are turned into a clear ValueError.
  if (compare(num_entries, py::int_(0), Py_LE)) throw py::value_error("Number of entries must be greater than 0.");
  py::dict ascending = one("order", py::str("asc"));
  py::list sort;
  sort.append(one(metadata_path(py::str(primary)), ascending));
  // Breaks ties by age. If three entries share an access_count of 1 and one must go, the one
  // created first is chosen.
  sort.append(one(metadata_path(py::str("cache_created")), one("order", py::str("asc"))));
  py::dict body;
  // This is the cap on deletions. A single search also has the engine's own limit,
  // index.max_result_window, and a size above it is refused.
  body["size"] = num_entries;
  body["sort"] = sort;
  body["_source"] = false;
  // Keeps documents without the sort field out of the selection; otherwise chunks stored in the
  // same index could be taken once the entries run out. With num_entries 5 and three documents
  // that carry the field, three are deleted.
  body["query"] = one("exists", one("field", metadata_path(py::str(primary))));
  return body;
}

pyrt::Task delete_least_frequently_used_entries(py::object self, py::object num_entries) {
  pyrt::Task selected = delete_selected(self, id_search(self, least_used_body(num_entries, "access_count")));
  co_await std::move(selected);
  co_return py::none();
}

// Shares its body with the frequency variant: the field name alone decides which entries count as
// least used.
pyrt::Task delete_least_recently_used_entries(py::object self, py::object num_entries) {
  pyrt::Task selected = delete_selected(self, id_search(self, least_used_body(num_entries, "last_used_at")));
  co_await std::move(selected);
  co_return py::none();
}

// Ids read per page, and how long the scroll's snapshot is kept between pages.
constexpr long long kDeletePage = 1000;
// Each scroll request renews the period, so one page has a minute to be deleted, not the whole
// run.
constexpr const char* kScrollKeepAlive = "1m";

// A bulk response with a failed item raises RuntimeError naming the first
// one (an entry already gone is no failure).
void check_bulk(py::handle result) {
  py::object response = py::reinterpret_borrow<py::object>(result);
  // A bulk request can succeed as a whole while single items fail, so the client raises nothing
  // for them. The "errors" flag tells whether the items need looking at.
  if (!pyrt::truth(response["errors"])) return;
  for (py::handle item : response["items"]) {
    // Each item is keyed by its action, which is "delete" because bulk_delete sends no other kind.
    // A missing id is reported as a status without an "error" member and so passes.
    py::object outcome = py::reinterpret_borrow<py::object>(item)["delete"];
    if (contains(outcome, "error"))
      throw std::runtime_error("Elasticsearch bulk delete failed for id " + pyrt::shown(outcome["_id"]) + ": " +
                               pyrt::shown(outcome["error"]));
  }
}

// The search opening a scroll over the ids `query` selects (an empty answer
// when the index does not exist yet).
py::object first_page_of_ids(py::handle self, py::object query) {
  // The size sets the page length here, not a cap on the deletions: the scroll goes on until a
  // page comes back empty.
  py::dict body;
  body["query"] = std::move(query);
  body["_source"] = false;
  body["size"] = kDeletePage;
  return client(self).attr("search")(py::arg("index") = index_of(self), py::arg("body") = body,
                                     py::arg("scroll") = kScrollKeepAlive, py::arg("ignore_unavailable") = true);
}

// Deletes every entry the engine query `query` selects, page by page, and
// refreshes the index, so that the next lookup misses them.
pyrt::Task delete_matching(py::object self, py::object query) {
  // The scroll reads from a snapshot taken by this first search, so deleting a page does not shift
  // the ones after it. Repeating a plain search with growing offsets would skip entries as the
  // matches shrink.
  py::object search = first_page_of_ids(self, std::move(query));
  pyrt::Held<> page = co_await pyrt::await_(std::move(search));
  pyrt::Held<> scroll_id = py::none();
  bool deleted = false;
  while (true) {
    // The engine may hand out a new scroll id with a page, and the latest one has to be used for
    // the next request and for the release.
    if (contains(page, "_scroll_id")) scroll_id = page["_scroll_id"];
    py::object remove = bulk_delete(self, page);
    // An empty page ends the run. 2500 matches come as pages of 1000, 1000 and 500, followed by
    // the empty page, which makes three bulk requests.
    if (remove.is_none()) break;
    pyrt::Held<> result = co_await pyrt::await_(std::move(remove));
    // Checked before the next page is fetched, so a failed item stops the run with an error. Pages
    // deleted earlier stay deleted.
    check_bulk(result);
    deleted = true;
    py::object next = client(self).attr("scroll")(py::arg("scroll_id") = scroll_id,
                                                  py::arg("scroll") = kScrollKeepAlive);
    page = co_await pyrt::await_(std::move(next));
  }
  // An open scroll holds resources on the nodes until its keep-alive runs out, so it is released
  // as soon as the pages are done.
  if (!scroll_id.is_none()) {
    // a scroll over no shard (the index not made yet) is no scroll to free: 404
    py::object release = client(self)
                             .attr("options")(py::arg("ignore_status") = 404)
                             .attr("clear_scroll")(py::arg("scroll_id") = scroll_id);
    co_await pyrt::await_(std::move(release));
  }
  // Without a deletion there is nothing to make visible, and the index may not exist at all, in
  // which case a refresh would fail with 404.
  if (deleted) {
    py::object refresh = client(self).attr("indices").attr("refresh")(py::arg("index") = index_of(self));
    co_await pyrt::await_(std::move(refresh));
  }
  co_return py::none();
}

// Takes the caller's conditions without the expiry clause of the lookups, so expired entries under
// the key are deleted as well.
py::dict by_key_body(py::object key, py::object metadata) {
  py::object keys = listed(std::move(key));
  py::list must = filters_of(std::move(metadata));
  py::str path = keyword_path(py::str("original_key"));
  // One key becomes a term, several become terms, which matches entries under one of them. An
  // empty list also takes the second branch, and a terms clause without values matches nothing.
  if (py::len(keys) == 1)
    must.append(one("term", one(path, py::object(keys[py::int_(0)]))));
  else
    must.append(one("terms", one(path, keys)));
  return one("bool", one("must", must));
}

pyrt::Task delete_entries_by_key(py::object self, py::object key, py::object metadata) {
  pyrt::Task remove = delete_matching(self, by_key_body(key, metadata));
  co_await std::move(remove);
  co_return py::none();
}

pyrt::Task clear(py::object self) {
  // Selects chunks and cache entries alike. The documents go but the index and its mapping remain,
  // so the store can be written to again straight away.
  pyrt::Task remove = delete_matching(self, one("match_all", py::dict()));
  co_await std::move(remove);
  co_return py::none();
}

// --- BM25 -----------------------------------------------------------------------------------------------

py::object supported_query_dsl_keys(py::object) {
  // The DSL's Query base class keeps a registry of its query classes by name, such as "match" and
  // "bool". Asking it follows the installed library and saves a list that would have to be
  // maintained here.
  py::object registry = import("elasticsearch.dsl.query").attr("Query").attr("_classes");
  return py::set(registry.attr("keys")());
}

// Tells a query clause from a metadata mapping by its single key: {"term": {...}} is a clause,
// {"lang": "en"} is metadata, and two or more members are taken as metadata. A lone metadata field
// that shares its name with a query, such as "ids", counts as a clause.
bool is_raw_dsl_filter(py::object self, py::object filter_value) {
  if (py::len(filter_value) != 1) return false;
  py::object names = supported_query_dsl_keys(self);
  py::object first = py::reinterpret_borrow<py::object>(*py::iter(filter_value));
  if (!PyUnicode_Check(first.ptr())) return false;
  const int found = PySequence_Contains(names.ptr(), first.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

// The dict check answers the common case without an isinstance call; the abstract class covers
// other mapping types.
bool is_mapping(py::handle value) { return PyDict_Check(value.ptr()) || pyrt::isinstance(value, abc_Mapping()); }

// Brings the accepted shapes to one list of clauses: a list passes through with its items
// unchecked, a single query clause is wrapped in a list, and a flat mapping becomes one clause per
// member.
py::object normalize_bm25_filter(py::object self, py::object filter_value) {
  if (filter_value.is_none() || !pyrt::truth(filter_value)) return py::none();
  if (PyList_Check(filter_value.ptr())) return filter_value;
  if (is_mapping(filter_value)) {
    if (is_raw_dsl_filter(self, filter_value)) {
      py::list single;
      single.append(filter_value);
      return single;
    }
    return create_metadata_filter(filter_value);
  }
  // An unsupported type is not an error: bm25_body takes the None as no filter, and the search
  // runs over the whole index.
  logger(self).attr("warning")("Ignoring unsupported filter type: " + pyrt::type_name(filter_value));
  return py::none();
}

pyrt::Task normalize_bm25_filter_task(py::object self, py::object filter_value) {
  co_return normalize_bm25_filter(self, filter_value);
}

py::tuple normalize_bm25_query_inputs(py::object self, py::object top_k, py::object filter, py::object metadata,
                                      py::object kwargs) {
  py::object log = logger(self);
  // The aliases are popped, so whatever is left in kwargs afterwards is unknown. The dict passed
  // in changes, which a Python caller of this method can see.
  py::object filters = kwargs.attr("pop")("filters", py::none());
  if (!filters.is_none()) {
    // Being given is what counts here, not being filled: an empty filter still wins over filters.
    if (!filter.is_none()) {
      log.attr("warning")("Both `filter` and `filters` parameters provided. Using `filter` and ignoring `filters`.");
    } else {
      filter = filters;
      log.attr("warning")(
          "The `filters` parameter is deprecated and will be removed in a future version. Please use `filter` "
          "instead.");
    }
  }
  py::object size = kwargs.attr("pop")("size", py::none());
  if (!size.is_none()) {
    // A top_k that differs from the default is taken as chosen by the caller. With a default of
    // 10, top_k 5 and size 30 give 5, while an explicit top_k of 10 cannot be told from the
    // default and gives 30.
    if (compare(top_k, py::int_(kDefaultTopK), Py_NE))
      log.attr("warning")("Both `top_k` and `size` provided. Using `top_k` and ignoring `size`.");
    else
      top_k = size;
  }
  if (pyrt::truth(kwargs)) {
    py::list names = py::list(kwargs);
    // Sorted so that the warning reads the same whatever order the arguments came in.
    names.attr("sort")();
    log.attr("warning")("Ignoring unsupported BM25 parameters: " + std::string(py::repr(names)));
  }
  // Runs after filters has been folded in, so a filled filters also beats metadata. Truth decides
  // at this step: an empty filter gives way to the metadata.
  if (!metadata.is_none() && pyrt::truth(metadata)) {
    if (!filter.is_none() && pyrt::truth(filter)) {
      log.attr("warning")(
          "Both `metadata` and `filter` parameters provided. Using `filter` parameter and ignoring `metadata` "
          "parameter.");
    } else {
      filter = metadata;
      log.attr("warning")(
          "The `metadata` parameter is deprecated and will be removed in a future version. Metadata will be "
          "converted to filter, but please use the `filter` parameter next time.");
    }
  }
  return py::make_tuple(top_k, filter);
}

// The request body of a BM25 query, or None when it sends nothing.
py::object bm25_body(py::object self, py::object query, py::object top_k, py::object search_fields,
                     py::object filter, py::object metadata, py::object k1, py::object b, py::dict kwargs) {
  logger(self).attr("info")("Running BM25 query");
  // Comes before the argument checks, so an empty query sends nothing and gives an empty result
  // even when k1 or b is set.
  if (query.is_none() || !pyrt::truth(query)) return py::none();
  py::tuple resolved = normalize_bm25_query_inputs(self, top_k, filter, metadata, kwargs);
  top_k = resolved[0];
  filter = resolved[1];
  // k1 and b are similarity settings of the index: match and multi_match
  // refuse them, so a request carrying them could only fail.
  if (!k1.is_none() || !b.is_none())
    throw py::value_error(
        "BM25 parameters k1 and b are similarity settings of the index; match and multi_match queries do not "
        "accept them. Set them in the index settings instead.");
  py::list fields;
  if (search_fields.is_none() || !pyrt::truth(search_fields))
    fields.append(wrapper(self).attr("query_field"));
  else
    fields = py::list(search_fields);
  py::dict clause;
  // One field takes match, several take multi_match. The default text field makes a list of one,
  // so the second branch is reached with a search_fields given by the caller.
  if (py::len(fields) == 1) {
    clause = one("match", one(py::object(fields[0]), query));
  } else {
    py::dict multi;
    multi["query"] = query;
    multi["fields"] = search_fields;
    clause = one("multi_match", multi);
  }
  py::dict body;
  body["size"] = top_k;
  body["query"] = clause;
  if (!filter.is_none() && pyrt::truth(filter)) {
    py::object clauses = normalize_bm25_filter(self, filter);
    if (!clauses.is_none() && pyrt::truth(clauses)) {
      py::list must;
      must.append(clause);
      py::dict members;
      members["must"] = must;
      // Clauses under "filter" restrict the hits without adding to the score, so the BM25 ranking
      // comes from the text clause in "must" alone.
      members["filter"] = clauses;
      body["query"] = one("bool", members);
    }
  }
  return body;
}

// Turns hits into chunks in ranking order, without their scores. Text field and metadata are
// indexed directly, so a hit lacking either raises KeyError, which bm25_query logs and answers
// with [].
py::list bm25_chunks(py::handle self, py::handle response) {
  py::object content_field = wrapper(self).attr("query_field");
  static py::handle names = py::make_tuple("id", "content", "metadata").release();
  py::list chunks;
  for (py::handle hit : hits_of(response)) {
    py::object source = py::reinterpret_borrow<py::object>(hit)["_source"];
    py::object content = source[content_field];
    py::object id = py::reinterpret_borrow<py::object>(hit)["_id"];
    // Hits whose text is blank after trimming are dropped and not replaced, so the result can be
    // shorter than top_k.
    if (!pyrt::truth(content.attr("strip")())) {
      logger(self).attr("warning")("Skipping document " + std::string(py::str(id)) + " with empty content");
      continue;
    }
    chunks.append(pyrt::call_kw(core_Chunk(), names, id, content, py::object(source[kMetadata])));
  }
  return chunks;
}

// Runs `search` and turns its response into the result; any failure of
// either is logged as "Error during <operation>: <message>" and gives [].
std::string failure_of(py::error_already_set& e) {
  // The bare throw passes on the exception being handled, so this function may only be called
  // inside a catch block. Cancellation and KeyboardInterrupt do not derive from Exception and
  // travel on to the caller instead of becoming an empty result.
  if (!e.matches(PyExc_Exception)) throw;
  return message_of(e);
}

py::object search_body(py::handle self, py::dict body) {
  return client(self).attr("search")(py::arg("body") = body, py::arg("index") = index_of(self));
}

// The search of a BM25 query (an awaitable), or None when it sends nothing.
py::object bm25_search(py::object self, py::object query, py::object top_k, py::object search_fields,
                       py::object filter, py::object metadata, py::object k1, py::object b, py::dict kwargs) {
  py::object body = bm25_body(self, query, top_k, search_fields, filter, metadata, k1, b, kwargs);
  return body.is_none() ? body : search_body(self, body);
}

pyrt::Task bm25_query(py::object self, py::object query, py::object top_k, py::object search_fields, py::object filter,
                      py::object metadata, py::object k1, py::object b, py::kwargs kwargs) {
  // Built outside the try block on purpose: the ValueError for k1 and b has to reach the caller,
  // while failures of the request and of reading its response turn into [].
  py::object search = bm25_search(self, query, top_k, search_fields, filter, metadata, k1, b, kwargs);
  if (search.is_none()) co_return py::list();
  std::string failure;
  try {
    pyrt::Held<> response = co_await pyrt::await_(std::move(search));
    co_return bm25_chunks(self, response);
  } catch (py::error_already_set& e) {
    failure = failure_of(e);
  } catch (py::builtin_exception& e) {
    // pybind11 types such as py::type_error and py::value_error, when thrown from C++, are not
    // error_already_set, so they need a handler of their own to end in the same log line.
    failure = e.what();
  }
  logger(self).attr("error")("Error during bm25_query: " + failure);
  co_return py::list();
}

// --- type-ahead searches -------------------------------------------------------------------------------

py::list excludes() {
  py::list out;
  out.append("vector");
  out.append(kMetadata);
  return out;
}

// The key names the suggestion in the request, and the response returns its options under the same
// name, so autocomplete must read with the key it passed in.
py::dict autocomplete_body(py::object query, py::object field, py::object size, py::object fuzzy_tolerance,
                           py::object min_prefix_length, py::object filter_query, const std::string& key) {
  py::dict fuzzy;
  fuzzy["fuzziness"] = fuzzy_tolerance;
  // Below this prefix length the engine matches without tolerance for typing errors, as short
  // fuzzy prefixes would fit too many entries.
  fuzzy["min_length"] = min_prefix_length;
  py::dict completion;
  completion["field"] = field;
  completion["fuzzy"] = fuzzy;
  completion["size"] = size;
  completion["skip_duplicates"] = true;
  // Contexts are sent when there are some to apply, since they are meant for completion fields
  // mapped with contexts.
  if (!filter_query.is_none() && pyrt::truth(filter_query)) completion["contexts"] = filter_query;
  py::dict suggestion;
  suggestion["prefix"] = query;
  suggestion["completion"] = completion;
  py::dict body;
  body["_source"] = one("excludes", excludes());
  body["suggest"] = one(py::str(key), suggestion);
  return body;
}

pyrt::Task autocomplete(py::object self, py::object query, py::object field, py::object size,
                        py::object fuzzy_tolerance, py::object min_prefix_length, py::object filter_query) {
  // For the field "title" the suggestion is called "title_suggestion".
  const std::string key = std::string(py::str(field)) + "_suggestion";
  std::string failure;
  try {
    // Building the body lies inside the try block, so a failure here is logged and gives [] just
    // as a failed request does.
    py::object search =
        search_body(self, autocomplete_body(query, field, size, fuzzy_tolerance, min_prefix_length, filter_query, key));
    pyrt::Held<> response = co_await pyrt::await_(std::move(search));
    // The engine returns one entry per suggested text; a single prefix was sent, so its options
    // are in the first.
    py::object options = response["suggest"][py::str(key)][py::int_(0)]["options"];
    py::list texts;
    for (py::handle option : options) texts.append(py::reinterpret_borrow<py::object>(option)["text"]);
    co_return texts;
  } catch (py::error_already_set& e) {
    failure = failure_of(e);
  } catch (py::builtin_exception& e) {
    failure = e.what();
  }
  logger(self).attr("error")("Error during autocomplete: " + failure);
  co_return py::list();
}

// The length of `query` without surrounding white space, or -1 for an empty
// or absent query.
Py_ssize_t trimmed_length(py::handle query) {
  // The -1 keeps an absent or empty query apart from one made of white space, which has length 0.
  // With a min_length of 0, within accepts the second and still refuses the first.
  if (query.is_none() || !pyrt::truth(query)) return -1;
  return static_cast<Py_ssize_t>(py::len(py::reinterpret_borrow<py::object>(query).attr("strip")()));
}

// Both bounds are inclusive and apply to the trimmed text: with 3 and 30, "ab" fails and "abc"
// passes, as does a text of 30 characters but not one of 31. The query itself is sent untrimmed.
bool within(py::handle query, py::handle min_length, py::handle max_length) {
  const Py_ssize_t length = trimmed_length(query);
  if (length < 0) return false;
  py::int_ n(length);
  if (compare(n, min_length, Py_LT)) return false;
  return max_length.is_none() || !compare(n, max_length, Py_GT);
}

// Wraps the inner clauses in a bool of their own, so a minimum_should_match among them keeps
// counting its own "should" list and the caller's filter stays a separate requirement.
py::dict with_filter(py::dict inner, py::object filter_query) {
  py::list must;
  must.append(one("bool", std::move(inner)));
  if (!filter_query.is_none() && pyrt::truth(filter_query)) must.append(filter_query);
  return one("bool", one("must", must));
}

py::dict autosuggest_body(py::object query, py::object search_fields, py::object autocomplete_field, py::object size,
                          py::object filter_query) {
  py::dict multi;
  multi["query"] = query;
  // bool_prefix treats the last word as a prefix and the words before it as whole terms, which
  // suits text still being typed: "red sh" looks for "red" and for words starting with "sh".
  multi["type"] = "bool_prefix";
  multi["fields"] = search_fields;
  multi["fuzzy_transpositions"] = true;
  // A terms aggregation yields distinct values over all matching documents, not just the hits
  // returned. It needs a field the engine can aggregate, such as a keyword field, and size limits
  // the number of values.
  py::dict terms;
  terms["field"] = autocomplete_field;
  terms["size"] = size;
  py::dict body;
  body["_source"] = one("excludes", excludes());
  body["query"] = with_filter(one("must", one("multi_match", multi)), filter_query);
  // The name is a label shared with autosuggest, which reads the buckets back under it; the two
  // have to change together.
  body["aggs"] = one("unique_titles", one("terms", terms));
  return body;
}

pyrt::Task autosuggest(py::object self, py::object query, py::object search_fields, py::object autocomplete_field,
                       py::object size, py::object min_length, py::object filter_query) {
  // A query that is too short is answered without a request or a log line, and there is no upper
  // bound for this search.
  if (!within(query, min_length, py::none())) co_return py::list();
  std::string failure;
  try {
    py::object search = search_body(self, autosuggest_body(query, search_fields, autocomplete_field, size, filter_query));
    pyrt::Held<> response = co_await pyrt::await_(std::move(search));
    py::object buckets = response["aggregations"]["unique_titles"]["buckets"];
    py::list keys;
    // The engine orders the buckets by document count unless told otherwise, so the most frequent
    // values come first.
    for (py::handle bucket : buckets) keys.append(py::reinterpret_borrow<py::object>(bucket)["key"]);
    co_return keys;
  } catch (py::error_already_set& e) {
    failure = failure_of(e);
  } catch (py::builtin_exception& e) {
    failure = e.what();
  }
  logger(self).attr("error")("Error during autosuggest: " + failure);
  co_return py::list();
}

py::dict shingles_body(py::object query, py::object field, py::object size, py::object filter_query) {
  py::dict fuzzy;
  fuzzy["query"] = query;
  fuzzy["fuzziness"] = "AUTO";
  py::list should;
  // The prefix clause compares the query unanalysed with the indexed terms, while the match clause
  // analyses it and allows for typing errors. One of the two is enough, through
  // minimum_should_match below.
  should.append(one("prefix", one(field, one("value", query))));
  should.append(one("match", one(field, fuzzy)));
  py::dict inner;
  inner["should"] = should;
  inner["minimum_should_match"] = 1;
  py::list empty_tag;
  empty_tag.append(py::str(""));
  py::dict highlight;
  // The snippets come from the highlighter and not from the stored text, so the field searched
  // must also be the one highlighted.
  highlight["fields"] = one(field, py::dict());
  highlight["pre_tags"] = empty_tag;
  highlight["post_tags"] = py::list(empty_tag);
  py::dict body;
  body["size"] = size;
  body["query"] = with_filter(inner, filter_query);
  body["highlight"] = highlight;
  return body;
}

pyrt::Task shingles(py::object self, py::object query, py::object field, py::object size, py::object min_length,
                    py::object max_length, py::object filter_query) {
  if (!within(query, min_length, max_length)) co_return py::list();
  std::string failure;
  try {
    py::object search = search_body(self, shingles_body(query, field, size, filter_query));
    pyrt::Held<> response = co_await pyrt::await_(std::move(search));
    // Different documents often give the same snippet, and the set removes the repeats. A set has
    // no order, so the returned list does not follow the ranking of the hits.
    py::set snippets;
    for (py::handle hit : hits_of(response))
      for (py::handle snippet : py::reinterpret_borrow<py::object>(hit)["highlight"][field]) snippets.add(snippet);
    co_return py::list(snippets);
  } catch (py::error_already_set& e) {
    failure = failure_of(e);
  } catch (py::builtin_exception& e) {
    failure = e.what();
  }
  logger(self).attr("error")("Error during shingles: " + failure);
  co_return py::list();
}

}  // namespace

PYRT_MODULE("vorn_datastore.vector_data_store.elasticsearch_vector_data_store",
            "The stand-alone vector store on an Elasticsearch index.") {
  using pyrt::arg;
  using pyrt::result_type;
  const py::object none = py::none();
  // Exposes the constant as a module attribute; pyrt::document then gives it its description.
  m.attr(kFetchKName) = py::int_(kDefaultFetchK);
  pyrt::document(m, kFetchKName, "Candidates a similarity search fetches by default (50).");

  // Annotation texts used by several signatures below, named once so that they stay alike.
  constexpr const char* kMeta = "dict[str, Any] | None";
  constexpr const char* kStrings = "list[str]";
  pyrt::ClassBuilder cls(m, "ElasticsearchVectorDataStore",
                         "A stand-alone vector store on one Elasticsearch index, through LangChain's async\n"
                         "Elasticsearch wrapper, and cache storage for VectorCache: each chunk and each cache\n"
                         "entry is one document (text, vector, metadata). Keyword search (BM25) and three\n"
                         "type-ahead searches go straight through the wrapper's client. ``query_by_id`` is\n"
                         "not offered.");
  // The order of the bases matters to Python's method resolution: a name defined by both is taken
  // from the vector store base before the cache mixin. Members are added with override where a
  // hook of either base exists, and with method where the class brings its own.
  cls.base(vorn::datastore::vector_store::base_vector_data_store_class())
      .base(vorn::datastore::vector_store::cache_compatible_mixin_class())
      .annotate("_embedding", "BaseEMInvoker | Embeddings | None")
      .annotate("index_name", "str")
      .annotate("vector_store", "AsyncElasticsearchStore")
      .annotate("logger", "Logger")
      .method("__init__", &init, arg("index_name", "str"), arg("embedding", "BaseEMInvoker | Embeddings | None") = none,
              arg("connection", "AsyncElasticsearch | None") = none, arg("url", "str | None") = none,
              arg("cloud_id", "str | None") = none, arg("user", "str | None") = none,
              arg("api_key", "str | None") = none, arg("password", "str | None") = none,
              arg("vector_query_field", "str") = "vector", arg("query_field", "str") = "text",
              arg("distance_strategy", "str | None") = none, arg("strategy", "AsyncRetrievalStrategy | None") = none,
              arg("request_timeout", "int") = kDefaultRequestTimeout, result_type{"None"},
              py::doc("A store on the index ``index_name``: through the client ``connection`` when\n"
                      "given, else one the wrapper makes from ``url`` or ``cloud_id`` and the\n"
                      "credentials. An embedding-model invoker is adapted for the wrapper.\n\n"
                      "Raises:\n"
                      "    TypeError: ``embedding``, ``connection`` or ``strategy`` of a foreign type."))
      .override(hooks::vector_store::get_size, &get_size, "The number of documents of the index (cache entries too).")
      .override(hooks::vector_store::query, &query,
                "The nearest chunks for the query text, with the engine's scores and stored ids;\n"
                "``retrieval_params`` may hold \"size\", \"fetch_k\", \"filter\", \"custom_query\" and\n"
                "\"doc_builder\".")
      .override(hooks::vector_store::query_by_id, &query_by_id, "Not offered: NotImplementedError.")
      .method("bm25_query", &bm25_query, arg("query", "str"), arg("top_k", "int") = kDefaultTopK,
              arg("search_fields", "list[str] | None") = none,
              arg("filter", "dict[str, Any] | list[dict[str, Any]] | None") = none, arg("metadata", kMeta) = none,
              arg("k1", "float | None") = none, arg("b", "float | None") = none, result_type{"list[Chunk]"},
              py::doc("Keyword (BM25) search of ``search_fields`` (default: the text field), at most\n"
                      "``top_k`` chunks without scores. ``filter`` is a flat metadata mapping, one\n"
                      "query-DSL clause or a list of clauses. ``filters``, ``size`` and ``metadata``\n"
                      "are deprecated aliases. A failing search gives [] and an error line.\n\n"
                      "Raises:\n"
                      "    ValueError: ``k1`` or ``b`` given (similarity settings of the index)."))
      .method("_is_raw_dsl_filter", &is_raw_dsl_filter, arg("filter_value", "dict[str, Any]"), result_type{"bool"},
              py::doc("Whether the mapping is one query-DSL clause (one member named after a query)."))
      .method("_get_supported_query_dsl_keys", &supported_query_dsl_keys, result_type{"set[str]"},
              py::doc("The query names of the client library's query DSL."))
      .method("_normalize_bm25_filter", &normalize_bm25_filter_task, arg("filter_value", "Any"),
              result_type{"list[dict[str, Any]] | None"},
              py::doc("The filter clauses of a BM25 filter (None for none or an unsupported type)."))
      .method("_normalize_bm25_query_inputs", &normalize_bm25_query_inputs, arg("top_k", "int"),
              arg("filter", "dict[str, Any] | list[dict[str, Any]] | None"), arg("metadata", kMeta),
              arg("kwargs", "dict[str, Any]"), result_type{"tuple[int, Any]"},
              py::doc("(top_k, filter) with the aliases of ``kwargs`` (taken out of it) folded in."))
      .method("autocomplete", &autocomplete, arg("query", "str"), arg("field", "str"), arg("size", "int") = 20,
              arg("fuzzy_tolerance", "int") = 1, arg("min_prefix_length", "int") = 3,
              arg("filter_query", kMeta) = none, result_type{kStrings},
              py::doc("Completion suggestions for the prefix ``query`` from the completion field\n"
                      "``field`` (``filter_query``: its contexts); [] and an error line on failure."))
      .method("autosuggest", &autosuggest, arg("query", "str"), arg("search_fields", kStrings),
              arg("autocomplete_field", "str"), arg("size", "int") = 20, arg("min_length", "int") = 3,
              arg("filter_query", kMeta) = none, result_type{kStrings},
              py::doc("The distinct ``autocomplete_field`` values of the documents matching ``query``\n"
                      "as you type; [] for a query shorter than ``min_length`` or on failure."))
      .method("shingles", &shingles, arg("query", "str"), arg("field", "str"), arg("size", "int") = 20,
              arg("min_length", "int") = 3, arg("max_length", "int") = 30, arg("filter_query", kMeta) = none,
              result_type{kStrings},
              py::doc("The distinct highlighted snippets of ``field`` matching ``query`` by prefix or\n"
                      "fuzzily; [] outside the length bounds or on failure."))
      .override(hooks::vector_store::add_chunks, &add_chunks,
                "Add one chunk or a list through the wrapper (one call); their ids.")
      .method("add_embeddings", &add_embeddings, arg("text_embeddings", "list[tuple[str, list[float]]]"),
              arg("metadatas", "list[dict[str, Any]] | None") = none, arg("ids", "list[str] | None") = none,
              result_type{kStrings}, py::doc("Add texts with their embeddings through the wrapper; their ids."))
      .override(hooks::vector_store::delete_chunks, &delete_chunks,
                "Delete the documents the engine query ``query`` selects (a delete-by-query).",
                {differ::insert(pyrt::param("query", "dict[str, Any]"), "kwargs")})
      .override(hooks::vector_store::delete_chunks_by_ids, &delete_chunks_by_ids,
                "Delete the chunks with the given id or ids through the wrapper.")
      .method("_prepare_search_params", &prepare_search_params_task, arg("top_k", "int"),
              arg("retrieval_params", kMeta) = none, result_type{"dict[str, Any]"},
              py::doc("The k-nearest-neighbour parameters: k, filter, num_candidates, custom_query,\n"
                      "doc_builder."))
      .override(hooks::vector_cache::store_cache_entry, &store_cache_entry,
                "Add one document: the key as its text, the metadata as given.",
                {differ::type("value", "str")})
      .method("_search_cache_by_query", &search_cache_by_query, arg("search_query", "dict[str, Any]"),
              result_type{"Any"}, py::doc("The cached value of the best hit of the search, or None."))
      .method("_create_metadata_filter", &create_metadata_filter_task, arg("metadata", kMeta) = none,
              result_type{"list[dict[str, Any]] | None"},
              py::doc("One term (terms for a list) clause per member of ``metadata``; None for none."))
      .override(hooks::vector_cache::exact_match, &exact_match,
                "The value of the best entry stored under exactly ``key`` that passes the ``metadata``\n"
                "filter, or None.",
                {differ::remove("kwargs"), differ::insert(pyrt::param("metadata", kMeta, nullptr))})
      .override(hooks::vector_cache::fuzzy_match, &fuzzy_match,
                "The value of the best entry whose key matches ``key`` within ``max_distance`` edits\n"
                "and passes the ``metadata`` filter, or None.",
                {differ::remove("kwargs"), differ::insert(pyrt::param("metadata", kMeta, nullptr))})
      .override(hooks::vector_cache::semantic_match, &semantic_match,
                "The value of the nearest entry when its score reaches ``min_similarity``, or None.",
                {differ::remove("kwargs")})
      .override(hooks::vector_cache::delete_expired_entries, &delete_expired_entries,
                "Delete at most ``max_size`` entries whose ``expire_at`` lies before ``now``.")
      .override(hooks::vector_cache::delete_least_frequently_used_entries, &delete_least_frequently_used_entries,
                "Delete the ``num_entries`` entries with the lowest ``access_count`` (the earliest\n"
                "created first among equals).\n\n"
                "Raises:\n"
                "    ValueError: ``num_entries`` is not above 0.")
      .override(hooks::vector_cache::delete_least_recently_used_entries, &delete_least_recently_used_entries,
                "Delete the ``num_entries`` entries with the oldest ``last_used_at`` (the earliest\n"
                "created first among equals).\n\n"
                "Raises:\n"
                "    ValueError: ``num_entries`` is not above 0.")
      .override(hooks::vector_cache::delete_entries_by_key, &delete_entries_by_key,
                "Delete the entries stored under ``key`` (or one of the listed keys) that pass the\n"
                "``metadata`` filter (nothing when the index does not exist yet).")
      .override(hooks::vector_store::clear, &clear,
                "Delete every document of the index (nothing when it does not exist yet); the\n"
                "store stays usable.")
      .override(hooks::vector_store::query_by_field, &query_by_field,
                "The chunks the engine query in ``retrieval_params[\"filter\"]`` selects (match-all\n"
                "without one), with their ids and no scores; at most ``limit`` (default 10).")
      .override(hooks::vector_store::query_by_vector, &query_by_vector,
                "The first ``top_k`` nearest chunks of ``vector`` scoring at least ``min_similarity``.");
  // Comes last, once the bases, annotations and methods above have been given to the builder.
  cls.finish();
}
