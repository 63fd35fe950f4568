// vorn_datastore.vector_data_store.redis_vector_data_store: the stand-alone
// vector store on a Redis semantic cache (RedisVL), and cache storage for
// VectorCache. Every chunk is one cache entry: its content is the entry's
// prompt and response, its id the filter field "chunk_id".
//
// The Redis libraries load on the first construction. Coroutines embed
// through the vectorizer's awaitable road (the invoker's own `invoke`) and use
// the cache's asynchronous operations; the synchronous bridge
// `_generate_embedding` serves only synchronous callers (the vectorizer's
// dimension probe at construction among them) and never re-enters a running
// loop: from a thread whose loop is running it embeds on a helper thread.
//
// Searches of the index run on worker threads and page through every hit.
// "chunk_id" and "prompt" are TEXT fields, which the engine splits, stems,
// case-folds and filters by stop words: a lookup asks for the id's words as
// one phrase (or, when an id has no such words, scans the index) and keeps
// only documents whose stored value equals what was asked for, so neither a
// near word nor query syntax in an id widens what is found or deleted.
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/redis/query_syntax.hpp"
#include "core/similarity/scores.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/vector_data_store/_support/cache_entries.hpp"
#include "vorn_datastore/vector_data_store/_support/hooks.hpp"
#include "vorn_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"
#include "vorn_datastore/vector_data_store/vector_data_store.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_inference/em_invoker/em_invoker.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::vector_hooks;
namespace scores = vorn::core::similarity;
namespace differ = pyrt::differ;

namespace {

using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::core_LoggerManager;
pyrt::Exported& inference_BaseEMInvoker = vorn::inference::base_em_invoker_class;
pyrt::Lazy redisvl_SemanticCache{pyrt::optional::redisvl_cache_llm, "SemanticCache"};
pyrt::Lazy redisvl_CustomTextVectorizer{pyrt::optional::redisvl_vectorize, "CustomTextVectorizer"};
pyrt::Lazy redisvl_Text{pyrt::optional::redisvl_query_filter, "Text"};
pyrt::Lazy redisvl_Num{pyrt::optional::redisvl_query_filter, "Num"};
pyrt::Lazy search_Query{pyrt::optional::redis_search_query, "Query"};
pyrt::Lazy json_loads{"json", "loads"};
pyrt::Lazy asyncio_get_event_loop_policy{"asyncio", "get_event_loop_policy"};
pyrt::Lazy asyncio_new_event_loop{"asyncio", "new_event_loop"};
pyrt::Lazy asyncio_set_event_loop{"asyncio", "set_event_loop"};
pyrt::Lazy asyncio_run{"asyncio", "run"};
pyrt::Lazy asyncio_running_loop{"asyncio", "_get_running_loop"};
pyrt::Lazy futures_ThreadPoolExecutor{"concurrent.futures", "ThreadPoolExecutor"};

constexpr int kFuzzyMatchMaxDistance = 3;
constexpr Py_ssize_t kPage = 1000;       // documents asked for per search
constexpr Py_ssize_t kTermsPerQuery = 200;  // ids or keys per query text
constexpr const char* kChunkId = "chunk_id";
constexpr const char* kScan = "*";

// The engine's default stop words: a word among them is never indexed.
constexpr std::string_view kStopWords[] = {
    "a",    "is",   "the",   "an",   "and",  "are",   "as",   "at",    "be",    "but",  "by",
    "for",  "if",   "in",    "into", "it",   "no",    "not",  "of",    "on",    "or",   "such",
    "that", "their", "then", "there", "these", "they", "this", "to",   "was",   "will", "with"};

bool is_stop_word(std::string_view word) {
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view stop : kStopWords)
    if (lower == stop) return true;
  return false;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// --- small conversions ------------------------------------------------------------------------------

// A stored field as text: the client hands bytes or str.
py::object as_text(py::handle value) {
  if (PyBytes_Check(value.ptr())) return py::reinterpret_borrow<py::bytes>(value).attr("decode")("utf-8");
  return py::reinterpret_borrow<py::object>(value);
}

py::object field(py::handle doc, const char* name) { return py::getattr(doc, name, py::none()); }

// A string becomes a one-element list; a list or tuple is copied; each
// element must be a string.
py::list text_list(py::handle value, const char* what) {
  py::list out;
  if (PyUnicode_Check(value.ptr())) {
    out.append(value);
    return out;
  }
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
    throw py::type_error(std::string("`") + what + "` must be a string or a list of strings, got " +
                         pyrt::type_name(value) + ".");
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
    if (!PyUnicode_Check(item.ptr()))
      throw py::type_error(std::string("Every element of `") + what + "` must be a string, got " +
                           pyrt::type_name(item) + ".");
    out.append(item);
  }
  return out;
}

