// vorn_datastore.data_store.redis.data_store: RedisDataStore, one
// asynchronous Redis client (its own or the caller's) and one index name. It
// registers the capabilities on that client, counts the index's documents,
// translates filters with the index's field types and closes the client it
// made. Chunks, hashes and indexes belong to the capabilities.
#include <optional>
#include <string>
#include <unordered_map>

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
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "pyrt/exported.hpp"
#include "vorn_datastore/data_store/redis/fulltext.hpp"
#include "vorn_datastore/data_store/redis/query.hpp"
#include "vorn_datastore/data_store/redis/query_translator.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/_support/kwargs.hpp"
#include "vorn_datastore/data_store/redis/_support/store_vector.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace rs = vorn::datastore::redis;
namespace hooks = vorn::datastore::hooks;
using pyrt::arg;

namespace {
namespace redis_data_store {

using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;
using vorn::datastore::handles::schema_FilterClause;

using vorn::datastore::kwargs::required;

pyrt::ClassRef store_class;
pyrt::Lazy search_Query{"redis.commands.search.query", "Query"};
pyrt::Lazy redis_ResponseError{"redis.exceptions", "ResponseError"};
pyrt::Lazy redis_NoScriptError{"redis.exceptions", "NoScriptError"};
pyrt::Lazy hashlib_sha1{"hashlib", "sha1"};

void init(py::object self, py::object index_name, py::object url, py::object client) {
  vorn::core_lib::check_optional_packages(py::str("redis"), py::str("redis"));
  py::object redis_class = py::module_::import("redis.asyncio").attr("Redis");
  self.attr("_owns_client") = py::bool_(client.is_none());
  if (!client.is_none()) {
    if (!pyrt::isinstance(client, redis_class))
      throw py::type_error("`client` must be an instance of Redis, got " + pyrt::type_name(client));
    self.attr("client") = client;
  } else if (!url.is_none() && pyrt::truth(url)) {
    py::object connection_error = py::module_::import("redis.exceptions").attr("ConnectionError");
    try {
      self.attr("client") = redis_class.attr("from_url")(url);
    } catch (py::error_already_set& e) {
      if (!e.matches(connection_error) && !e.matches(PyExc_ValueError)) throw;
      pyrt::raise_from(PyExc_ConnectionError, "Failed to connect to Redis: " + pyrt::shown(e.value()), e);
    }
  } else {
    throw py::value_error("Please provide either `url` or `client` when initializing RedisDataStore.");
  }
  self.attr("index_name") = index_name;
  pyrt::call_super(store_class, self, pyrt::name<"__init__">());
}

py::list supported_capabilities(py::object) {
  py::list out;
  out.append(base_CapabilityType().attr("FULLTEXT"));
  out.append(base_CapabilityType().attr("VECTOR"));
  return out;
}

py::object as_query_filter(py::object filters) {
  if (!filters.is_none() && pyrt::isinstance(filters, schema_FilterClause())) return filters.attr("to_query_filter")();
  return filters;
}

// The translator's get_filterable_fields: the fields read once (capture 0),
// kept in a closure where the collector sees them.
PyObject* known_fields(PyObject* const* captures, PyObject* const*, size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "get_filterable_fields() takes no arguments");
    return nullptr;
  }
  return Py_NewRef(captures[0]);
}

// The fallback of a field read that failed: the warning (with the
// traceback) and an empty field list.
py::object fields_unreadable(py::handle self, const py::error_already_set& e) {
  const std::string message = "Failed to retrieve filterable fields from index '" + pyrt::shown(self.attr("index_name")) +
                              "'. Falling back to empty field list. Error: " + pyrt::type_name(e.value()) + ": " +
                              pyrt::shown(e.value());
  // logged with its traceback
  self.attr("_logger").attr("warning")(py::str(message), py::arg("exc_info") = e.value());
  return py::list();
}

