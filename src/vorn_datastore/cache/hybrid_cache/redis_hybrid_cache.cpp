// vorn_datastore.cache.hybrid_cache.redis_hybrid_cache: the key-value cache
// in one Redis database, one string per entry under the cache key itself,
// expiry kept by the server, through the asynchronous client (no command
// blocks the event loop).
//
// Values are stored as JSON text and decoded on read, so 42 comes back as
// 42 and a dict, a list, None or a bool can be stored at all; a value that is
// no JSON (plain text written earlier) comes back as it is. Every error a
// hook catches is logged: store, delete and clear raise it after logging, a
// failed read is a logged miss. A hit is one GET: the server answers no
// value for an expired key, so no TTL is asked first.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/cache/hybrid_cache/hybrid_cache.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace cache = vorn::datastore::cache;

namespace {
namespace redis_hybrid_cache_unit {

using vorn::datastore::handles::core_LoggerManager;
using pyrt::stdlib::json_dumps;
using pyrt::stdlib::json_loads;
using pyrt::stdlib::json_JSONDecodeError;
pyrt::Lazy redis_asyncio_Redis{"redis.asyncio", "Redis"};

py::handle native_retrieve;  // this class's `_retrieve`, for `_lookup`
py::handle this_class;
py::handle this_module;

py::object client_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("client"); }

// The module's logger, made on first use.
py::object logger() {
  static py::handle made;
  if (!made) {
    py::object name = py::reinterpret_borrow<py::object>(this_module).attr("__name__");
    made = core_LoggerManager()().attr("get_logger")(name).release();
  }
  return py::reinterpret_borrow<py::object>(made);
}

void log_error(const char* what, py::handle key, py::handle error) {
  logger().attr("error")(std::string(what) + (key ? " '" + pyrt::shown(key) + "'" : std::string()) + ": " +
                         pyrt::shown(error));
}

// Logs a failed request and raises it again; anything but an Exception is
// raised unlogged.
[[noreturn]] void log_and_raise(const pyrt::Outcome& failed, const char* what, py::handle key) {
  if (failed.matches(PyExc_Exception)) log_error(what, key, failed.error);
  failed.raise();
}

void init(py::object self, py::object host, py::object port, py::object password, py::object db, py::object ssl,
          py::object key_matcher) {
  vorn::core_lib::check_optional_packages(py::str("redis"), py::str("redis"));
  self.attr("client") = redis_asyncio_Redis()(py::arg("host") = host, py::arg("port") = port, py::arg("db") = db,
                                              py::arg("password") = password, py::arg("ssl") = ssl,
                                              py::arg("decode_responses") = true);
  pyrt::stdlib::builtins_super()(this_class, self).attr("__init__")(key_matcher);
}

// A TTL reply of 0 (expired) or -2 (no such key) marks a dead key.
bool dead(py::handle reply) {
  if (!PyLong_Check(reply.ptr())) return false;
  const long seconds = PyLong_AsLong(reply.ptr());
  if (seconds == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return seconds == 0 || seconds == -2;
}

// The stored value of a reply: its JSON decoded, or the text itself when it
// is no JSON.
py::object decode(py::handle raw) {
  try {
    return json_loads()(raw);
  } catch (py::error_already_set& error) {
    if (!error.matches(json_JSONDecodeError())) throw;
    return py::reinterpret_borrow<py::object>(raw);
  }
}

pyrt::Task store(py::object self, py::object key, py::object value, py::object ttl) {
  py::object request;
  try {
    py::object payload = json_dumps()(value);
    // SET with EX is SETEX, without the client's deprecation warning.
    static py::handle ex = py::make_tuple("ex").release();
    py::object set = client_of(self).attr(pyrt::name<"set">());
    request = pyrt::truth(ttl) ? pyrt::call_kw(set, ex, key, payload, ttl) : set(key, payload);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_Exception)) log_error("Failed to store key", key, error.value());
    throw;
  }
  pyrt::Held<pyrt::Outcome> sent = co_await pyrt::try_await(std::move(request));
  if (!sent) log_and_raise(sent, "Failed to store key", key);
  co_return py::none();
}

// (value,) for a live entry, None for a miss or a failed read (logged). A
// key without a value (none stored, or expired) is deleted through the
// public delete, so the key matcher forgets it too.
pyrt::Task lookup_entry(py::object self, py::object key) {
  py::object request = pyrt::call_method(client_of(self), pyrt::name<"get">(), key);
  pyrt::Held<pyrt::Outcome> raw = co_await pyrt::try_await(std::move(request));
  if (!raw) {
    if (!raw.matches(PyExc_Exception)) raw.raise();
    log_error("Failed to read key", key, raw.error);
    co_return py::none();
  }
  if (!raw.value.is_none()) {
    try {
      co_return cache::hit(decode(raw.value));
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      log_error("Failed to read key", key, error.value());
      co_return py::none();
    }
  }
  py::object call = pyrt::call_method(self, pyrt::name<"delete">(), key);
  pyrt::Held<pyrt::Outcome> deleted = co_await pyrt::try_await(std::move(call));
  if (!deleted) {
    if (!deleted.matches(PyExc_Exception)) deleted.raise();
    log_error("Failed to delete expired key", key, deleted.error);
  }
  co_return py::none();
}

pyrt::Task retrieve(py::object self, py::object key) {
  pyrt::Held<> found = co_await lookup_entry(self, key);
  co_return found.is_none() ? py::object(py::none()) : py::object(found[py::int_(0)]);
}

pyrt::Task lookup(py::object self, py::object key) {
  if (cache::reads_natively(self, native_retrieve)) co_return co_await lookup_entry(self, key);
  pyrt::Held<> value = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_retrieve">(), key));
  co_return value.is_none() ? py::object(py::none()) : cache::hit(value);
}