std::string sanitize(py::handle key) {
  vorn::datastore::vector_store::require_text_key(key);
  return vorn::core::redis::escape(pyrt::utf8(key, "The key"), true);
}

// --- construction -----------------------------------------------------------------------------------

py::list filterable_fields_of(py::handle additional) {
  py::list fields;
  if (!additional.is_none() && pyrt::truth(additional))
    for (py::handle item : additional) fields.append(item);
  py::dict chunk_id;
  chunk_id["name"] = kChunkId;
  chunk_id["type"] = "text";
  fields.append(chunk_id);
  return fields;
}

void init(py::object self, py::object index_name, py::object url, py::object client, py::object embedding,
          py::object additional_filter_fields) {
  if (!embedding.is_none() && !pyrt::isinstance(embedding, inference_BaseEMInvoker()))
    throw py::type_error("`embedding` must be an instance of `BaseEMInvoker`, got " + pyrt::type_name(embedding));
  py::list packages;
  packages.append("redis");
  packages.append("redisvl");
  vorn::core_lib::check_optional_packages(packages, py::str("redis"));
  py::object SemanticCache = py::reinterpret_borrow<py::object>(redisvl_SemanticCache());
  py::object CustomTextVectorizer = py::reinterpret_borrow<py::object>(redisvl_CustomTextVectorizer());
  self.attr("index_name") = index_name;
  self.attr("url") = url;
  self.attr("client") = client;
  self.attr("_embedding") = embedding;
  py::object vectorizer = py::none();
  if (!embedding.is_none())
    vectorizer = CustomTextVectorizer(self.attr("_generate_embedding"), py::arg("aembed") = embedding.attr("invoke"));
  py::list fields = filterable_fields_of(additional_filter_fields);
  self.attr("filterable_fields") = fields;
  self.attr("cache_store") = SemanticCache(py::arg("name") = index_name, py::arg("redis_url") = url,
                                           py::arg("redis_client") = client, py::arg("vectorizer") = vectorizer,
                                           py::arg("filterable_fields") = fields);
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
}

pyrt::Task get_size(py::object self) {
  vorn::datastore::vector_store::raise_not_offered(self, "get_size");
  co_return py::none();
}

// The synchronous embedding bridge. On a thread without a running loop the
// invoker runs on the thread's loop (created and installed when it has
// none); on a thread whose loop is running, it runs on a helper thread with
// a loop of its own, so that the running loop is never re-entered.
py::object generate_embedding(py::object self, py::object text) {
  py::object invoker = self.attr("embedding");
  if (invoker.is_none()) throw py::value_error("The store has no embedding model to embed with.");
  if (!py::object(asyncio_running_loop()()).is_none()) {
    py::object executor = futures_ThreadPoolExecutor()(py::arg("max_workers") = 1);
    py::object call = invoker.attr("invoke")(text);
    py::object future = executor.attr("submit")(asyncio_run(), call);
    executor.attr("shutdown")(py::arg("wait") = false);
    return future.attr("result")();
  }
  py::object loop;
  try {
    loop = asyncio_get_event_loop_policy()().attr("get_event_loop")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    loop = asyncio_new_event_loop()();
    asyncio_set_event_loop()(loop);
  }
  py::object call = invoker.attr("invoke")(text);
  return loop.attr("run_until_complete")(call);
}

// --- searches of the cache's index ------------------------------------------------------------------

py::object cache_store(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("cache_store"); }

// The search function of the cache's index (blocking; run on a worker thread).
py::object search_function(py::handle self) {
  py::object store = py::reinterpret_borrow<py::object>(self);
  return store.attr("cache_store").attr("index").attr("client").attr("ft")(store.attr("index_name")).attr("search");
}