// The translation of `filters` with the index's fields as read (`read`:
// false after the fallback).
py::object translator_with(py::handle self, py::object fields, bool read) {
  py::object translator = rs::query_translator_class()(
      py::arg("get_filterable_fields") = pyrt::closure(&known_fields, {fields}));
  // with the index's fields read, a metadata key the index lacks is refused
  // (as the capabilities refuse it); the fallback refuses nothing
  if (read) translator.attr("_index_name") = self.attr("index_name");
  return translator;
}

py::object translate_with(py::handle self, py::handle filters, py::object fields, bool read) {
  return translator_with(self, std::move(fields), read).attr("translate")(filters);
}

py::object translate_query_filter(py::object self, py::object query_filter) {
  py::object filters = as_query_filter(query_filter);
  py::object fields;
  bool read = false;
  try {
    fields = pyrt::python_errors<&rs::query::get_filterable_fields_from_index>(
        self.attr("index_name"), self.attr("client"), py::none(), py::none());
    read = true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    fields = fields_unreadable(self, e);
  }
  return translate_with(self, filters, fields, read);
}

PyObject* base_translate = nullptr;  // RedisDataStore.translate_query_filter

// The query string of a count's filter. With the class's own
// translate_query_filter, the index's fields are read through the store's
// client (one FT.INFO on its pool, nothing blocking; the same fields, the
// same fallback), then translated as translate_query_filter translates; a
// subclass's own translate_query_filter runs on a worker thread (it may
// block, as the base's read does).
pyrt::Task count_query(py::object self, py::object filters) {
  PyObject* found = pyrt::compat::type_lookup(Py_TYPE(self.ptr()), pyrt::name<"translate_query_filter">().ptr());
  PyObject** own = pyrt::compat::instance_dict_slot(self.ptr());
  const bool replaced_here = own && *own && PyDict_GetItemWithError(*own, pyrt::name<"translate_query_filter">().ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!found || found != base_translate || replaced_here) {
    pyrt::Held<> translate = self.attr("translate_query_filter");
    py::object work = pyrt::detail::asyncio_to_thread()(translate, filters);
    pyrt::Held<> text = co_await pyrt::await_(std::move(work));
    co_return text;
  }
  pyrt::Held<> client = self.attr("client");
  pyrt::Held<> index_name = self.attr("index_name");
  pyrt::Outcome got = co_await pyrt::try_await(rs::query::read_filterable_fields(client, index_name, py::none()));
  pyrt::Held<> fields;
  bool read = true;
  if (!got) {
    if (!got.matches(PyExc_Exception)) got.raise();
    try {
      got.raise();
    } catch (py::error_already_set& e) {
      fields = fields_unreadable(self, e);
      read = false;
    }
  } else {
    fields = got.value;
  }
  co_return translate_with(self, filters, fields, read);
}