// The keys of the database (KEYS), then their TTLs in one pipelined round
// trip: the live ones, and the dead ones (deleted through the public delete).
pyrt::Task retrieve_all_keys(py::object self) {
  pyrt::Held<py::set> valid;
  pyrt::Held<py::list> dead_keys;
  pyrt::Held<> all_keys;
  pyrt::Held<> replies;
  bool failed = false;
  {
    py::object listing = pyrt::call_method(client_of(self), pyrt::name<"keys">(), py::str("*"));
    pyrt::Held<pyrt::Outcome> outcome = co_await pyrt::try_await(std::move(listing));
    if (outcome) {
      all_keys = py::list(outcome.value);
      pyrt::Held<> pipeline = client_of(self).attr("pipeline")(py::arg("transaction") = false);
      for (py::handle key : all_keys) pipeline.attr("ttl")(key);
      py::object sent = pyrt::call_method(pipeline, pyrt::name<"execute">());
      outcome = co_await pyrt::try_await(std::move(sent));
      if (outcome) replies = outcome.value;
    }
    if (!outcome) {
      if (!outcome.matches(PyExc_Exception)) outcome.raise();
      log_error("Failed to list keys", py::handle(), outcome.error);
      failed = true;
    }
  }
  if (failed) co_return py::set();
  {
    py::list ttls(replies);
    py::list keys(all_keys);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (dead(ttls[i]))
        dead_keys.append(keys[i]);
      else
        valid.add(keys[i]);
    }
  }
  for (std::size_t i = 0; i < dead_keys.size(); ++i) {
    py::object call = pyrt::call_method(self, pyrt::name<"delete">(), dead_keys[i]);
    pyrt::Held<pyrt::Outcome> deleted = co_await pyrt::try_await(std::move(call));
    if (!deleted) {
      if (!deleted.matches(PyExc_Exception)) deleted.raise();
      log_error("Failed to delete expired key", dead_keys[i], deleted.error);
      co_return py::set();
    }
  }
  co_return std::move(valid);
}

pyrt::Task delete_(py::object self, py::object key) {
  py::object request;
  try {
    py::tuple keys = PyUnicode_Check(key.ptr()) ? py::make_tuple(key) : py::tuple(py::list(key));
    if (keys.empty()) co_return py::none();
    request = pyrt::call_method_star(client_of(self), pyrt::name<"delete">(), keys, py::handle());
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_Exception)) log_error("Failed to delete key", key, error.value());
    throw;
  }
  pyrt::Held<pyrt::Outcome> sent = co_await pyrt::try_await(std::move(request));
  if (!sent) log_and_raise(sent, "Failed to delete key", key);
  co_return py::none();
}

pyrt::Task clear(py::object self) {
  py::object flush = pyrt::call_method(client_of(self), pyrt::name<"flushdb">());
  pyrt::Held<pyrt::Outcome> sent = co_await pyrt::try_await(std::move(flush));
  if (!sent) log_and_raise(sent, "Failed to clear the database", py::handle());
  co_return py::none();
}

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.redis_hybrid_cache", "The key-value cache in a Redis database.") {
  this_module = m;
  pyrt::ClassBuilder cls(m, "RedisHybridCache",
                         "A key-value cache in one Redis database: one string per entry under the cache\n"
                         "key itself, holding the value as JSON text; expiry is kept by the server.\n\n"
                         "The cache owns the whole database: every key in it counts as a cache key, and\n"
                         "``clear`` empties it with FLUSHDB, keys of other programs included. Give it a\n"
                         "database of its own. The client is ``redis.asyncio``'s: commands are awaited on\n"
                         "the event loop, never blocking it; a hit is one GET.");
  cls.base(cache::base_hybrid_cache_class())
      .annotate("client", "Redis", "The asynchronous Redis client (``redis.asyncio``), replies decoded to text.")
      .method("__init__", &init, pyrt::arg("host", "str"), pyrt::arg("port", "int"), pyrt::arg("password", "str"),
              pyrt::arg("db", "int") = py::int_(0), pyrt::arg("ssl", "bool") = py::bool_(false),
              pyrt::arg("key_matcher", "BaseKeyMatcher | None") = py::none(), pyrt::result_type{"None"},
              py::doc("A cache on database ``db`` of the server; nothing is sent until the first\n"
                      "operation. Needs the ``redis`` package (ImportError naming the extra)."))
      .override(hooks::hybrid_cache::retrieve_all_keys, &retrieve_all_keys,
                "Every key of the database the server reports live (KEYS, then the TTL of each in\n"
                "one pipelined round trip); dead keys are deleted through the public delete. A\n"
                "failure is logged and gives an empty set.")
      .override(hooks::hybrid_cache::clear, &clear, "FLUSHDB: empty the database (errors logged, then raised).")
      .override(hooks::hybrid_cache::store, &store,
                "SET (with an expiry of ``ttl`` seconds when truthy) of ``value`` as JSON text; a value\n"
                "JSON cannot hold, or a server error, is logged and raised.")
      .override(hooks::hybrid_cache::retrieve, &retrieve,
                "The value under ``key`` (JSON decoded; other text as it is), or None: one GET. A\n"
                "key without a value (never stored, or expired) is deleted through the public\n"
                "delete; a failed read is logged and gives None.")
      .override(hooks::hybrid_cache::lookup, &lookup, "``(value,)`` for a live entry under ``key``, else None.")
      .override(hooks::hybrid_cache::delete_, &delete_,
                "DEL of the key, or of every key of a list (errors logged, then raised).");
  py::object made = cls.finish();
  this_class = made;
  native_retrieve = py::object(made.attr("__dict__")["_retrieve"]).release();
}

}  // namespace redis_hybrid_cache_unit
}  // namespace