// One page of `text` from `offset`, with the given return fields (none: whole
// documents), handed to a worker thread: an awaitable.
py::object page_call(py::handle search, py::handle text, Py_ssize_t offset, py::handle fields, bool verbatim) {
  py::object query = search_Query()(text);
  query.attr("paging")(offset, kPage);
  if (verbatim) query.attr("verbatim")();
  if (!fields.is_none()) {
    py::tuple names = py::reinterpret_borrow<py::tuple>(fields);
    if (py::len(names) == 0)
      query.attr("no_content")();
    else
      query.attr("return_fields")(*names);
  }
  return pyrt::stdlib::asyncio_to_thread()(search, query);
}

// Every document `text` finds, page by page.
pyrt::Task collect(py::object search, py::object text, py::object fields, py::object verbatim) {
  pyrt::Held<py::list> docs;
  const bool exact = pyrt::truth(verbatim);
  Py_ssize_t offset = 0;
  while (true) {
    pyrt::Held<> result = co_await pyrt::await_(page_call(search, text, offset, fields, exact));
    py::list page(result.attr("docs"));
    for (py::handle doc : page) docs.append(doc);
    const Py_ssize_t total = py::int_(result.attr("total")).cast<Py_ssize_t>();
    offset += kPage;
    if (py::len(page) == 0 || offset >= total) break;
  }
  co_return docs;
}

// The words of an id as the engine indexes them, joined by spaces, when the
// id is made of ASCII letters and digits in hyphen-separated words none of
// which is a stop word; an empty text otherwise (the id is then found by a
// scan).
std::string id_phrase(std::string_view id) {
  if (id.empty()) return {};
  std::string phrase;
  std::string_view rest = id;
  while (true) {
    const size_t cut = rest.find('-');
    std::string_view word = rest.substr(0, cut);
    if (word.empty() || is_stop_word(word)) return {};
    for (char c : word)
      if (!ascii_alnum(c)) return {};
    if (!phrase.empty()) phrase += ' ';
    phrase += word;
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return phrase;
}

// The query texts that find every document of the ids (a superset): one text
// per group of ids, or the scan when an id has no indexable words.
py::list id_query_texts(py::handle ids) {
  py::list texts;
  std::string text;
  Py_ssize_t in_text = 0;
  for (py::handle id : ids) {
    const std::string phrase = id_phrase(pyrt::utf8(id, "An id"));
    if (phrase.empty()) {
      py::list scan;
      scan.append(kScan);
      return scan;
    }
    text += in_text == 0 ? std::string("@chunk_id:(\"") : std::string(" | \"");
    text += phrase + "\"";
    if (++in_text == kTermsPerQuery) {
      texts.append(py::str(text + ")"));
      text.clear();
      in_text = 0;
    }
  }
  if (in_text) texts.append(py::str(text + ")"));
  return texts;
}

py::tuple id_fields() { return py::make_tuple(kChunkId, "response", "metadata", "entry_id"); }

// Documents into chunks (metadata with "entry_id"), keeping those whose
// chunk id is one of `wanted` and that have a response.
void append_chunks(py::list& chunks, py::handle docs, py::handle wanted) {
  static py::handle names = py::make_tuple("id", "content", "metadata").release();
  for (py::handle doc : docs) {
    py::object chunk_id = as_text(field(doc, kChunkId));
    if (!pyrt::contains(wanted, chunk_id)) continue;
    py::object response = field(doc, "response");
    if (response.is_none()) continue;
    py::object metadata = json_loads()(field(doc, "metadata"));
    if (!PyDict_Check(metadata.ptr())) metadata = py::dict();
    metadata["entry_id"] = as_text(field(doc, "entry_id"));
    chunks.append(pyrt::call_kw(core_Chunk(), names, chunk_id, as_text(response), metadata));
  }
}

pyrt::Task query_by_id(py::object self, py::object id_) {
  pyrt::Held<py::list> ids = text_list(id_, "id_");
  pyrt::Held<py::set> wanted = py::set(ids);
  pyrt::Held<py::list> texts = id_query_texts(ids);
  pyrt::Held<> search = search_function(self);
  pyrt::Held<py::list> chunks;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(texts)); ++i) {
    py::object text = texts[i];
    pyrt::Held<> docs = co_await collect(search, std::move(text), id_fields(), py::bool_(true));
    append_chunks(chunks, docs, wanted);
  }
  co_return chunks;
}