// The total of a raw FT.SEARCH reply (as a pipeline hands it back, or a
// RESP3 client's search): the first item of a RESP2 array, "total_results"
// of a RESP3 map.
std::optional<py::object> raw_total(py::handle reply) {
  PyObject* total = nullptr;
  if (PyList_Check(reply.ptr()) && PyList_GET_SIZE(reply.ptr()) > 0) {
    total = PyList_GET_ITEM(reply.ptr(), 0);
  } else if (PyDict_Check(reply.ptr())) {
    for (py::handle key : {py::handle(py::bytes("total_results")), py::handle(py::str("total_results"))}) {
      total = PyDict_GetItemWithError(reply.ptr(), key.ptr());
      if (total) break;
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  if (!total || !PyLong_CheckExact(total)) return std::nullopt;
  return py::reinterpret_borrow<py::object>(total);
}

// The search of `query_str` that counts alone: NOCONTENT LIMIT 0 0.
py::object counting_query(py::handle query_str) {
  py::object query = search_Query()(query_str);
  query.attr("no_content")();
  query.attr("paging")(0, 0);
  return query;
}

// The total of one FT.SEARCH NOCONTENT LIMIT 0 0 of `query_str`, through the
// index's search object.
pyrt::Task search_total(py::object self, py::object query_str) {
  pyrt::Held<> query = counting_query(query_str);
  pyrt::Held<> ft = self.attr("client").attr("ft")(self.attr("index_name"));
  py::object search = ft.attr("search")(query);
  pyrt::Held<> found = co_await pyrt::await_(std::move(search));
  // a client speaking RESP3 by choice (protocol=3) gets the reply's own map
  if (PyDict_Check(found.ptr()))
    if (auto total = raw_total(found)) co_return *total;
  co_return py::object(found.attr("total"));
}

// The count as the store's contract words it: the query text of the
// filter (count_query), then one FT.SEARCH.
pyrt::Task count_in_turn(py::object self, py::object filters) {
  pyrt::Held<> query_str = py::str("*");
  if (!filters.is_none()) {
    pyrt::Held<> text = co_await count_query(self, filters);
    if (!text.is_none() && pyrt::truth(text)) query_str = text;
  }
  co_return co_await search_total(self, query_str);
}

// What the last field read of an index gave (by index name): its short
// reply, or that the index needs the full read. A count sends its FT.SEARCH
// on the query these fields give beside the new read, in one round trip,
// and keeps that answer only when the new read gives the same query; the
// fields used are always the ones just read. Bounded: a store per index is
// the common case.
struct LastRead {
  std::string reply;
  bool full = false;
  py::object translator;  // the store's translation over the fields of `reply`
};
std::unordered_map<std::string, LastRead>& last_reads() {
  static auto* reads = new std::unordered_map<std::string, LastRead>();
  return *reads;
}
void remember_read(const std::string& index, LastRead read) {
  auto& reads = last_reads();
  if (reads.size() >= 256 && !reads.count(index)) reads.clear();
  reads[index] = std::move(read);
}

std::optional<std::string> reply_text(py::handle reply) {
  if (PyBytes_Check(reply.ptr())) return std::string(PyBytes_AS_STRING(reply.ptr()), PyBytes_GET_SIZE(reply.ptr()));
  if (PyUnicode_Check(reply.ptr()) && pyrt::is_utf8(reply)) return std::string(pyrt::utf8(reply));
  return std::nullopt;
}

// What the index's search sends after the query text for a count (NOCONTENT,
// the dialect, LIMIT 0 0): the client's query object puts its text first
// and the rest depends on its settings alone, so it is read once. Null when
// a client lays its arguments out otherwise: the count then sends no search
// in the script and searches after the read, as it does without fields.
py::handle counting_tail() {
  static PyObject* tail = nullptr;
  static bool read = false;
  if (!read) {
    py::list args = counting_query(py::str("*")).attr("get_args")();
    if (args.size() > 0 && py::object(args[0]).equal(py::str("*"))) {
      py::list rest;
      for (std::size_t i = 1; i < args.size(); ++i) rest.append(args[i]);
      tail = py::tuple(rest).release().ptr();
    }
    read = true;
  }
  return tail;
}

// The query text of a translation (None or empty: everything).
py::object query_text_of(py::object translated) {
  return translated.is_none() || !pyrt::truth(translated) ? py::object(py::str("*")) : translated;
}

// The name the server knows the field script by (its SHA1, for EVALSHA).
py::handle script_sha() {
  static PyObject* sha = nullptr;
  if (!sha) {
    py::object digest = hashlib_sha1()(py::bytes(rs::query::attributes_script())).attr("hexdigest")();
    sha = digest.release().ptr();
  }
  return sha;
}

// A filtered count with the store's own translation. The index's fields are
// read in one request the server answers with the attributes alone (a script
// around FT.INFO); when an earlier read of the index gave fields, the count's
// FT.SEARCH on the query they give runs in the same script, so the count is
// one round trip. The answer is that search's only when the fields just read
// give the same query; otherwise the query they give is searched then.
// Whatever the short read cannot serve (a script refused, an error, an index
// of other kinds of fields) goes the way of count_in_turn, which reports it
// as before.
pyrt::Task count_filtered(py::object self, py::object filters) {
  pyrt::Held<> client = self.attr("client");
  pyrt::Held<> index_name = self.attr("index_name");
  const std::optional<std::string> index = reply_text(index_name);
  if (!index || !PyUnicode_Check(index_name.ptr())) co_return co_await count_in_turn(self, filters);
  std::optional<std::string> before;  // the reply of the index's last read
  pyrt::Held<> known = py::none();     // the translation over its fields
  bool full = false;                   // the index needs the full read
  if (auto found = last_reads().find(*index); found != last_reads().end()) {
    full = found->second.full;
    before = found->second.reply;
    if (found->second.translator) known = found->second.translator;
  }
  if (full) co_return co_await count_in_turn(self, filters);

  pyrt::Held<> guessed = py::none();  // the query text the earlier fields give
  pyrt::Held<> replies;
  pyrt::Held<> request;  // the script's command: name, script, one key, the search's arguments
  pyrt::Held<> options;
  bool sent = false;
  bool refused = false;  // the server refused the script itself
  {
    py::list args;
    args.append(py::str("EVALSHA"));
    args.append(script_sha());
    args.append(1);
    args.append(index_name);
    if (!known.is_none()) {
      try {
        py::object text = query_text_of(known.attr("translate")(filters));
        // the index's search of this query, as its client sends it after the
        // index name (no parameters: none are given)
        if (py::handle tail = counting_tail()) {
          args.append(text);
          for (py::handle item : tail) args.append(item);
          guessed = text;
        }
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // no search in the script
      }
    }
    request = py::tuple(args);
    py::dict never_decode;
    never_decode["NEVER_DECODE"] = true;
    options = never_decode;
  }
  for (int attempt = 0; attempt < 2 && !sent && !refused; ++attempt) {
    py::object execute = client.attr("execute_command")(*py::tuple(request), **py::dict(options));
    pyrt::Outcome got = co_await pyrt::try_await(std::move(execute));
    if (got) {
      replies = got.value;
      sent = true;
    } else if (!got.matches(PyExc_Exception)) {
      got.raise();
    } else if (attempt == 0 && got.matches(redis_NoScriptError())) {
      // not loaded yet (or flushed): the script's text, which loads it
      py::list args(request);
      args[0] = py::str("EVAL");
      args[1] = py::str(rs::query::attributes_script());
      request = py::tuple(args);
    } else if (got.matches(redis_ResponseError())) {
      refused = true;
    } else {
      break;  // a connection's error: the count in turn meets and reports it
    }
  }
  std::optional<std::string> reply;
  if (sent && PyList_Check(replies.ptr()) && PyList_GET_SIZE(replies.ptr()) >= 1)
    reply = reply_text(PyList_GET_ITEM(replies.ptr(), 0));
  // the fields just read are the ones the kept translation was made from
  const bool same_fields = reply && !known.is_none() && before == *reply;
  // the search was made from them: its total answers (what is remembered
  // for the index stays as it is)
  if (same_fields && !guessed.is_none() && PyList_GET_SIZE(replies.ptr()) >= 2)
    if (auto total = raw_total(PyList_GET_ITEM(replies.ptr(), 1))) co_return *total;
  std::optional<std::vector<rs::query::PlainField>> fields;
  if (reply && !reply->starts_with('!')) fields = rs::query::plain_fields_of(*reply);
  if (!fields) {
    // FT.INFO's own error ("!...") is met again by the full read, which
    // reports it; a refused script, or a reply with nothing to read (an
    // index of other kinds of fields), sends this index the full read from
    // now on
    if (refused || (reply && !reply->starts_with('!'))) remember_read(*index, LastRead{std::string(), true, py::object()});
    co_return co_await count_in_turn(self, filters);
  }
  pyrt::Held<> translator =
      same_fields ? py::object(known) : translator_with(self, rs::query::field_records(*fields), true);
  remember_read(*index, LastRead{*reply, false, translator});
  pyrt::Held<> text = !guessed.is_none() && same_fields ? py::object(guessed)
                                                        : query_text_of(translator.attr("translate")(filters));
  if (!guessed.is_none() && PyList_GET_SIZE(replies.ptr()) >= 2) {
    const int same = PyObject_RichCompareBool(text.ptr(), guessed.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 1)
      if (auto total = raw_total(PyList_GET_ITEM(replies.ptr(), 1))) co_return *total;
  }
  co_return co_await search_total(self, text);
}

// Whether a count may read the fields itself: the class's own
// translate_query_filter, not replaced on the instance, and RedisVL at hand
// (the full read's converter; without it the read fails, as it fails there).
bool own_translation(py::handle self) {
  PyObject* found = pyrt::compat::type_lookup(Py_TYPE(self.ptr()), pyrt::name<"translate_query_filter">().ptr());
  PyObject** own = pyrt::compat::instance_dict_slot(self.ptr());
  const bool replaced_here = own && *own && PyDict_GetItemWithError(*own, pyrt::name<"translate_query_filter">().ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  return found && found == base_translate && !replaced_here;
}

pyrt::Task get_size(py::object self, py::object filters) {
  pyrt::Held<pyrt::Outcome> got;
  {
    bool short_read = false;
    try {
      short_read = !filters.is_none() && own_translation(self) && rs::query::fields_converter_loads();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // the count in turn meets the same error
    }
    if (short_read)
      got = co_await pyrt::try_await(count_filtered(self, as_query_filter(filters)));
    else
      got = co_await pyrt::try_await(count_in_turn(self, as_query_filter(filters)));
  }
  if (!got) {
    if (!got.matches(PyExc_Exception)) got.raise();
    py::str context("index '" + pyrt::shown(self.attr("index_name")) + "'");
    pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), got.error, context);
    got.raise();  // the handler always raises
  }
  co_return got.value;
}

py::object capability(py::object self, const char* kind) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), base_CapabilityType().attr(kind));
}
py::object fulltext(py::object self) { return capability(self, "FULLTEXT"); }

