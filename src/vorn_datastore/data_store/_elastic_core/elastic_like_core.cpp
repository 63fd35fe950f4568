// vorn_datastore.data_store._elastic_core.elastic_like_core: what every
// Elasticsearch and OpenSearch capability shares: index checks and counts,
// hit-to-chunk conversion, response readers, BM25 query building and request
// checks, scripted update by query with retry on version conflicts, deletes
// bounded by query options, clears and guarded searches. Engine-specific
// classes and functions are handed in; nothing here chooses an engine.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/exported.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_core/utils/retry.hpp"
#include "vorn_datastore/data_store/_elastic_core/constants.hpp"
#include "vorn_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "vorn_datastore/utils/dict.hpp"
#include "core/constants/constants.hpp"

namespace py = pybind11;

namespace {

using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::core_Chunk;

// Provides one Python class whose methods work on a single index through the client, index name
// and logger set in its constructor. Methods find each other as attributes of self, so a subclass
// can supply or replace a step: _update_chunks asks for the engine's classes and passes them to
// _update_by_query, and a delete bounded by options runs safe_execute before it deletes by id. The
// query translator starts as None and has to be set before such a bounded search. Response readers
// give an empty list when the part they look for is absent.
constexpr const char* kExtraBodyTypeError =
    "extra_body must be a dictionary of Elasticsearch/OpenSearch search body keys.";
// The keys the search object sets itself, and the keys that would add
// matches or run scripts beside the caller's query.
constexpr const char* kReservedExtraBodyKeys[] = {"query",  "from",       "sort",          "_source",
                                                  "size",   "knn",        "retriever",     "rank",
                                                  "sub_searches", "runtime_mappings", "script_fields"};
py::handle reserved_extra_body_keys;  // the frozenset, made when the module loads (kept for the process)

// This and the next two helpers read the attribute on every call, so a client, index name or
// logger replaced on the instance is used from the next call on.
py::object logger_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"_logger">()); }
py::object client_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"client">()); }
py::object index_of(py::handle self) {
  return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"index_name">());
}