// --- queries and writes -----------------------------------------------------------------------------

py::list hits_to_chunks(py::handle hits) {
  static py::handle names = py::make_tuple("id", "content", "metadata", "score").release();
  py::list chunks;
  for (py::handle hit : hits) {
    py::object get = py::reinterpret_borrow<py::object>(hit).attr("get");
    py::object metadata = get("metadata");
    if (metadata.is_none()) metadata = py::dict();
    py::object distance = get("vector_distance");
    const double score = scores::cosine_distance_to_similarity_score(pyrt::to_double(distance, "vector_distance"));
    py::object hit_object = py::reinterpret_borrow<py::object>(hit);
    chunks.append(pyrt::call_kw(core_Chunk(), names, hit_object[kChunkId], hit_object["response"], metadata,
                                py::float_(score)));
  }
  return chunks;
}

py::object check_call(py::handle self, py::handle query, py::handle top_k, py::handle retrieval_params) {
  py::object filter = py::none();
  if (!retrieval_params.is_none() && pyrt::truth(retrieval_params))
    filter = py::reinterpret_borrow<py::object>(retrieval_params).attr("get")("filter");
  return cache_store(self).attr("acheck")(py::arg("prompt") = query, py::arg("num_results") = top_k,
                                          py::arg("filter_expression") = filter);
}

pyrt::Task query(py::object self, py::object query, py::object top_k, py::object retrieval_params) {
  pyrt::Held<> hits = co_await pyrt::await_(check_call(self, query, top_k, retrieval_params));
  co_return hits_to_chunks(hits);
}

py::list chunk_list(py::handle chunks) {
  py::list out;
  if (pyrt::isinstance(chunks, core_Chunk())) {
    out.append(chunks);
    return out;
  }
  if (!PyList_Check(chunks.ptr()) && !PyTuple_Check(chunks.ptr()))
    throw py::type_error("`chunks` must be a Chunk or a list of Chunk, got " + pyrt::type_name(chunks) + ".");
  for (py::handle chunk : py::reinterpret_borrow<py::sequence>(chunks)) {
    if (!pyrt::isinstance(chunk, core_Chunk()))
      throw py::type_error("Every element of `chunks` must be a Chunk, got " + pyrt::type_name(chunk) + ".");
    out.append(chunk);
  }
  return out;
}

py::object store_chunk_call(py::handle self, py::handle chunk) {
  py::object c = py::reinterpret_borrow<py::object>(chunk);
  py::object content = c.attr("content");
  py::dict filters;
  filters[kChunkId] = c.attr("id");
  return cache_store(self).attr("astore")(py::arg("prompt") = content, py::arg("response") = content,
                                          py::arg("metadata") = c.attr("metadata"), py::arg("filters") = filters);
}

pyrt::Task add_chunks(py::object self, py::object chunks, py::kwargs) {
  pyrt::Held<py::list> list = chunk_list(chunks);
  pyrt::Held<py::list> ids;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(list)); ++i) {
    py::object call = store_chunk_call(self, list[i]);
    co_await pyrt::await_(std::move(call));
    ids.append(list[i].attr("id"));
  }
  co_return ids;
}

pyrt::Task clear(py::object self) {
  py::object call = cache_store(self).attr("aclear")();
  co_await pyrt::await_(std::move(call));
  co_return py::none();
}

// --- deletes ----------------------------------------------------------------------------------------

py::list keys_of(py::handle docs) {
  py::list keys;
  for (py::handle doc : docs) keys.append(as_text(field(doc, "id")));
  return keys;
}

py::object drop_keys_call(py::handle self, py::handle keys) {
  return cache_store(self).attr("adrop")(py::arg("keys") = keys);
}

// Every hit of the caller's query goes: the first page is dropped and the
// query asked again until it finds nothing (or only what was already
// dropped).
pyrt::Task delete_chunks(py::object self, py::object query, py::kwargs) {
  pyrt::Held<> search = search_function(self);
  pyrt::Held<py::set> dropped;
  while (true) {
    py::object call = page_call(search, query, 0, py::tuple(), false);
    pyrt::Held<> result = co_await pyrt::await_(std::move(call));
    pyrt::Held<py::list> keys = keys_of(result.attr("docs"));
    bool fresh = false;
    for (py::handle key : keys)
      if (!pyrt::contains(dropped, key)) fresh = true;
    if (!fresh) break;
    for (py::handle key : keys) dropped.add(key);
    co_await pyrt::await_(drop_keys_call(self, keys));
  }
  co_return py::none();
}