py::object with_encryption(py::object self, py::object encryptor, py::object fields) {
  return pyrt::super_(store_class, self).attr("with_encryption")(py::arg("encryptor") = encryptor,
                                                                  py::arg("fields") = fields);
}

py::object with_fulltext(py::object self, py::object index_name) {
  const bool named = !index_name.is_none() && pyrt::truth(index_name);
  return pyrt::super_(store_class, self)
      .attr("with_fulltext")(py::arg("index_name") = named ? index_name : py::object(self.attr("index_name")),
                             py::arg("client") = self.attr("client"));
}

py::object init_fulltext(py::object self, py::kwargs kwargs) {
  py::object encryption = pyrt::call_method(self, pyrt::name<"_initialize_encryption_capability">());
  py::object index_name = required(kwargs, "index_name");
  py::object client = required(kwargs, "client");
  py::object batch = vorn::datastore::kwargs::optional(kwargs, "default_batch_size", py::none());
  return rs::fulltext_capability_class()(py::arg("index_name") = index_name, py::arg("client") = client,
                               py::arg("encryption") = encryption, py::arg("default_batch_size") = batch);
}

pyrt::Task close_store(py::object self) {
  const bool owns = pyrt::truth(self.attr("_owns_client"));
  pyrt::Held<> client = self.attr("client");
  if (owns && !client.is_none()) {
    py::object aclose = client.attr("aclose")();
    co_await pyrt::await_(std::move(aclose));
  }
  co_return py::none();
}