bool is_instance(py::handle obj, py::handle cls) {
  // A failed check returns -1 with a Python exception set; without the test below it would be read
  // as true.
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// mapping.get(key, default) for dictionaries and other mappings.
py::object get_or(py::handle mapping, const char* key, py::object fallback) {
  if (PyDict_Check(mapping.ptr())) {
    // Null means either a missing key or a failed lookup, and PyErr_Occurred tells the two apart.
    // The result is a borrowed reference, hence reinterpret_borrow. A key stored with None returns
    // None, not the fallback.
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return fallback;
  }
  return py::reinterpret_borrow<py::object>(mapping).attr("get")(key, fallback);
}

// Works like Python's "in": for a dictionary it tests the keys, for other objects whatever their
// own containment test covers. A failing test is raised, not taken as absent.
bool has_key(py::handle mapping, const char* key) {
  const int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// A member of a hit or response: by key for a dictionary, else as an attribute.
py::object member(py::handle obj, const char* name) {
  // Has no default, in contrast to get_or: a missing key raises KeyError and a missing attribute
  // AttributeError.
  if (PyDict_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj)[name];
  return py::reinterpret_borrow<py::object>(obj).attr(name);
}

// --- construction, index checks and counts ---------------------------------------------

void init(py::object self, py::object index_name, py::object client) {
  // Only stores the values. No request is sent, so a wrong index name shows up at the first call
  // that uses it.
  self.attr("index_name") = index_name;
  self.attr("client") = client;
  // Named after the instance's actual class, so a subclass logs under its own name.
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  // Left for the capability to fill. delete_chunks refuses a search bounded by options while this
  // is None.
  self.attr("_query_translator") = py::none();
}

// Raises until a subclass overrides it. update_chunks looks the method up on self and so reaches
// the override.
py::object get_update_classes(py::object) { pyrt::raise_not_implemented(); }

// The client's answer is passed on without conversion, so a caller gets whatever object the client
// returns.
pyrt::Task check_index_exists(py::object self) {
  pyrt::Held<> indices = client_of(self).attr("indices");
  py::object exists = indices.attr("exists")(py::arg("index") = index_of(self));
  co_return co_await pyrt::await_(std::move(exists));
}

// The count is read by item access, so a response object that supports ["count"] serves as well as
// a dictionary. A response without the key raises.
pyrt::Task get_index_count(py::object self) {
  py::object count_call = client_of(self).attr("count")(py::arg("index") = index_of(self));
  py::object response = co_await pyrt::await_(std::move(count_call));
  co_return py::object(response["count"]);
}

pyrt::Task get_index_count_with_filters(py::object self, py::object query) {
  pyrt::Held<py::dict> kwargs;
  kwargs["index"] = index_of(self);
  // None and {} both leave the body out, and the whole index is counted. A query {"term": {"a":
  // 1}} is sent as {"query": {"term": {"a": 1}}}.
  if (!query.is_none() && pyrt::truth(query)) {
    py::dict body;
    body["query"] = query;
    kwargs["body"] = body;
  }
  py::object count = client_of(self).attr("count")(**kwargs);
  py::object response = co_await pyrt::await_(std::move(count));
  co_return py::object(response["count"]);
}

// --- hits and responses ----------------------------------------------------------------------

py::list create_chunks_from_hits(py::object, py::object hits, py::object query_field) {
  // Each hit is reduced to an id and a source and becomes one chunk, so the result keeps the
  // number and order of the hits.
  py::list chunks;
  py::handle Chunk = core_Chunk();
  for (py::handle hit : hits) {
    // Raw hits carry _id and _source; the DSL's Hit objects (response.hits)
    // are the source itself, with the id under meta.
    py::object id, source;
    py::object raw = py::reinterpret_borrow<py::object>(hit);
    // An attribute-access hit whose to_dict() is the raw hit is read as that
    // dictionary (no wrapper object per member).
    if (!PyDict_Check(raw.ptr()) && py::hasattr(raw, "to_dict")) {
      py::object plain = raw.attr("to_dict")();
      // The dictionary replaces the hit only when it holds both keys. A DSL hit whose to_dict()
      // returns just the source fails this test, stays an object and is handled through meta
      // below.
      if (PyDict_Check(plain.ptr()) && has_key(plain, "_source") && has_key(plain, "_id")) raw = plain;
    }
    // All three tests are needed: a dictionary, or an object that has _source, takes the other
    // branch even if it also offers meta.
    if (!PyDict_Check(raw.ptr()) && !py::hasattr(raw, "_source") && py::hasattr(raw, "meta")) {
      id = raw.attr("meta").attr("id");
      source = raw.attr("to_dict")();
    } else {
      id = member(raw, "_id");
      source = member(raw, "_source");
    }
    // The source itself can be a wrapper object. It is turned into its dictionary so that the key
    // lookups below see the stored fields.
    if (!PyDict_Check(source.ptr())) source = source.attr("to_dict")();
    // A document without the query field gives a chunk with empty content instead of an error. A
    // field stored as None passes None on.
    py::object content = get_or(source, std::string(pyrt::utf8(query_field, "query_field")).c_str(), py::str(""));
    py::object stored = get_or(source, "metadata", py::none());
    // get_or returns None both for an absent key and for a stored None, so has_key is asked again:
    // only the absent key gives the empty dictionary.
    py::dict metadata = stored.is_none() && !has_key(source, "metadata") ? py::dict() : py::dict(stored);
    chunks.append(Chunk(py::arg("id") = id, py::arg("content") = content,
                        py::arg("metadata") = metadata));
  }
  return chunks;
}

py::list extract_response_suggestions(py::object response, py::object suggestion_key) {
  py::list out;
  // Each level is tested before the next is read, so a response without suggestions gives []. An
  // option that lacks "text" still raises.
  if (response.is_none() || !pyrt::truth(response) || !has_key(response, "suggest")) return out;
  py::object entries = response["suggest"].attr("get")(suggestion_key, py::list());
  if (!pyrt::truth(entries)) return out;
  // Only the first entry counts. For [{"options": [{"text": "a"}, {"text": "b"}]}, {"options":
  // [{"text": "c"}]}] the result is ["a", "b"].
  py::object first = entries[py::int_(0)];
  if (!has_key(first, "options")) return out;
  py::object options = first["options"];
  if (!pyrt::truth(options)) return out;
  for (py::handle option : options) out.append(option["text"]);
  return out;
}

py::list extract_aggregation_buckets(py::object response, py::object aggregation_name) {
  py::list out;
  if (response.is_none() || !pyrt::truth(response) || !has_key(response, "aggregations")) return out;
  // An unknown aggregation becomes {}, whose buckets become [], so the loop below does not run.
  // Buckets [{"key": "x"}, {"key": "y"}] give ["x", "y"].
  py::object aggregation = response["aggregations"].attr("get")(aggregation_name, py::dict());
  for (py::handle bucket : aggregation.attr("get")("buckets", py::list())) out.append(bucket["key"]);
  return out;
}

py::list extract_highlighted_text(py::object response, py::object field) {
  if (response.is_none() || !pyrt::truth(response) || !has_key(response, "hits")) return py::list();
  // The hit list sits one level down, at response["hits"]["hits"]. An outer value that is not a
  // dictionary gives an empty list.
  py::object hits = response["hits"];
  if (!PyDict_Check(hits.ptr()) || !has_key(hits, "hits")) return py::list();
  // The same snippet found in two hits is returned once. The set loses the hit order, so positions
  // in the result carry no meaning.
  py::set snippets;
  for (py::handle hit : hits["hits"]) {
    if (!has_key(hit, "highlight")) continue;
    py::object highlight = hit["highlight"];
    // The field is a Python object, while has_key takes a C string, so the containment test and
    // its error check are written out here. A hit with highlights for other fields only is
    // skipped.
    const int has_field = PySequence_Contains(highlight.ptr(), field.ptr());
    if (has_field < 0) throw py::error_already_set();
    if (!has_field) continue;
    for (py::handle snippet : highlight[field]) snippets.add(snippet);
  }
  return py::list(snippets);
}

// --- BM25, query length, extra body, fetch size --------------------------------------------

bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

bool validate_bm25_parameters(py::object self, py::object k1, py::object b) {
  // None means not given and passes. The type test has to come first, because comparing a str with
  // a number raises in Python. The limit is exclusive: k1 = 0 is refused, 0.1 is accepted.
  if (!k1.is_none() && (!is_number(k1) || !(k1 > py::int_(0)))) {
    logger_of(self).attr("error")("Invalid k1 parameter: k1 must be a positive number, got: " + pyrt::shown(k1));
    return false;
  }
  // Both ends are allowed here: 0.0 and 1.0 pass, 1.1 does not. This is reached only when k1
  // passed, so with two bad values just the one for k1 is logged.
  if (!b.is_none() && (!is_number(b) || (b < py::float_(0.0)) || (b > py::float_(1.0)))) {
    logger_of(self).attr("error")("Invalid b parameter: b must be a number between 0.0 and 1.0, got: " +
                                  pyrt::shown(b));
    return false;
  }
  return true;
}

py::dict build_bm25_params(py::object k1, py::object b) {
  // A zero is kept, since only None counts as not given: k1 = 1.2 and b = None give {"k1": 1.2}.
  py::dict params;
  if (!k1.is_none()) params["k1"] = k1;
  if (!b.is_none()) params["b"] = b;
  return params;
}

py::object build_bm25_match_query(py::object self, py::object query, py::object search_fields, py::object k1,
                                  py::object b, py::object match_cls, py::object multi_match_cls) {
  // Both engines refuse k1 and b inside match and multi_match: they are
  // similarity settings of the index.
  if (!k1.is_none() || !b.is_none())
    throw py::value_error(
        "BM25 parameters k1 and b are similarity settings of the index; match and multi_match queries do not "
        "accept them. Set them in the index settings instead.");
  // k1 and b are both None by now, so the shared helper returns {}. It is still looked up on self,
  // so an override can add query parameters of its own.
  py::dict params = self.attr("_build_bm25_params")(k1, b);
  // An empty field list has length 0 and goes to multi_match as it is.
  if (py::len(search_fields) == 1) {
    py::object field = search_fields[py::int_(0)];
    // A name such as "title^2" carries a boost, which multi_match parses and match would take as
    // part of the field name. One boosted field therefore also goes to multi_match.
    const int boosted = PySequence_Contains(field.ptr(), py::str("^").ptr());
    if (boosted < 0) throw py::error_already_set();
    if (!boosted) {
      // match nests its options under the field: the field "text" and the query "cat" become
      // match_cls("text", {"query": "cat"}).
      py::dict value;
      value["query"] = query;
      for (auto item : params) value[item.first] = item.second;
      return match_cls(field, value);
    }
  }
  return multi_match_cls(py::arg("query") = query, py::arg("fields") = search_fields, **params);
}

bool validate_query_length(py::object self, py::object query, py::object min_length, py::object max_length) {
  // None and "" fail whatever the limits are. A query of blanks gets past this test and is
  // measured as length 0, so it passes when min_length is 0.
  if (query.is_none() || (PyUnicode_Check(query.ptr()) && PyUnicode_GET_LENGTH(query.ptr()) == 0)) {
    logger_of(self).attr("warning")("Query validation failed: query string is empty or None");
    return false;
  }
  // Surrounding white space is not counted: "  ab " has length 2. The comparisons use Python
  // integers, so limits of any size work.
  py::object length = py::int_(py::len(query.attr("strip")()));
  if ((length < min_length)) {
    logger_of(self).attr("warning")("Query validation failed: query length " + pyrt::shown(length) +
                                    " is less than minimum required length " + pyrt::shown(min_length));
    return false;
  }
  // Both limits are inclusive: with a maximum of 5, a trimmed length of 5 passes and 6 fails. A
  // maximum of None sets no upper limit.
  if (!max_length.is_none() && (length > max_length)) {
    logger_of(self).attr("warning")("Query validation failed: query length " + pyrt::shown(length) +
                                    " exceeds maximum allowed length " + pyrt::shown(max_length));
    return false;
  }
  return true;
}

py::object apply_search_extra_body(py::object search, py::object extra_body) {
  if (extra_body.is_none()) return search;
  // Tested before the loop, because a list or a string could be iterated too and would get past
  // the key check.
  if (!PyDict_Check(extra_body.ptr())) throw py::value_error(kExtraBodyTypeError);
  // Reserved keys are gathered before anything is raised, so one message names them all. Sorting
  // makes the text independent of the caller's order: {"size": 1, "from": 0} reports from before
  // size.
  py::list reserved;
  for (py::handle key : extra_body)
    if (pyrt::contains(reserved_extra_body_keys, key)) reserved.append(key);
  if (py::len(reserved)) {
    reserved.attr("sort")();
    throw py::value_error("extra_body cannot override reserved search body keys: " + pyrt::shown_repr(reserved));
  }
  // An empty dictionary adds nothing, so the same search object is returned, as for None.
  if (!pyrt::truth(extra_body)) return search;
  return search.attr("extra")(**py::reinterpret_borrow<py::dict>(extra_body));
}

// Takes the larger of k and the default. The comparison is made on Python integers, so a large k
// does not overflow.
py::object calculate_fetch_k(py::object k) {
  py::object floor = py::int_(vorn::core::constants::kDefaultFetchK);
  return (k > floor) ? k : floor;
}

// --- updates ---------------------------------------------------------------------------------

py::object prepare_update_values(py::object, py::object update_values, py::object query_field) {
  const int has_query_field = PySequence_Contains(update_values.ptr(), query_field.ptr());
  if (has_query_field < 0) throw py::error_already_set();
  // The query field takes precedence. Only when it is absent is "text" moved instead: with the
  // query field "body", {"text": "a"} becomes {"content": "a"}. A "content" value already present
  // is overwritten by the move.
  if (has_query_field == 1) {
    update_values["content"] = update_values.attr("pop")(query_field);
  } else if (has_key(update_values, "text") && !query_field.equal(py::str("text"))) {
    update_values["content"] = update_values.attr("pop")("text");
  }
  return update_values;
}

pyrt::Task update_chunks(py::object self, py::object query_field, py::object update_values, py::object translator,
                         py::object filters, py::kwargs kwargs) {
  // The reverse of prepare_update_values: the text goes from "content" to the name it has in this
  // index. The caller's dictionary is changed in place.
  if (has_key(update_values, "content")) update_values[query_field] = update_values.attr("pop")("content");
  pyrt::Held<py::tuple> classes(self.attr("_get_update_classes")());
  // Checked before indexing, so that an override with the wrong number of classes fails with its
  // own message. The positions matter: request class, match-all class, conflict error class.
  if (classes.size() != 3)
    throw py::value_error("_get_update_classes must return 3 classes, got " + std::to_string(classes.size()));
  // The named values are written after the extra keywords and win over them. An extra keyword
  // called retry_config lands on _update_by_query's own parameter; the ones it does not name
  // become request parameters.
  pyrt::Held<py::dict> call = py::dict(kwargs);
  call["update_values"] = update_values;
  call["filters"] = filters;
  call["async_update_by_query_cls"] = classes[0];
  call["match_all_cls"] = classes[1];
  call["conflict_error_cls"] = classes[2];
  call["translator"] = translator;
  py::object update_by_query_call = self.attr("_update_by_query")(**call);
  co_await pyrt::await_(std::move(update_by_query_call));
  co_return py::none();
}

std::string field_path_message(const std::string& path) {
  return "Invalid field path: '" + path +
         "'. Field paths must contain only letters, numbers, underscores, and dots. They cannot start or end with a "
         "dot, contain consecutive dots, or include special characters.";
}

// The first failure's reason, as the engines report it ("cause": {"reason": ...}).
std::string failure_reason(py::handle failure) {
  // Failures need not have this shape. When a key or attribute is missing on the way, the whole
  // failure is shown, so the lookup error does not replace the report.
  try {
    py::object cause = member(failure, "cause");
    return pyrt::shown(member(cause, "reason"));
  } catch (py::error_already_set&) {
    return pyrt::shown(failure);
  }
}

pyrt::Task update_by_query(py::object self, py::object update_values, py::object translator, py::object filters,
                           py::object async_update_by_query_cls, py::object match_all_cls,
                           py::object conflict_error_cls, py::object retry_config, py::kwargs kwargs) {
  // Nested values become single paths joined with dots: {"metadata": {"lang": "en"}} gives
  // {"metadata.lang": "en"}. Each path is assigned by itself, so other fields under metadata keep
  // their values.
  pyrt::Held<> flat = pyrt::python_errors<&vorn::datastore::utils::flatten_dict>(update_values, py::str(""), py::str("."));
  pyrt::Held<> pattern = py::reinterpret_borrow<py::object>(vorn::datastore::elastic::valid_field_path());
  std::string source;
  // All keys are checked before the request is built, so one invalid path means that no document
  // is changed.
  for (py::handle key : flat) {
    // the whole key must match: "$" alone would let a final line break through
    if (!PyUnicode_Check(key.ptr()) || pattern.attr("fullmatch")(key).is_none()) {
      const std::string message = field_path_message(pyrt::shown(key));
      logger_of(self).attr("error")(message);
      throw py::value_error(message);
    }
    // The path becomes script text, which is why it has to match the pattern; the value travels in
    // params. "title" gives ctx._source.title = params.title. "metadata.lang" needs
    // params['metadata.lang'], because the flat dictionary has that dotted key and
    // params.metadata.lang would look for a nested map.
    const std::string path(pyrt::utf8(key));
    if (!source.empty()) source += "; ";
    source += path.find('.') == std::string::npos ? "ctx._source." + path + " = params." + path
                                                  : "ctx._source." + path + " = params['" + path + "']";
  }

  pyrt::Held<> request =
      async_update_by_query_cls(py::arg("using") = client_of(self), py::arg("index") = index_of(self));
  pyrt::Held<> query = filters.is_none() ? py::object(py::none()) : translator.attr("translate")(filters);
  // Without filters, or when the translation gives None, the update covers every document of the
  // index.
  request = request.attr("query")(query.is_none() ? match_all_cls() : query);
  // params has to be the flattened dictionary, since the script reads its values under those keys.
  request = request.attr("script")(py::arg("source") = source, py::arg("params") = flat, py::arg("lang") = "painless");
  if (py::len(kwargs)) request = request.attr("params")(**kwargs);
  // The default retries only version conflicts, up to 5 times; other errors are not in its list. A
  // caller's configuration replaces it whole, so conflict_error_cls then has no effect unless that
  // configuration names it too.
  if (retry_config.is_none())
    retry_config = vorn::core_lib::retry_config_class()(py::arg("max_retries") = 5, py::arg("base_delay") = 0.5,
                                                        py::arg("max_delay") = 5.0,
                                                        py::arg("retry_on_exceptions") = py::make_tuple(conflict_error_cls));
  // The method is handed over uncalled, because each attempt needs a new coroutine: one that has
  // been awaited cannot be awaited again.
  pyrt::Held<> execute = request.attr("execute");
  pyrt::Held<> response = co_await vorn::core_lib::retry(execute, retry_config);

  const bool success = pyrt::truth(response.attr("success")());
  pyrt::Held<> failures = py::none();
  if (!success) {
    // Kept and logged now but raised later, so that the refresh in between still runs.
    failures = response.attr("failures");
    logger_of(self).attr("warning")("Update method encountered failures: " + pyrt::shown(failures));
  }
  // Makes the written values visible to searches. It also runs after failures, since some
  // documents may have been changed before the engine gave up.
  pyrt::Held<> indices = client_of(self).attr("indices");
  py::object refresh = indices.attr("refresh")(py::arg("index") = index_of(self));
  co_await pyrt::await_(std::move(refresh));
  if (!success) {
    // A partial update is not a success: report it once the index shows what was written.
    py::list listed = failures.is_none() ? py::list() : py::list(failures);
    // No success and no listed failure is reported as a time-out. pybind11 turns
    // std::runtime_error into RuntimeError, the same Python type as the error raised below.
    if (py::len(listed) == 0)
      throw std::runtime_error("Update by query did not complete (the engine reported a time-out).");
    // Counts all failures but gives the reason of the first only: three failures read as "failed
    // for 3 document(s)" followed by one reason.
    PyErr_SetString(PyExc_RuntimeError, ("Update by query failed for " + std::to_string(py::len(listed)) +
                                         " document(s); first reason: " + failure_reason(listed[0]))
                                            .c_str());
    throw py::error_already_set();
  }
  co_return py::none();
}

// --- guarded search ----------------------------------------------------------------------------

py::tuple get_api_exceptions(py::object) {
  // Each library is tried by itself, so the result holds the classes of either or both. An import
  // that fails only leaves its classes out.
  py::list kinds;
  try {
    py::module_ es = py::module_::import("elasticsearch");
    kinds.append(es.attr("ApiError"));
    kinds.append(es.attr("TransportError"));
  } catch (py::error_already_set&) {
  }
  try {
    py::module_ os = py::module_::import("opensearchpy.exceptions");
    kinds.append(os.attr("OpenSearchException"));
    kinds.append(os.attr("TransportError"));
  } catch (py::error_already_set&) {
  }
  // With neither library usable, Exception stands in, and safe_execute then treats any ordinary
  // exception as an engine error.
  if (py::len(kinds) == 0) kinds.append(py::handle(PyExc_Exception));
  return py::tuple(kinds);
}

// Whether an engine error says the index does not exist (both clients expose
// the error type as `error`).
bool missing_index(py::handle error) {
  // An error without this attribute counts as some other failure. The AttributeError has to be
  // cleared, or it would still be pending when later Python calls run.
  PyObject* kind = PyObject_GetAttrString(error.ptr(), "error");
  if (!kind) {
    PyErr_Clear();
    return false;
  }
  // The attribute lookup returned a new reference, so it is taken over and not borrowed.
  py::object k = py::reinterpret_steal<py::object>(kind);
  return k.equal(py::str("index_not_found_exception"));
}

pyrt::Task safe_execute(py::object self, py::object search) {
  // Carries the exception out of the handler, so that the original can be inspected below and
  // thrown on unchanged.
  std::optional<py::error_already_set> failed;
  try {
    py::object execute_call = search.attr("execute")();
    py::object response = co_await pyrt::await_(std::move(execute_call));
    co_return response;
  } catch (py::error_already_set& e) {
    failed.emplace(std::move(e));
  }
  py::object error = failed->value();
  // The tuple of classes comes through self and can be overridden. Errors outside it, such as a
  // TypeError in building the search, pass on without being logged here.
  if (!is_instance(error, self.attr("_get_api_exceptions")())) throw std::move(*failed);
  logger_of(self).attr("error")("Error during DSL search: " + pyrt::shown(error));
  // Only a missing index is an empty answer; a refused query, a failed login
  // or an unreachable node is the caller's to see.
  if (missing_index(error)) co_return py::none();
  throw std::move(*failed);
}

// --- deletes and clears ------------------------------------------------------------------------

pyrt::Task delete_chunks(py::object self, py::object delete_by_query_func, py::object filters, py::object options,
                         py::object create_search_func, py::object delete_by_id_func, py::kwargs kwargs) {
  // Options that set no limit bound nothing: delete as with the filter alone.
  if (!options.is_none() && options.attr("limit").is_none()) options = py::none();
  // Neither a filter nor a limit would select the whole index, so the call ends without a request;
  // emptying an index is left to clear_chunks. Options without a limit were set to None above and
  // count as not given here.
  if (filters.is_none() && options.is_none()) {
    logger_of(self).attr("info")("No filters or options provided, delete is a no-op.");
    co_return py::none();
  }
  if (options.is_none() || create_search_func.is_none()) {
    if (!options.is_none()) logger_of(self).attr("warning")("QueryOptions not supported in this delete path.");
    // The engine's function gets client, index_name and filters by keyword, written over extra
    // keywords of the same name. Its result is returned, whereas the paths that delete by id
    // return None.
    pyrt::Held<py::dict> call = py::dict(kwargs);
    call["client"] = client_of(self);
    call["index_name"] = index_of(self);
    call["filters"] = filters;
    co_return co_await pyrt::await_(delete_by_query_func(**call));
  }
  pyrt::Held<> translator = self.attr("_query_translator");
  // The limit is applied by the translator, so without one the search would not be bounded.
  // Failing here comes before any request.
  if (translator.is_none()) throw std::runtime_error("Query translator is required for options-based delete.");
  // The bound works in two steps: a search limited by the options finds the hits, then just their
  // ids are deleted. A limit of 10 on 50 matches leaves the other 40 in place.
  pyrt::Held<> search = create_search_func(py::arg("client") = client_of(self), py::arg("index_name") = index_of(self),
                                         py::arg("filters") = filters);
  search = translator.attr("apply_options")(search, options);
  // Gives None for a missing index, which then counts as nothing to delete. Other engine errors
  // are raised and end the delete.
  py::object safe_execute_call = self.attr("safe_execute")(search);
  pyrt::Held<> response = co_await pyrt::await_(std::move(safe_execute_call));
  if (response.is_none() || !pyrt::truth(response)) co_return py::none();
  pyrt::Held<> hits = response["hits"]["hits"];
  if (!pyrt::truth(hits)) co_return py::none();
  pyrt::Held<py::list> ids;
  // Uses member, so hits can be dictionaries or objects with an _id attribute.
  for (py::handle hit : hits) ids.append(member(hit, "_id"));
  // A function passed by the caller takes precedence over the instance's own delete_by_id. It also
  // needs the client and index name, because it is not bound to this object.
  if (!delete_by_id_func.is_none()) {
    pyrt::Held<py::dict> call = py::dict(kwargs);
    call["client"] = client_of(self);
    call["index_name"] = index_of(self);
    call["ids"] = ids;
    co_await pyrt::await_(delete_by_id_func(**call));
    co_return py::none();
  }
  // The class here defines no delete_by_id; a capability built on it may. Such a method is bound
  // to the instance, so it gets just the ids and the extra keywords.
  pyrt::Held<> own = py::getattr(self, "delete_by_id", py::none());
  if (!own.is_none()) {
    co_await pyrt::await_(own(ids, **kwargs));
    co_return py::none();
  }
  logger_of(self).attr("warning")(
      "Options-based delete matched IDs, but no delete-by-ID function was provided. Matched records were not "
      "deleted.");
  co_return py::none();
}

pyrt::Task clear_chunks(py::object self, py::object delete_by_query_func_method, py::kwargs kwargs) {
  pyrt::Held<py::dict> call = py::dict(kwargs);
  // With a refresh, a search made right afterwards no longer finds the deleted documents. A value
  // given by the caller is kept, even False.
  if (!call.contains("refresh")) call["refresh"] = py::bool_(true);
  pyrt::Held<py::dict> match_all;
  match_all["match_all"] = py::dict();
  pyrt::Held<py::dict> body;
  body["query"] = match_all;
  // index and body are set after the extra keywords, so those cannot point the call at another
  // index or narrow the query. The keywords differ from the index_name and filters used in
  // delete_chunks, so the functions handed to the two methods are not interchangeable.
  call["index"] = index_of(self);
  call["body"] = body;
  co_await pyrt::await_(delete_by_query_func_method(**call));
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store._elastic_core.elastic_like_core",
            "The shared core of the Elasticsearch-like engines' capabilities.") {
  py::list reserved;
  for (const char* key : kReservedExtraBodyKeys) reserved.append(key);
  // Released so that the set outlives this function. apply_search_extra_body reads this handle, so
  // rebinding the Python attribute set below does not change which keys are refused.
  reserved_extra_body_keys = py::module_::import("builtins").attr("frozenset")(reserved).release();
  m.attr("RESERVED_EXTRA_BODY_KEYS") = reserved_extra_body_keys;
  m.attr("EXTRA_BODY_TYPE_ERROR") = py::str(kExtraBodyTypeError);
  const py::object none = py::none();

  // The names given as strings are part of the internal wiring: _get_update_classes,
  // _update_by_query, _build_bm25_params, _get_api_exceptions and safe_execute are looked up on
  // self by the functions above. Renaming one here alone breaks those calls when they run, not
  // when the module is compiled.
  pyrt::ClassBuilder cls(m, "ElasticLikeCore",
                         "Shared core of the Elasticsearch and OpenSearch capabilities, on one index.\n\n"
                         "Engine-specific classes and functions (update classes, delete and search\n"
                         "functions, the query translator) are handed in by the capability built on it.");
  cls.annotate("index_name", "str")
      .annotate("client", "Any")
      .annotate("_logger", "logging.Logger")
      .annotate("_query_translator", "Any")
      .method("__init__", &init, pyrt::arg("index_name", "str"), pyrt::arg("client", "Any"),
             py::doc("Address ``index_name`` through the asynchronous engine ``client``."), pyrt::result_type{"None"})
      .method("_get_update_classes", &get_update_classes,
              "The engine's (update-by-query request class, match-all query class,\n"
              "version-conflict error class); provided by each engine capability.", pyrt::result_type{"tuple[type, type, type[Exception]]"})
      .method("check_index_exists", &check_index_exists, "Whether the index exists.", pyrt::result_type{"bool"})
      .method("get_index_count", &get_index_count, "The number of documents in the index.", pyrt::result_type{"int"})
      .method("get_index_count_with_filters", &get_index_count_with_filters, pyrt::arg("query", "dict[str, Any] | None") = none,
              py::doc("The number of documents matching the query DSL ``query`` (all for None or {})."), pyrt::result_type{"int"})
      .method("create_chunks_from_hits", &create_chunks_from_hits, pyrt::arg("hits", "list[Any]"), pyrt::arg("query_field", "str") = "text",
              py::doc("Chunks from search hits: id from _id, content from ``query_field``, metadata copied."), pyrt::result_type{"list[Chunk]"})
      .staticmethod("extract_response_suggestions", &extract_response_suggestions, pyrt::arg("response", "dict[str, Any] | None"),
                    pyrt::arg("suggestion_key", "str"), py::doc("The option texts of the first suggestion entry."), pyrt::result_type{"list[str]"})
      .staticmethod("extract_aggregation_buckets", &extract_aggregation_buckets, pyrt::arg("response", "dict[str, Any] | None"),
                    pyrt::arg("aggregation_name", "str"), py::doc("The bucket keys of an aggregation, in order."), pyrt::result_type{"list[Any]"})
      .staticmethod("extract_highlighted_text", &extract_highlighted_text, pyrt::arg("response", "dict[str, Any] | None"), pyrt::arg("field", "str"),
                    py::doc("The distinct highlighted snippets of ``field`` (no defined order)."), pyrt::result_type{"list[str]"})
      .method("validate_bm25_parameters", &validate_bm25_parameters, pyrt::arg("k1", "float | None"), pyrt::arg("b", "float | None"),
              py::doc("Whether k1 (> 0) and b (0.0 to 1.0) are valid; logs the first failure."), pyrt::result_type{"bool"})
      .method("prepare_update_values", &prepare_update_values, pyrt::arg("update_values", "dict[str, Any]"), pyrt::arg("query_field", "str"),
              py::doc("Move the chunk text to \"content\" (in place); returns the same dictionary."), pyrt::result_type{"dict[str, Any]"})
      .method("_update_chunks", &update_chunks, pyrt::arg("query_field", "str"), pyrt::arg("update_values", "dict[str, Any]"),
              pyrt::arg("translator", "Any"), pyrt::arg("filters", "QueryFilter | None") = none,
              py::doc("Update the matching documents by one scripted update by query."), pyrt::arg("kwargs", "Any"), pyrt::result_type{"None"})
      .method("_delete_chunks", &delete_chunks, pyrt::arg("delete_by_query_func", "Callable[..., Awaitable[Any]]"), pyrt::arg("filters", "QueryFilter | None") = none,
              pyrt::arg("options", "QueryOptions | None") = none, pyrt::arg("create_search_func", "Callable[..., Any] | None") = none, pyrt::arg("delete_by_id_func", "Callable[..., Awaitable[Any]] | None") = none,
              py::doc("Delete by filter, or the ids of the search bounded by ``options`` (a limit)."), pyrt::arg("kwargs", "Any"), pyrt::result_type{"Any"})
      .method("_clear_chunks", &clear_chunks, pyrt::arg("delete_by_query_func_method", "Callable[..., Awaitable[Any]]"),
              py::doc("Delete every document of the index (refresh true unless given); keeps the index."), pyrt::arg("kwargs", "Any"), pyrt::result_type{"None"})
      .method("validate_query_length", &validate_query_length, pyrt::arg("query", "str | None"), pyrt::arg("min_length", "int") = 0,
              pyrt::arg("max_length", "int | None") = none,
              py::doc("Whether the trimmed query's length lies within the limits; logs a failure."), pyrt::result_type{"bool"})
      .method("_get_api_exceptions", &get_api_exceptions, "The API error classes of the installed client libraries.", pyrt::result_type{"tuple[type[Exception], ...]"})
      .method("safe_execute", &safe_execute, pyrt::arg("search", "Any"),
              py::doc("Run a search: its response, or None when the index does not exist.\n\n"
                      "Every other engine error is logged and raised."), pyrt::result_type{"Any"})
      .method("_update_by_query", &update_by_query, pyrt::arg("update_values", "dict[str, Any]"), pyrt::arg("translator", "Any"),
              pyrt::arg("filters", "QueryFilter | None"), pyrt::arg("async_update_by_query_cls", "type"), pyrt::arg("match_all_cls", "type"),
              pyrt::arg("conflict_error_cls", "type[Exception]"), pyrt::arg("retry_config", "RetryConfig | None") = none,
              py::doc("Set the given fields on every matching document by one painless update by query,\n"
                      "retried on version conflicts, then refresh the index.\n\n"
                      "Raises:\n"
                      "    ValueError: a field path other than dotted letters, digits and underscores.\n"
                      "    RuntimeError: the engine reported failures (after the refresh)."), pyrt::arg("kwargs", "Any"), pyrt::result_type{"None"})
      .staticmethod("_build_bm25_params", &build_bm25_params, pyrt::arg("k1", "float | None"), pyrt::arg("b", "float | None"),
                    py::doc("{\"k1\": k1, \"b\": b}, each only when given."), pyrt::result_type{"dict[str, float]"})
      .method("_build_bm25_match_query", &build_bm25_match_query, pyrt::arg("query", "str"), pyrt::arg("search_fields", "list[str]"),
              pyrt::arg("k1", "float | None"), pyrt::arg("b", "float | None"), pyrt::arg("match_cls", "Any"), pyrt::arg("multi_match_cls", "Any"),
              py::doc("A match query for one plain field, else a multi_match query.\n\n"
                      "Raises:\n"
                      "    ValueError: k1 or b given (they are index similarity settings)."), pyrt::result_type{"Any"})
      .staticmethod("apply_search_extra_body", &apply_search_extra_body, pyrt::arg("search", "Any"),
                    pyrt::arg("extra_body", "dict[str, Any] | None") = none,
                    py::doc("The search with the extra top-level body keys added.\n\n"
                            "Raises:\n"
                            "    ValueError: not a dictionary, or a reserved key (those the search sets\n"
                            "        itself, and those that add matches or run scripts)."), pyrt::result_type{"Any"})
      .staticmethod("_calculate_fetch_k", &calculate_fetch_k, pyrt::arg("k", "int"),
                    py::doc("The number of candidates: ``k``, and at least DEFAULT_FETCH_K."), pyrt::result_type{"int"});
  // Comes after the whole method chain and hands the class to the handle that other C++ modules
  // use.
  cls.finish(vorn::datastore::elastic::elastic_like_core_class);
  pyrt::set_exports(m, {"ElasticLikeCore", "RESERVED_EXTRA_BODY_KEYS", "EXTRA_BODY_TYPE_ERROR"});
}