py::object drop_ids_call(py::handle self, py::handle chunks, py::handle kwargs) {
  py::list entry_ids;
  for (py::handle chunk : chunks) entry_ids.append(chunk.attr("metadata")["entry_id"]);
  if (py::len(entry_ids) == 0) return py::none();
  py::dict named(py::reinterpret_borrow<py::object>(kwargs));
  return cache_store(self).attr("adrop")(py::arg("ids") = entry_ids, **named);
}

pyrt::Task delete_chunks_by_ids(py::object self, py::object ids, py::kwargs kwargs) {
  if (kwargs.contains("ids")) throw py::type_error("adrop() got multiple values for keyword argument 'ids'");
  py::object lookup = self.attr("query_by_id")(ids);
  pyrt::Held<> found = co_await pyrt::await_(std::move(lookup));
  pyrt::Held<> drop = drop_ids_call(self, found, kwargs);
  if (drop.is_none()) co_return py::none();
  co_await pyrt::await_(py::object(drop));
  co_return py::none();
}

// --- cache entries ----------------------------------------------------------------------------------

std::string filter_names(py::handle self) {
  std::string names;
  for (py::handle field : py::reinterpret_borrow<py::object>(self).attr("filterable_fields")) {
    if (!names.empty()) names += ", ";
    names += pyrt::shown(py::reinterpret_borrow<py::object>(field)["name"]);
  }
  return names;
}

bool is_filterable(py::handle self, py::handle key) {
  for (py::handle field : py::reinterpret_borrow<py::object>(self).attr("filterable_fields")) {
    py::object name = py::reinterpret_borrow<py::object>(field).attr("get")("name");
    if (PyUnicode_Check(key.ptr()) && pyrt::truth(py::bool_(name.equal(py::reinterpret_borrow<py::object>(key)))))
      return true;
  }
  return false;
}

// A condition's text as the phrase of a text-field equality, read as the
// engine reads stored text: a backslash is dropped (it escapes, and so joins,
// what follows; in the phrase it would escape the closing quote), and every
// other character the query syntax gives meaning to becomes a space (stored
// text is split there). The phrase asks for the stored words and no value can
// leave it.
py::str phrase_value(py::handle value) {
  const std::string_view text = pyrt::utf8(value, "A metadata condition");
  std::string phrase;
  phrase.reserve(text.size());
  for (char c : text) {
    if (c == '\\') continue;
    const bool special = vorn::core::redis::kSpecialChars.find(c) != std::string_view::npos || c == '\'' ||
                         c == '#' || c == '^' || c == '?';
    phrase += special ? ' ' : c;
  }
  return py::str(phrase);
}

py::object generate_filter_expression(py::object self, py::object metadata) {
  if (metadata.is_none() || !pyrt::truth(metadata)) return py::none();
  py::dict entries(metadata);
  py::object expression = py::none();
  for (auto item : entries) {
    if (!is_filterable(self, item.first))
      throw py::value_error("Metadata filter key " + pyrt::shown_repr(item.first) +
                            " is not one of the store's filterable fields (" + filter_names(self) + ").");
    py::object part;
    py::handle value = item.second;
    if (PyUnicode_Check(value.ptr()))
      part = py::object(redisvl_Text()(item.first)).attr("__eq__")(phrase_value(value));
    else if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
      part = py::object(redisvl_Num()(item.first)).attr("__eq__")(value);
    else
      throw py::value_error("Unsupported metadata value type for key '" + pyrt::shown(item.first) +
                            "': " + pyrt::type_name(value));
    expression = expression.is_none() ? part : py::object(expression.attr("__and__")(part));
  }
  return expression;
}

py::object filter_expression(py::handle self, py::handle metadata) {
  return py::reinterpret_borrow<py::object>(self).attr("_generate_filter_expression")(metadata);
}