PYRT_MODULE("vorn_datastore.data_store.redis.data_store", "The Redis data store.") {
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "RedisDataStore",
                         "Data store on one Redis server with the search module: one asynchronous client\n"
                         "(made from ``url``, or the caller's) and one index name.\n\n"
                         "Every capability it registers shares the client and, unless the registration\n"
                         "names another, the index. Chunks live as hashes under \"<index>::<id>\" and are\n"
                         "found through the index, which the capabilities make on first use. ``close``\n"
                         "closes the client only when the store made it.");
  cls.base(base_BaseDataStore())
      .annotate("_owns_client", "bool")
      .annotate("client", "Redis")
      .annotate("index_name", "str")
      .method("__init__", &init, arg("index_name", "str"), arg("url", "str | None") = none,
              arg("client", "Redis | None") = none, pyrt::result_type{"None"},
              "Use ``client`` as it is (never closed by the store; ``url`` is then ignored), or\n"
              "make one from ``url`` with the client library's defaults. Sends nothing.\n\n"
              "Raises:\n"
              "    TypeError: ``client`` is not a ``redis.asyncio.Redis``.\n"
              "    ConnectionError: the client library refuses ``url``.\n"
              "    ValueError: neither a client nor a non-empty URL.")
      .property("supported_capabilities", &supported_capabilities, "Full-text and vector (a new list on each read).",
                pyrt::result_type{"list[CapabilityType]"})
      .override(hooks::store::get_size, &get_size,
                "The number of documents of the store's index that match ``filters`` (all for None\n"
                "or an empty filter): one FT.SEARCH with NOCONTENT and LIMIT 0 0. The filter is\n"
                "translated with the index's fields, read on every count through the store's\n"
                "client: a script around FT.INFO answering only the fields (the full FT.INFO when\n"
                "the server refuses it or the index has fields other than text, tag, numeric or\n"
                "geo), with the search on the query the index's previous fields gave in the same\n"
                "round trip, its answer kept only when the fields just read give that query (a\n"
                "subclass's own translate_query_filter runs on a worker thread). Every failure,\n"
                "a missing index included, raises RuntimeError \"Failed to get size: ...\".")
      .property("fulltext", &fulltext, "The registered full-text capability.",
                pyrt::result_type{"RedisFulltextCapability"})
      .method("with_fulltext", &with_fulltext, arg("index_name", "str | None") = none,
              pyrt::result_type{"RedisDataStore"},
              "Register the full-text capability on ``index_name`` (the store's when None or empty)\n"
              "and the store's client; replaces an earlier one. Returns the store.")
      .method("with_encryption", &with_encryption, arg("encryptor", "BaseEncryptor"),
              arg("fields", "set[str] | list[str]"), pyrt::result_type{"RedisDataStore"},
              "Encrypt these fields in every capability, registered now or later; returns the store.")
      .method("_initialize_fulltext_capabilities", &init_fulltext, arg("kwargs", "Any"),
              pyrt::result_type{"RedisFulltextCapability"},
              "A new full-text capability from the keywords ``index_name`` and ``client`` (KeyError\n"
              "naming a missing one) and ``default_batch_size`` when given, with the store's encryption.")
      .method("translate_query_filter", &translate_query_filter,
              arg("query_filter", "FilterClause | QueryFilter | None"), pyrt::result_type{"str | None"},
              "The Redis search query string of the filter, with the field types of the store's\n"
              "index (read from the server on every call: blocking). None for no filter or one\n"
              "without clauses. A 'metadata.' key the index has no field for is refused\n"
              "(ValueError naming the key and the index). When the fields cannot be read, a\n"
              "warning is logged and the filter is translated without field types.")
      .method("close", &close_store, pyrt::result_type{"None"}, "Close the client when the store made it.");
  vorn::datastore::redis::add_vector_registration(cls);
  cls.states_difference("with_fulltext", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("translate_query_filter", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("with_vector", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("_initialize_vector_capabilities", "its own named parameters in place of the keyword arguments the base hands on");
  py::object made = cls.finish(store_class);
  base_translate = py::object(made.attr("__dict__")["translate_query_filter"]).release().ptr();
  pyrt::set_exports(m, {"RedisDataStore"});
}

}  // namespace redis_data_store
}  // namespace