// Whether every text condition has a word left in its phrase: an empty or
// blank phrase matches no stored value (the query syntax would read an
// empty one as "every document"), so such a lookup is a miss.
bool conditions_can_match(py::handle metadata) {
  if (metadata.is_none() || !PyDict_Check(metadata.ptr())) return true;
  for (auto item : py::reinterpret_borrow<py::dict>(metadata)) {
    if (!PyUnicode_Check(item.second.ptr())) continue;
    const std::string phrase = pyrt::shown(phrase_value(item.second));
    if (phrase.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return false;
  }
  return true;
}

py::object store_entry_call(py::handle self, py::handle key, py::handle value, py::handle metadata) {
  py::dict entries = metadata.is_none() ? py::dict() : py::dict(py::reinterpret_borrow<py::object>(metadata));
  py::object ttl = entries.attr("get")("ttl");
  py::dict filters;
  for (auto item : entries)
    if (is_filterable(self, item.first)) filters[item.first] = item.second;
  return cache_store(self).attr("astore")(py::arg("prompt") = py::str(sanitize(key)), py::arg("response") = value,
                                          py::arg("filters") = filters, py::arg("ttl") = ttl);
}

pyrt::Task store_cache_entry(py::object self, py::object key, py::object value, py::object metadata) {
  co_await pyrt::await_(store_entry_call(self, key, value, metadata));
  co_return py::none();
}

// A key the engine cannot find by its words (empty, or a stop word alone,
// since escaping keeps a key one word) is found by a scan.
bool needs_scan(const std::string& escaped) { return escaped.empty() || is_stop_word(escaped); }

py::str with_filter(std::string text, py::handle filter) {
  if (!filter.is_none()) {
    const std::string shown = pyrt::shown(filter);
    text = text == kScan ? shown : text + " " + shown;
  }
  return py::str(text);
}

py::tuple entry_fields() { return py::make_tuple("prompt", "response"); }

// The response of the first document whose prompt is one of `prompts`.
py::object first_response(py::handle docs, py::handle prompts) {
  for (py::handle doc : docs)
    if (pyrt::contains(prompts, as_text(field(doc, "prompt")))) {
      py::object response = field(doc, "response");
      return response;
    }
  return py::none();
}

pyrt::Task exact_match(py::object self, py::object key, py::object metadata) {
  const std::string escaped = sanitize(key);
  pyrt::Held<> filter = filter_expression(self, metadata);
  if (!conditions_can_match(metadata)) co_return py::none();
  pyrt::Held<py::str> text = with_filter(needs_scan(escaped) ? std::string(kScan) : "@prompt:" + escaped, filter);
  pyrt::Held<py::set> prompts;
  prompts.add(py::str(escaped));
  pyrt::Held<> docs = co_await collect(search_function(self), text, entry_fields(), py::bool_(true));
  co_return first_response(docs, prompts);
}

pyrt::Task fuzzy_match(py::object self, py::object key, py::object max_distance, py::object metadata) {
  const long long distance = pyrt::to_integer(max_distance, "max_distance");
  if (distance > kFuzzyMatchMaxDistance) throw py::value_error("max_distance must be 3 or less");
  std::string wrapped = sanitize(key);
  for (long long i = 0; i < distance; ++i) wrapped = "%" + wrapped + "%";
  pyrt::Held<> filter = filter_expression(self, metadata);
  if (!conditions_can_match(metadata)) co_return py::none();
  pyrt::Held<py::str> text = with_filter("@prompt: " + wrapped, filter);
  py::object call = page_call(search_function(self), text, 0, py::none(), false);
  pyrt::Held<> result = co_await pyrt::await_(std::move(call));
  py::list docs(result.attr("docs"));
  if (py::len(docs) == 0) co_return py::none();
  co_return field(docs[0], "response");
}

py::object semantic_call(py::handle self, py::handle key, py::handle min_similarity, py::handle filter) {
  const double threshold = scores::similarity_score_to_cosine_distance(pyrt::to_double(min_similarity, "min_similarity"));
  return cache_store(self).attr("acheck")(py::arg("prompt") = key, py::arg("distance_threshold") = py::float_(threshold),
                                          py::arg("filter_expression") = filter);
}

pyrt::Task semantic_match(py::object self, py::object key, py::object min_similarity, py::object metadata) {
  vorn::datastore::vector_store::require_text_key(key);
  pyrt::Held<> filter = filter_expression(self, metadata);
  if (!conditions_can_match(metadata)) co_return py::none();
  pyrt::Held<> hits = co_await pyrt::await_(semantic_call(self, key, min_similarity, filter));
  if (py::len(hits) > 0) co_return py::object(py::object(hits[py::int_(0)])["response"]);
  self.attr("_logger").attr("debug")("No match found for key %s with min_similarity %s", key, min_similarity);
  co_return py::none();
}

// The query texts of a delete by key: one per group of keys, or the scan
// when a key cannot be found by its words.
py::list key_query_texts(py::handle escaped_keys) {
  py::list texts;
  std::string text;
  Py_ssize_t in_text = 0;
  for (py::handle key : escaped_keys) {
    const std::string escaped(pyrt::utf8(key));
    if (needs_scan(escaped)) {
      py::list scan;
      scan.append(kScan);
      return scan;
    }
    text += in_text == 0 ? std::string("@prompt:(") : std::string(" | ");
    text += escaped;
    if (++in_text == kTermsPerQuery) {
      texts.append(py::str(text + ")"));
      text.clear();
      in_text = 0;
    }
  }
  if (in_text) texts.append(py::str(text + ")"));
  return texts;
}

py::set escaped_keys(py::handle keys) {
  py::set out;
  for (py::handle key : keys) out.add(py::str(sanitize(key)));
  return out;
}

// The Redis keys of the documents whose prompt is one of `prompts`.
void append_matching_keys(py::list& keys, py::handle docs, py::handle prompts) {
  for (py::handle doc : docs)
    if (pyrt::contains(prompts, as_text(field(doc, "prompt")))) keys.append(as_text(field(doc, "id")));
}

pyrt::Task delete_entries_by_key(py::object self, py::object key, py::object metadata) {
  if (!metadata.is_none() && pyrt::truth(metadata))
    self.attr("_logger").attr("warning")("Metadata filter is not supported for RedisVectorDataStore");
  pyrt::Held<py::set> prompts = escaped_keys(text_list(key, "key"));
  pyrt::Held<py::list> texts = key_query_texts(prompts);
  pyrt::Held<> search = search_function(self);
  pyrt::Held<py::list> keys;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(texts)); ++i) {
    py::object text = texts[i];
    pyrt::Held<> docs = co_await collect(search, std::move(text), py::make_tuple("prompt"), py::bool_(true));
    append_matching_keys(keys, docs, prompts);
  }
  if (py::len(keys) == 0) co_return py::none();
  co_await pyrt::await_(drop_keys_call(self, keys));
  co_return py::none();
}

pyrt::Task refuse_two(py::object, py::object, py::object) {
  pyrt::raise_not_implemented();
  co_return py::none();
}
pyrt::Task refuse_one(py::object, py::object) {
  pyrt::raise_not_implemented();
  co_return py::none();
}

py::str sanitize_key(py::object, py::object key) { return py::str(sanitize(key)); }

}  // namespace

PYRT_MODULE("vorn_datastore.vector_data_store.redis_vector_data_store",
            "The stand-alone vector store on a Redis semantic cache.") {
  using pyrt::arg;
  using pyrt::result_type;
  const py::object none = py::none();
  m.attr("FUZZY_MATCH_MAX_DISTANCE") = py::int_(kFuzzyMatchMaxDistance);
  pyrt::document(m, "FUZZY_MATCH_MAX_DISTANCE", "The largest edit distance a fuzzy lookup accepts (3).");

  constexpr const char* kMetadata = "dict[str, Any] | None";
  pyrt::ClassBuilder cls(m, "RedisVectorDataStore",
                         "A stand-alone vector store on a Redis semantic cache, and cache storage for\n"
                         "VectorCache: each chunk is a cache entry whose prompt and response are its\n"
                         "content, with the chunk id in the filter field \"chunk_id\".");
  cls.base(vorn::datastore::vector_store::base_vector_data_store_class())
      .base(vorn::datastore::vector_store::cache_compatible_mixin_class())
      .annotate("index_name", "str")
      .annotate("url", "str | None")
      .annotate("client", "redis.Redis | None")
      .annotate("_embedding", "BaseEMInvoker | None")
      .annotate("filterable_fields", "list[dict[str, Any]]")
      .annotate("cache_store", "SemanticCache")
      .annotate("_logger", "Logger")
      .method("__init__", &init, arg("index_name", "str"), arg("url", "str | None") = none,
              arg("client", "redis.Redis | None") = none, arg("embedding", "BaseEMInvoker | None") = none,
              arg("additional_filter_fields", "list[dict[str, Any]] | None") = none, result_type{"None"},
              py::doc("A store on the semantic cache ``index_name`` (its search index has the same\n"
                      "name), reached by ``url`` or the synchronous ``client``. ``embedding`` embeds\n"
                      "prompts (none: the cache's default vectorizer); ``additional_filter_fields``\n"
                      "are declared before \"chunk_id\". TypeError for an ``embedding`` that is not a\n"
                      "BaseEMInvoker, before the Redis libraries are checked."))
      .override(hooks::vector_store::get_size, &get_size, "Not offered: NotImplementedError.")
      .method("_generate_embedding", &generate_embedding, arg("text", "str"), result_type{"list[float]"},
              py::doc("The embedding of ``text``, for synchronous callers: on the thread's own loop, or\n"
                      "on a helper thread when this thread's loop is running."))
      .override(hooks::vector_store::query, &query,
                "At most ``top_k`` entries within the cache's distance threshold, nearest first,\n"
                "scored (2 - distance) / 2; ``retrieval_params[\"filter\"]`` is a RedisVL filter\n"
                "expression.")
      .override(hooks::vector_store::query_by_id, &query_by_id,
                "The chunks whose id equals one of the given ids (no scores; the entry id in\n"
                "their metadata under \"entry_id\").")
      .override(hooks::vector_store::add_chunks, &add_chunks,
                "Store each chunk as one cache entry, in order; the ids, in input order.",
                {differ::remove("chunk"), differ::insert(pyrt::param("chunks", "Chunk | list[Chunk]"), "kwargs")})
      .override(hooks::vector_store::delete_chunks, &delete_chunks,
                "Delete every entry the search query ``query`` finds.",
                {differ::insert(pyrt::param("query", "str"), "kwargs")})
      .override(hooks::vector_store::delete_chunks_by_ids, &delete_chunks_by_ids,
                "Delete the entries of the chunks with these ids; further keywords go to the\n"
                "cache's drop.")
      .override(hooks::vector_cache::store_cache_entry, &store_cache_entry,
                "Store one entry under the escaped key, with the metadata of the filterable fields\n"
                "and the time to live under \"ttl\".")
      .override(hooks::vector_cache::exact_match, &exact_match,
                "The value stored under exactly ``key`` within the ``metadata`` filter, or None.",
                {differ::remove("kwargs"), differ::insert(pyrt::param("metadata", kMetadata, nullptr))})
      .override(hooks::vector_cache::fuzzy_match, &fuzzy_match,
                "The value of the first entry whose key lies within ``max_distance`` edits of\n"
                "``key`` (at most FUZZY_MATCH_MAX_DISTANCE), or None.",
                {differ::remove("kwargs"), differ::insert(pyrt::param("metadata", kMetadata, nullptr))})
      .override(hooks::vector_cache::semantic_match, &semantic_match,
                "The value of the first entry within the distance that ``min_similarity`` gives, or\n"
                "None.",
                {differ::remove("kwargs")})
      .method("_generate_filter_expression", &generate_filter_expression, arg("metadata", kMetadata) = none,
              result_type{"FilterExpression | None"},
              py::doc("The conjunction of one equality per entry (text or number), in order, or None\n"
                      "for no metadata. ValueError for a key that is not a filterable field or a value\n"
                      "that is neither text nor a number."))
      .override(hooks::vector_cache::delete_expired_entries, &refuse_two, "Not offered: NotImplementedError.")
      .override(hooks::vector_cache::delete_least_frequently_used_entries, &refuse_one,
                "Not offered: NotImplementedError.")
      .override(hooks::vector_cache::delete_least_recently_used_entries, &refuse_one,
                "Not offered: NotImplementedError.")
      .override(hooks::vector_cache::delete_entries_by_key, &delete_entries_by_key,
                "Delete the entries stored under exactly these keys (a metadata filter is not\n"
                "supported and only logged).")
      .override(hooks::vector_store::clear, &clear, "Remove every entry; the index stays and the store stays usable.")
      .method("_sanitize_key", &sanitize_key, arg("key", "str"), result_type{"str"},
              py::doc("The key with a backslash before each of the search syntax's reserved characters\n"
                      "and each space."));
  cls.finish();
}
