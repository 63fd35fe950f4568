// vorn_datastore.cache.cache: the cache that keeps its entries as chunks in a
// data store with the full-text capability.
//
// Entry values are stored as JSON text of the value (strings included), so
// every value comes back as it went in and a stored None, 0 or "" is a hit,
// not a miss. Hits count only the two counters, entries past their expiry
// are misses, and clear removes cache entries only.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "core/chroma/text_forms.hpp"
#include "vorn_datastore/_support/json_text.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/closure.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/cache/_support/entry_fields.hpp"
#include "vorn_datastore/_support/timestamp.hpp"
#include "vorn_datastore/core/capabilities/_support/operation.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/exceptions.hpp"
#include "vorn_datastore/observability/tracing.hpp"
#include "vorn_datastore/cache/base.hpp"
#include "vorn_datastore/cache/cache.hpp"
#include "vorn_datastore/cache/utils.hpp"
#include "vorn_datastore/core/filters/filter.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/data_store/in_memory/in_place.hpp"

namespace py = pybind11;
namespace tracing = vorn::datastore::tracing;
namespace filter = vorn::datastore::filters;
namespace hooks = vorn::datastore::hooks;

namespace {

using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::base_CapabilityType;
pyrt::Exported& errors_StartError = vorn::datastore::errors::cache_eviction_start_error_class;
pyrt::Exported& errors_CloseError = vorn::datastore::errors::cache_eviction_close_error_class;
using vorn::datastore::handles::schema_QueryOptions;
using pyrt::stdlib::asyncio_Lock;
pyrt::Lazy inspect_isawaitable{"inspect", "isawaitable"};
pyrt::Lazy inspect_iscoroutinefunction{"inspect", "iscoroutinefunction"};
using pyrt::stdlib::functools_partial;
pyrt::Lazy functools_wraps{"functools", "wraps"};
using pyrt::stdlib::json_dumps;
using pyrt::stdlib::json_loads;
pyrt::Lazy json_JSONEncoder{"json", "JSONEncoder"};
using pyrt::stdlib::json_JSONDecodeError;
using pyrt::stdlib::datetime_datetime;
using pyrt::stdlib::datetime_timezone;

constexpr const char* kOriginalKey = "original_key";
constexpr const char* kCacheValue = "cache_value";
constexpr const char* kCacheCreated = "cache_created";
constexpr const char* kAccessCount = "access_count";
constexpr const char* kLastUsedAt = "last_used_at";
constexpr const char* kExpireAt = "expire_at";

// Made when the module is built.
py::handle cache_logic_fn;     // the native body of a cached function
py::handle decorator_fn;       // the native decorator, bound by functools.partial
py::handle make_coroutine_fn;  // wraps a callable in a Python coroutine function
py::handle make_sync_fn;       // the body of a cached sync function
py::handle sync_runner_class;  // the loop thread that serves a cache's sync callers
py::handle decode_fn;          // decode() as a Python callable
py::handle sync_store_fn;      // sync_store() as a Python callable

template <pyrt::Literal S>
bool registered(py::handle store) {
  py::object list = py::reinterpret_borrow<py::object>(store).attr(pyrt::name<"registered_capabilities">());
  const int r = PySequence_Contains(list.ptr(), base_CapabilityType().attr(pyrt::name<S>()).ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// A member of MatchingStrategy (read once: members never change).
template <pyrt::Literal S>
py::object strategy_member() {
  static py::handle member = py::object(vorn::datastore::cache::matching_strategy_enum().attr(pyrt::name<S>())).release();
  return py::reinterpret_borrow<py::object>(member);
}

py::object data_store(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"data_store">()); }
py::object fulltext(py::handle self) { return data_store(self).attr(pyrt::name<"fulltext">()); }

py::object limit_one() {
  static py::handle names = py::make_tuple("limit").release();
  return pyrt::call_kw(schema_QueryOptions(), names, py::int_(1));
}

py::object metadata_path(const char* key) { return py::str(std::string("metadata.") + key); }

bool empty_mapping(py::handle value) { return value.is_none() || !pyrt::truth(value); }

// Whether an entry's expiry lies before now. Entries this system wrote carry
// UTC text with "+00:00" and compare as text; any other form is parsed (a
// time without a zone read as local time). A value that is no time never
// hides an entry.
bool is_expired(py::handle metadata) {
  if (empty_mapping(metadata)) return false;
  static py::handle expire_key = py::str(kExpireAt).release();
  py::object expire_at = PyDict_CheckExact(metadata.ptr())
                             ? py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(metadata.ptr(), expire_key.ptr()))
                             : py::reinterpret_borrow<py::object>(metadata).attr(pyrt::name<"get">())(expire_key);
  if (!expire_at) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  if (!PyUnicode_Check(expire_at.ptr())) return false;
  static py::handle utc = py::str("+00:00").release();
  const Py_ssize_t tail = PyUnicode_Tailmatch(expire_at.ptr(), utc.ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (tail < 0) throw py::error_already_set();
  if (tail) return expire_at < vorn::datastore::cache::utc_timestamp_text();
  try {
    py::object when = datetime_datetime().attr("fromisoformat")(expire_at);
    if (when.attr("tzinfo").is_none()) when = when.attr("astimezone")();
    py::object now = datetime_datetime().attr("now")(datetime_timezone().attr("utc"));
    return when < now;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
    throw;
  }
}

// --- spans ----------------------------------------------------------------------------------

// The attributes are built (and the strategy's value read) before the span
// opens, so a failure there is on no span. With a tracer certain to make
// no-op spans no span is opened (the strategy's value is still read, so an
// operation fails alike either way).
// Reads a strategy's value, as a span's attributes do: fails for a strategy
// given as plain text (a member of the enumeration has one).
void read_strategy_value(py::handle strategy) {
  if (Py_TYPE(strategy.ptr()) != reinterpret_cast<PyTypeObject*>(vorn::datastore::cache::matching_strategy_enum().ptr()))
    py::object value = strategy.attr("value");
}

// Whether the package's tracer makes no spans (tracing::get_tracer() read,
// then capabilities::is_noop_tracer()). Where every write to a dict moves
// its version tag (3.11 and 3.12; see the in-memory store's lookups at
// once), a "no spans" answer is remembered with the tags of what it was read
// from: the tracing module's namespace (which holds the tracer), the
// tracer's attribute dict and class, and the trace module's namespace
// (which holds the provider). While they are unchanged the answer stands;
// otherwise, and on other interpreters, it is read afresh.
struct UntracedReads {
  std::uint64_t state = 0, trace = 0, tracer_dict_version = 0;
  PyObject* tracer = nullptr;  // held by the tracing module's namespace while its tag is unchanged
  PyObject* tracer_dict = nullptr;
  PyTypeObject* tracer_type = nullptr;
  unsigned int tracer_tag = 0;
  bool valid = false;
};

#if PY_VERSION_HEX < 0x030D0000
PyObject* namespace_of(const char* module) {
  return py::object(py::module_::import(module).attr("__dict__")).release().ptr();
}
#endif

bool untraced() {
#if PY_VERSION_HEX < 0x030D0000
  static UntracedReads seen;
  static PyObject* const state = namespace_of("vorn_datastore.observability.tracing");
  static PyObject* const trace = namespace_of("opentelemetry.trace");
  if (seen.valid && pyrt::compat::dict_version(state) == seen.state &&
      pyrt::compat::dict_version(trace) == seen.trace) {
    PyTypeObject* type = Py_TYPE(seen.tracer);
    if (type == seen.tracer_type && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
        type->tp_version_tag == seen.tracer_tag) {
      if (!seen.tracer_dict) return true;
      PyObject** slot = pyrt::compat::instance_dict_slot(seen.tracer);
      if (slot && *slot == seen.tracer_dict && pyrt::compat::dict_version(seen.tracer_dict) == seen.tracer_dict_version)
        return true;
    }
  }
  seen.valid = false;
#endif
  py::object tracer = tracing::get_tracer();
  if (!vorn::datastore::capabilities::is_noop_tracer(tracer)) return false;
#if PY_VERSION_HEX < 0x030D0000
  // Remembered when the tracer is the one the tracing module holds, and the
  // answer read nothing but the tracer's class, its own `_real_tracer` (none)
  // and the trace module's provider.
  PyObject* held = PyDict_GetItemWithError(state, pyrt::name<"_tracer">().ptr());
  if (!held) PyErr_Clear();
  PyTypeObject* type = Py_TYPE(tracer.ptr());
  if (held == tracer.ptr() && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0) {
    UntracedReads r;
    r.state = pyrt::compat::dict_version(state);
    r.trace = pyrt::compat::dict_version(trace);
    r.tracer = tracer.ptr();
    r.tracer_type = type;
    r.tracer_tag = type->tp_version_tag;
    static PyObject* const no_op =
        py::object(py::module_::import("opentelemetry.trace").attr("NoOpTracer")).release().ptr();
    bool plain = type == reinterpret_cast<PyTypeObject*>(no_op);
    if (!plain) {
      PyObject** slot = pyrt::compat::instance_dict_slot(tracer.ptr());
      if (slot && *slot && PyDict_CheckExact(*slot)) {
        PyObject* real = PyDict_GetItemWithError(*slot, pyrt::name<"_real_tracer">().ptr());
        if (!real) PyErr_Clear();
        r.tracer_dict = *slot;
        r.tracer_dict_version = pyrt::compat::dict_version(*slot);
        plain = real == Py_None && r.tracer_dict_version != 0;
      }
    }
    r.valid = plain && r.state != 0 && r.trace != 0;
    seen = r;
  }
#endif
  return true;
}

tracing::OperationSpan open_span(py::handle self, const char* operation, py::handle strategy, py::object filters,
                                 py::object input_count) {
  if (untraced()) {
    read_strategy_value(strategy);
    return {};
  }
  py::object tracer = tracing::get_tracer();
  py::object op = tracing::span_operation_enum().attr(operation);
  py::object capability = tracing::span_capability_enum().attr("CACHE");
  py::dict extra;
  extra[tracing::key::CACHE_MATCHING_STRATEGY] = strategy.attr("value");
  py::object attributes = tracing::span_attributes(self, capability, op, filters, py::none(), input_count,
                                                   py::none(), extra);
  return tracing::enter_span(tracer, capability, op, attributes);
}

// --- construction and lifecycle -------------------------------------------------------------------

void init(py::object self, py::object store, py::object eviction_manager, py::object matching_strategy,
          py::object eviction_config, py::object max_locks) {
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")("vorn_datastore.cache.cache");
  if (!registered<"FULLTEXT">(store)) throw py::value_error("Datastore must have fulltext capability registered.");
  const bool has_vector = registered<"VECTOR">(store);
  if (matching_strategy.equal(strategy_member<"SEMANTIC">()) && !has_vector)
    throw py::value_error("Semantic matching requires vector capability.");
  // The lock table drops its least recently used lock to make room: it needs room for one.
  if (PyBool_Check(max_locks.ptr()) || !PyLong_Check(max_locks.ptr()) || max_locks < py::int_(1))
    throw py::value_error("max_locks must be a positive integer.");
  self.attr("data_store") = store;
  self.attr("eviction_manager") = eviction_manager;
  self.attr("eviction_strategy") =
      eviction_manager.is_none() ? py::none() : py::object(eviction_manager.attr("eviction_strategy"));
  self.attr("matching_strategy") = matching_strategy;
  self.attr("eviction_config") = empty_mapping(eviction_config) ? py::dict() : eviction_config;
  self.attr("_max_locks") = max_locks;
  self.attr("_chunk_locks") = py::dict();
  self.attr("_chunk_lock_users") = py::dict();
  self.attr("_is_started") = py::bool_(false);
  self.attr("_lifecycle_lock") = asyncio_Lock()();
  self.attr("_sync_runner") = py::none();
}

// The coded error for a failed start or close, with `error` as its cause.
[[noreturn]] void raise_lifecycle_error(py::handle error_class, const char* message, py::error_already_set& error) {
  py::dict info;
  info["class_name"] = error_class.attr("__name__");
  info["error_type"] = py::type::of(error.value()).attr("__name__");
  info["original_message"] = py::str(error.value());
  py::object wrapped = error_class(message, py::arg("debug_info") = info);
  pyrt::raise_from(wrapped, error);
}

// One start or close of the manager under the lifecycle lock: nothing when
// the flag already says so; a failure wrapped in the coded error, the flag
// unchanged (so a later call tries again).
pyrt::Task switch_manager(py::object self, bool starting) {
  pyrt::Held<> manager = self.attr("eviction_manager");
  pyrt::Held<> lock = self.attr("_lifecycle_lock");
  py::object acquire = lock.attr("acquire")();
  co_await pyrt::await_(std::move(acquire));
  try {
    if (pyrt::truth(self.attr("_is_started")) != starting) {
      pyrt::Held<> call;
      if (starting) {
        call = manager.attr("start");
      } else {
        // close() where the manager has it (whatever its kind), else stop().
        PyObject* closer = PyObject_GetAttrString(manager.ptr(), "close");
        if (closer) {
          call = py::reinterpret_steal<py::object>(closer);
        } else {
          if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
          PyErr_Clear();
          call = manager.attr("stop");
        }
      }
      pyrt::Held<> result = call();
      if (pyrt::truth(inspect_isawaitable()(result))) co_await pyrt::await_(result);
      self.attr("_is_started") = py::bool_(starting);
    }
  } catch (py::error_already_set& error) {
    lock.attr("release")();
    if (error.matches(PyExc_Exception)) {
      if (starting) raise_lifecycle_error(errors_StartError(), "Failed to start cache eviction manager", error);
      raise_lifecycle_error(errors_CloseError(), "Failed to close cache eviction manager", error);
    }
    throw;
  }
  lock.attr("release")();
  co_return py::none();
}

pyrt::Task start(py::object self) {
  // The flag is read first without the lock (a started cache returns at once).
  if (self.attr("eviction_manager").is_none() || pyrt::truth(self.attr("_is_started"))) co_return py::none();
  co_await switch_manager(self, true);
  co_return py::none();
}

pyrt::Task close_cache(py::object self) {
  if (self.attr("eviction_manager").is_none()) co_return py::none();
  co_await switch_manager(self, false);
  co_return py::none();
}

pyrt::Task aenter(py::object self) {
  py::object start_call = self.attr("start")();
  co_await pyrt::await_(std::move(start_call));
  co_return self;
}

pyrt::Task aexit(py::object self, py::object, py::object exc, py::object) {
  try {
    py::object close = self.attr("close")();
    co_await pyrt::await_(std::move(close));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception) || exc.is_none()) throw;
    self.attr("_logger").attr("warning")("Error during cache close while handling another exception",
                                         py::arg("exc_info") = error.value());
  }
  co_return py::none();
}

void validate_capability_for_strategy(py::object self, py::object strategy) {
  py::object store = data_store(self);
  if (strategy.equal(strategy_member<"SEMANTIC">())) {
    if (!registered<"VECTOR">(store)) throw py::value_error("Semantic matching requires vector capability");
  } else if (strategy.equal(strategy_member<"EXACT">()) || strategy.equal(strategy_member<"FUZZY">())) {
    if (!registered<"FULLTEXT">(store))
      throw py::value_error(pyrt::shown(strategy.attr("value")) + " matching requires fulltext capability");
  }
}

// --- storing -------------------------------------------------------------------------------------

// json.dumps(value, default=serialize_pydantic) without building its encoder
// on every call: the same encoder settings, made once (an encoder keeps no
// state between calls).
// A value of plain JSON is written natively (below); any other goes to that
// encoder.
py::object encode_value(py::handle value) {
  {
    thread_local std::string text;
    text.clear();
    if (vorn::datastore::append_plain_json(text, value.ptr())) {
      PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
      if (!made) throw py::error_already_set();
      std::memcpy(PyUnicode_DATA(made), text.data(), text.size());
      if (text.capacity() > (std::size_t{1} << 16)) std::string().swap(text);  // no large buffer kept
      return py::reinterpret_steal<py::object>(made);
    }
    if (text.capacity() > (std::size_t{1} << 16)) std::string().swap(text);
  }
  static py::handle encoder = json_JSONEncoder()(
                                  py::arg("default") = vorn::datastore::cache::serialize_pydantic_function())
                                  .release();
  static py::handle encode = py::object(encoder.attr("encode")).release();
  return py::reinterpret_borrow<py::object>(encode)(value);
}

// The chunk of an entry: the key, the value's JSON text, its times and count,
// then the caller's (and the eviction strategy's) metadata over them.
// The keys are interned texts made once, and one reading of the clock gives
// both times (the time of last use is then the time of creation).
py::object entry_chunk(py::handle key, py::handle value, py::handle joined) {
  pyrt::Held<py::dict> entry;
  py::object now = vorn::datastore::cache::utc_timestamp_text();
  const auto put = [&](py::handle name, py::handle item) {
    if (PyDict_SetItem(entry.ptr(), name.ptr(), item.ptr()) < 0) throw py::error_already_set();
  };
  put(pyrt::name<"original_key">(), key);
  put(pyrt::name<"cache_value">(), encode_value(value));
  put(pyrt::name<"cache_created">(), now);
  put(pyrt::name<"access_count">(), py::int_(0));
  put(pyrt::name<"last_used_at">(), now);
  if (joined && pyrt::truth(joined)) entry.attr(pyrt::name<"update">())(joined);
  static py::handle chunk_kw = py::make_tuple("id", "content", "metadata").release();
  static py::handle id_prefix = py::str("cache_").release();
  pyrt::Held<> id;
  if (PyUnicode_CheckExact(key.ptr())) {
    PyObject* joined_id = PyUnicode_Concat(id_prefix.ptr(), key.ptr());
    if (!joined_id) throw py::error_already_set();
    id = py::reinterpret_steal<py::object>(joined_id);
  } else {
    id = py::str(id_prefix) + py::str(key);
  }
  if (PyUnicode_CheckExact(key.ptr())) {
    // The values validation would take as they are: the record made directly.
    py::object record = vorn::datastore::in_memory::direct_record(id, key, entry);
    if (record) return record;
  }
  return pyrt::call_kw(core_Chunk(), chunk_kw, id, key, entry);
}

bool plain_cache(py::handle self);

// A store the in-memory store takes at once, on this thread: a Cache itself
// (its own `store`), no eviction strategy (nothing to await before the
// write), no tracer (no spans to open inside), and the store's own create
// on its full-text capability (no vector capability, no encryption). Then
// the entry is written as the general path writes it and true is returned;
// false (nothing done) otherwise.
// `untraced_known` tells that the caller found the tracer making no spans.
bool store_at_once(py::handle self, py::handle key, py::handle value, py::handle metadata, bool untraced_known) {
  if (!plain_cache(self)) return false;
  PyObject** fields = pyrt::compat::instance_dict_slot(self.ptr());
  if (!fields || !*fields) return false;
  PyObject* strategy = PyDict_GetItemWithError(*fields, pyrt::name<"eviction_strategy">().ptr());
  if (!strategy || strategy != Py_None) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  if (PyDict_GetItemWithError(*fields, pyrt::name<"store">().ptr())) return false;  // replaced on the instance
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!untraced_known && !untraced()) return false;
  std::optional<vorn::datastore::in_memory::EntryAccess> entries;
  if (!vorn::datastore::in_memory::storing_entries(self, entries)) return false;
  py::object chunk = entry_chunk(key, value, !metadata || empty_mapping(metadata) ? py::handle() : metadata);
  entries->put(chunk);
  return true;
}

pyrt::Task store(py::object self, py::object key, py::object value, py::object metadata, py::kwargs kwargs) {
  tracing::OperationSpan s =
      open_span(self, "STORE", self.attr(pyrt::name<"matching_strategy">()), py::none(), py::none());
  if (!s.span && store_at_once(self, key, value, metadata, true)) co_return py::none();
  try {
    pyrt::Held<> strategy = self.attr(pyrt::name<"eviction_strategy">());
    pyrt::Held<py::dict> joined;
    if (!empty_mapping(metadata)) joined.attr("update")(metadata);
    if (!strategy.is_none()) {
      py::object prepare_metadata = strategy.attr("prepare_metadata")(**kwargs);
      pyrt::Held<> prepared = co_await pyrt::await_(std::move(prepare_metadata));
      joined.attr("update")(prepared);
    }
    pyrt::Held<> chunk = entry_chunk(key, value, joined);
    pyrt::Held<> store = data_store(self);
    pyrt::Held<> capability = registered<"VECTOR">(store) ? store.attr("vector") : store.attr("fulltext");
    py::object create = capability.attr("create")(chunk);
    co_await pyrt::await_(std::move(create));
    tracing::mark_success(s, py::none());
  } catch (py::error_already_set& error) {
    tracing::leave_span_failed(s, error);
    throw;
  }
  tracing::leave_span(s);
  co_return py::none();
}

// --- retrieval -----------------------------------------------------------------------------------

// The stored value of a hit entry (None when it has none).
py::object stored_value(py::handle chunk) {
  return vorn::datastore::cache::metadata_value(chunk, py::str(kCacheValue), py::none());
}

py::object get_chunk_lock(py::object self, py::object chunk_id);

// Whether `self` is a Cache itself, not a subclass that may have replaced
// one of the steps of a lookup.
py::handle plain_cache_type;
bool plain_cache(py::handle self) { return Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(plain_cache_type.ptr()); }

// An exact lookup without filters on the in-memory store, done on this
// thread with no await: the entry found from the store's postings on its
// key, counted in place and its stored text returned (None on a miss).
// Nothing (and nothing done) when the general path must serve it: a key
// that is no plain text, another store, or (with `wait_for_lock`) an entry
// whose lock is held. Without `wait_for_lock` (a caller on another thread)
// the lock is not looked at: the count is one step under the interpreter
// lock, which no holder of the entry's lock can be midway through.
// Whether the in-memory store serves an exact lookup of `key` at once: then
// `entries` is made (its access for the lookup).
bool serves_at_once(py::handle self, py::handle key, std::optional<vorn::datastore::in_memory::EntryAccess>& entries) {
  if (!PyUnicode_CheckExact(key.ptr()) || !pyrt::is_utf8(key)) return false;
  return vorn::datastore::in_memory::serving_entries(self, entries);
}

// A metadata member of a stored chunk (nullptr when absent or when the
// metadata is empty or no mapping the engine counts in: then the general
// reads apply).
py::object metadata_member(py::handle metadata, py::handle key) {
  PyObject* found = PyDict_GetItemWithError(metadata.ptr(), key.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found);
}

// A chunk's metadata; a Chunk itself (no subclass) keeps its fields in its
// instance dictionary, read there directly.
py::object chunk_metadata(py::handle chunk) {
  if (Py_TYPE(chunk.ptr()) == reinterpret_cast<PyTypeObject*>(core_Chunk().ptr())) {
    py::object fields = py::reinterpret_steal<py::object>(pyrt::compat::instance_dict(chunk.ptr()));
    if (fields) {
      PyObject* metadata = PyDict_GetItemWithError(fields.ptr(), pyrt::name<"metadata">().ptr());
      if (metadata) return py::reinterpret_borrow<py::object>(metadata);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  return chunk.attr(pyrt::name<"metadata">());
}

std::optional<py::object> exact_now(py::handle self, py::handle key, bool wait_for_lock,
                                    vorn::datastore::in_memory::EntryAccess& entries) {
  py::object found = entries.first_equal("metadata.original_key", key);
  if (found.is_none()) return py::object(py::none());
  py::object metadata = chunk_metadata(found);
  static py::handle value_key = py::str(kCacheValue).release();
  if (!PyDict_CheckExact(metadata.ptr())) {
    if (is_expired(metadata)) return py::object(py::none());
    if (!empty_mapping(metadata)) {
      py::object id = found.attr(pyrt::name<"id">());
      if (wait_for_lock) {
        py::object lock = get_chunk_lock(py::reinterpret_borrow<py::object>(self), id);
        if (pyrt::truth(lock.attr(pyrt::name<"locked">())())) return std::nullopt;
      }
      static py::handle count_key = py::str(kAccessCount).release();
      static py::handle time_key = py::str(kLastUsedAt).release();
      entries.count(metadata, count_key, time_key, vorn::datastore::cache::utc_timestamp_text());
    }
    return vorn::datastore::cache::metadata_value(found, value_key, py::none());
  }
  if (PyDict_GET_SIZE(metadata.ptr()) == 0) return py::object(py::none());  // no value, nothing to count
  // One reading of the clock for the expiry and the time of use.
  py::str now = vorn::datastore::cache::utc_timestamp_text();
  static py::handle expire_key = py::str(kExpireAt).release();
  static py::handle utc = py::str("+00:00").release();
  py::object expire_at = metadata_member(metadata, expire_key);
  if (expire_at) {
    const Py_ssize_t tail = PyUnicode_CheckExact(expire_at.ptr())
                                ? PyUnicode_Tailmatch(expire_at.ptr(), utc.ptr(), 0, PY_SSIZE_T_MAX, 1)
                                : 0;
    if (tail < 0) throw py::error_already_set();
    if (tail ? expire_at < now : is_expired(metadata)) return py::object(py::none());
  }
  // On the loop thread: the entry's lock, as the general path takes it
  // (the table keeps its order of use); the count needs no await, so it is
  // done while no one else holds it. Other threads leave the loop's lock
  // table alone.
  if (wait_for_lock) {
    py::object id = found.attr(pyrt::name<"id">());
    py::object lock = get_chunk_lock(py::reinterpret_borrow<py::object>(self), id);
    if (pyrt::truth(lock.attr(pyrt::name<"locked">())())) return std::nullopt;
  }
  static py::handle count_key = py::str(kAccessCount).release();
  static py::handle time_key = py::str(kLastUsedAt).release();
  entries.count(metadata, count_key, time_key, now);
  py::object value = metadata_member(metadata, value_key);
  return value ? value : py::object(py::none());
}

// A refusal of the store's index for lacking the entries' key field (the
// index of a store no entry was written to yet): a miss, not an error. A
// refusal of a caller's own filter key stays an error.
bool lacks_key_field(const pyrt::Outcome& read) {
  if (!read.matches(PyExc_ValueError)) return false;
  py::object key = py::getattr(read.error, "unindexed_key", py::none());
  return PyUnicode_Check(key.ptr()) && pyrt::shown(key) == "metadata." + std::string(kOriginalKey);
}

pyrt::Task retrieve_exact(py::object self, py::object key, py::object filters) {
  pyrt::Held<> key_filter = filter::clause(metadata_path(kOriginalKey), key, "EQ");
  if (filters.is_none()) {
    // The in-memory store answers the lookup by key from its postings, on
    // this thread, without its public retrieve around it.
    pyrt::Held<> capability = fulltext(self);
    if (vorn::datastore::in_memory::counts_in_place(capability)) {
      pyrt::Held<> found = vorn::datastore::in_memory::first_match(capability, key_filter);
      if (found.is_none() || is_expired(found.attr("metadata"))) co_return py::none();
      py::object count_hit = self.attr("_update_cache_metadata")(found);
      co_await pyrt::await_(std::move(count_hit));
      co_return stored_value(found);
    }
  }
  pyrt::Held<> combined = filters.is_none() ? key_filter : filter::combine({key_filter, filters}, "AND");
  pyrt::Held<pyrt::Outcome> read;
  try {
    py::object retrieve_call =
        fulltext(self).attr("retrieve")(py::arg("filters") = combined, py::arg("options") = limit_one());
    read = co_await pyrt::try_await(std::move(retrieve_call));
  } catch (py::error_already_set& e) {
    read.error = py::reinterpret_borrow<py::object>(e.value());
  }
  if (!read) {
    // an index that has no key field yet (nothing stored so far) holds no entry
    if (lacks_key_field(read)) co_return py::none();
    read.raise();
  }
  pyrt::Held<> chunks = read.value;
  if (py::len(chunks) == 0) co_return py::none();
  pyrt::Held<> chunk = chunks[py::int_(0)];
  if (is_expired(chunk.attr("metadata"))) co_return py::none();
  py::object update_cache_metadata = self.attr("_update_cache_metadata")(chunk);
  co_await pyrt::await_(std::move(update_cache_metadata));
  co_return stored_value(chunk);
}

pyrt::Task retrieve_fuzzy(py::object self, py::object key, py::object filters, py::object max_distance) {
  py::object retrieve_fuzzy_call = fulltext(self).attr("retrieve_fuzzy")(
      key, py::arg("max_distance") = max_distance, py::arg("filters") = filters);
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(retrieve_fuzzy_call));
  pyrt::Held<> best;
  for (py::handle chunk : chunks) {
    if (is_expired(chunk.attr("metadata"))) continue;
    best = py::reinterpret_borrow<py::object>(chunk);
    break;
  }
  if (!best) co_return py::none();
  py::object update_cache_metadata_call = self.attr("_update_cache_metadata")(best);
  co_await pyrt::await_(std::move(update_cache_metadata_call));
  co_return stored_value(best);
}

pyrt::Task retrieve_semantic(py::object self, py::object key, py::object filters, py::object min_similarity) {
  py::object retrieve = data_store(self).attr("vector").attr("retrieve")(
      key, py::arg("filters") = filters, py::arg("options") = limit_one());
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(retrieve));
  if (py::len(chunks) == 0) co_return py::none();
  pyrt::Held<> chunk = chunks[py::int_(0)];
  pyrt::Held<> score = chunk.attr("score");
  if (score.is_none() || !pyrt::truth(score) || !(score >= min_similarity) ||
      is_expired(chunk.attr("metadata")))
    co_return py::none();
  py::object update_cache_metadata = self.attr("_update_cache_metadata")(chunk);
  co_await pyrt::await_(std::move(update_cache_metadata));
  co_return stored_value(chunk);
}

// A fresh copy of a decoded JSON value: new dicts and lists all the way
// down, the texts and numbers (immutable) shared. New reference, or nullptr
// with an error set.
PyObject* fresh_copy(PyObject* value) {
  if (PyDict_CheckExact(value)) {
    PyObject* copy = PyDict_Copy(value);
    if (!copy) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(value, &pos, &k, &v)) {
      if (!PyDict_CheckExact(v) && !PyList_CheckExact(v)) continue;
      PyObject* inner = fresh_copy(v);
      const int failed = inner ? PyDict_SetItem(copy, k, inner) : -1;
      Py_XDECREF(inner);
      if (failed < 0) {
        Py_DECREF(copy);
        return nullptr;
      }
    }
    return copy;
  }
  if (PyList_CheckExact(value)) {
    const Py_ssize_t n = PyList_GET_SIZE(value);
    PyObject* copy = PyList_New(n);
    if (!copy) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(value, i);
      if (PyDict_CheckExact(item) || PyList_CheckExact(item)) {
        item = fresh_copy(item);
        if (!item) {
          Py_DECREF(copy);
          return nullptr;
        }
      } else {
        Py_INCREF(item);
      }
      PyList_SET_ITEM(copy, i, item);
    }
    return copy;
  }
  Py_INCREF(value);
  return value;
}

// How deep the dicts and lists of a decoded value nest, up to `limit`.
int nesting(PyObject* value, int limit) {
  if (limit <= 0) return 0;
  int deepest = 0;
  if (PyDict_CheckExact(value)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(value, &pos, &k, &v)) deepest = std::max(deepest, nesting(v, limit - 1));
    return deepest + 1;
  }
  if (PyList_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
      deepest = std::max(deepest, nesting(PyList_GET_ITEM(value, i), limit - 1));
    return deepest + 1;
  }
  return 0;
}

// Stored texts decoded before, with their values (text -> value): a hit on
// an entry read again returns a fresh copy of the value rather than parsing
// the text again. Only texts of moderate length whose values nest little
// are kept, at most kDecodedEntries (the oldest dropped first).
constexpr Py_ssize_t kDecodedTextLength = 16384;
constexpr Py_ssize_t kDecodedEntries = 256;
constexpr int kDecodedNesting = 32;
py::handle decoded_texts;  // a dict, made with the module

// JSON text decoded; text that is no JSON is returned as it is (entries
// written by other writers). Each call returns a value of its own.
py::object decode(py::object stored) {
  const bool keep = PyUnicode_CheckExact(stored.ptr()) && PyUnicode_GET_LENGTH(stored.ptr()) <= kDecodedTextLength;
  if (keep) {
    PyObject* known = PyDict_GetItemWithError(decoded_texts.ptr(), stored.ptr());
    if (known) {
      py::object held = py::reinterpret_borrow<py::object>(known);  // a collection may drop the entry meanwhile
      PyObject* copy = fresh_copy(held.ptr());
      if (!copy) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(copy);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  py::object value;
  try {
    value = json_loads()(stored);
  } catch (py::error_already_set& error) {
    if (error.matches(json_JSONDecodeError())) return stored;
    throw;
  }
  if (keep && nesting(value.ptr(), kDecodedNesting + 1) <= kDecodedNesting) {
    PyObject* copy = fresh_copy(value.ptr());  // the kept value is handed to no one
    if (!copy) throw py::error_already_set();
    py::object kept = py::reinterpret_steal<py::object>(copy);
    if (PyDict_GET_SIZE(decoded_texts.ptr()) >= kDecodedEntries) {
      Py_ssize_t pos = 0;
      PyObject *oldest, *unused;
      if (PyDict_Next(decoded_texts.ptr(), &pos, &oldest, &unused)) {
        py::object gone = py::reinterpret_borrow<py::object>(oldest);
        if (PyDict_DelItem(decoded_texts.ptr(), gone.ptr()) < 0) throw py::error_already_set();
      }
    }
    if (PyDict_SetItem(decoded_texts.ptr(), stored.ptr(), kept.ptr()) < 0) throw py::error_already_set();
  }
  return value;
}

// A fuzzy lookup's distance is counted in 64 bits by every back end: an
// integer beyond that range is refused here, before any store is asked.
void check_max_distance(py::handle max_distance) {
  if (!PyLong_Check(max_distance.ptr())) return;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(max_distance.ptr(), &overflow);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (overflow)
    throw py::value_error("max_distance is out of range: " + pyrt::shown_repr(max_distance) +
                          " does not fit in a 64-bit integer.");
}

// No score reaches NaN: a semantic lookup at NaN could never hit.
void check_min_similarity(py::handle min_similarity) {
  if (PyFloat_Check(min_similarity.ptr()) && std::isnan(PyFloat_AS_DOUBLE(min_similarity.ptr())))
    throw py::value_error("min_similarity must be a number, got nan.");
}

// An exact lookup served at once by the in-memory store (exact_now), or
// nothing when the general path must serve it.
std::optional<py::object> exact_at_once(py::handle self, py::handle key) {
  std::optional<vorn::datastore::in_memory::EntryAccess> entries;
  if (!serves_at_once(self, key, entries)) return std::nullopt;
  return exact_now(self, key, true, *entries);
}

// The entry that matches `key`, inside the retrieve span: its stored text
// (None on a miss), or with `decoded` its value (decoded inside the span, so
// a stored value that cannot be read is recorded on it).
pyrt::Task lookup(py::object self, py::object key, py::object matching_strategy, py::object filters,
                  py::object max_distance, py::object min_similarity, bool decoded) {
  pyrt::Held<> strategy =
      matching_strategy.is_none() ? py::object(self.attr(pyrt::name<"matching_strategy">())) : matching_strategy;
  tracing::OperationSpan s = open_span(self, "RETRIEVE", strategy, filters, py::none());
  pyrt::Held<> found;
  try {
    const bool plain = plain_cache(self);
    const bool exact = strategy.ptr() == strategy_member<"EXACT">().ptr() || strategy.equal(strategy_member<"EXACT">());
    // An exact lookup the in-memory store serves at once: its full-text
    // capability is registered, so the strategy's check passes.
    bool served = false;
    if (plain && exact && filters.is_none()) {
      std::optional<py::object> hit = exact_at_once(self, key);
      if (hit) {
        found = std::move(*hit);
        served = true;
      }
    }
    if (served) {
    } else if (plain) {
      try {
        validate_capability_for_strategy(self, strategy);
      } catch (py::builtin_exception& refused) {  // raised as Python's error, so that the span records it
        refused.set_error();
        throw py::error_already_set();
      }
    } else
      self.attr("_validate_capability_for_strategy")(strategy);
    py::object retrieval;
    if (exact) {
      if (!served) retrieval = self.attr("_retrieve_exact")(key, filters);
    } else if (strategy.equal(strategy_member<"FUZZY">())) {
      check_max_distance(max_distance);
      retrieval = self.attr("_retrieve_fuzzy")(key, filters, max_distance);
    } else if (strategy.equal(strategy_member<"SEMANTIC">())) {
      check_min_similarity(min_similarity);
      retrieval = self.attr("_retrieve_semantic")(key, filters, min_similarity);
    }
    else
      throw py::value_error("Unsupported matching strategy: " + pyrt::shown_repr(strategy));
    if (!served) found = co_await pyrt::await_(std::move(retrieval));
    if (s.span) s.span.attr("set_attribute")(tracing::key::CACHE_HIT, py::bool_(!found.is_none()));
    if (decoded && !found.is_none()) found = decode(found);
    tracing::mark_success(s, py::none());
  } catch (py::error_already_set& error) {
    tracing::leave_span_failed(s, error);
    throw;
  }
  tracing::leave_span(s);
  co_return found;
}

// A decorated sync function's call looked up in the caller's thread, with
// no loop, inside its retrieve span: the decoded value on a hit; otherwise
// the tuple (key, later), `later` true (before anything is looked up) when
// the loop thread must serve the lookup (another strategy or store, a
// subclass), false on a miss. (A decoded value is never a tuple.) `name`
// is the function's name when the default key is made (`kept_keys` the
// dict of the keys kept), else None and `key_func` makes the key.
// `kwargs` is the call's keyword arguments, a dict or null for none (made
// an empty dict here when a step needs one).
py::object sync_hit(py::handle self, py::handle key_func, py::handle name, py::handle strategy, py::handle args,
                    py::object& kwargs, py::handle kept_keys) {
  py::object key;
  if (name.is_none()) {
    if (!kwargs) kwargs = py::dict();
    PyObject* made = PyObject_Call(key_func.ptr(), args.ptr(), kwargs.ptr());
    if (!made) throw py::error_already_set();
    key = py::reinterpret_steal<py::object>(made);
  } else {
    // The default key, kept for calls made again (see KeptKeys).
    vorn::datastore::cache::KeptKeys keys(kept_keys, args, kwargs);
    key = keys.found();
    if (!key) {
      if (!kwargs) kwargs = py::dict();
      key = vorn::datastore::cache::default_key(name, args, kwargs);
      keys.keep(key);
    }
  }
  const bool exact = strategy.ptr() == strategy_member<"EXACT">().ptr() || strategy.equal(strategy_member<"EXACT">());
  std::optional<vorn::datastore::in_memory::EntryAccess> entries;
  if (!plain_cache(self) || !exact || !serves_at_once(self, key, entries)) return py::make_tuple(key, py::bool_(true));
  // The full-text capability is registered: the strategy's check passes.
  tracing::OperationSpan s = open_span(self, "RETRIEVE", strategy, py::none(), py::none());
  py::object found;
  try {
    found = *exact_now(self, key, false, *entries);
    if (s.span) s.span.attr("set_attribute")(tracing::key::CACHE_HIT, py::bool_(!found.is_none()));
    found = found.is_none() ? py::object(py::make_tuple(key, py::bool_(false))) : decode(found);
    tracing::mark_success(s, py::none());
  } catch (py::error_already_set& error) {
    tracing::leave_span_failed(s, error);
    throw;
  }
  tracing::leave_span(s);
  return found;
}

// A decorated sync function's result stored in the caller's thread when the
// in-memory store takes it at once (store_at_once): true then; false when
// the cache's loop thread must store it.
bool sync_store(py::object self, py::object key, py::object value) {
  read_strategy_value(self.attr(pyrt::name<"matching_strategy">()));
  return store_at_once(self, key, value, py::handle(), false);
}

pyrt::Task retrieve_stored(py::object self, py::object key, py::object matching_strategy, py::object filters,
                           py::object max_distance, py::object min_similarity) {
  pyrt::Held<> found = co_await lookup(self, key, matching_strategy, filters, max_distance, min_similarity, false);
  co_return found;
}

pyrt::Task retrieve(py::object self, py::object key, py::object matching_strategy, py::object filters,
                    py::object max_distance, py::object min_similarity) {
  pyrt::Held<> found = co_await lookup(self, key, matching_strategy, filters, max_distance, min_similarity, true);
  co_return found;
}

// --- hit bookkeeping -------------------------------------------------------------------------------

void adjust_users(py::handle self, py::handle id, long delta) {
  py::dict users = py::reinterpret_borrow<py::object>(self).attr("_chunk_lock_users");
  long count = users.contains(id) ? users[id].cast<long>() : 0;
  count += delta;
  if (count > 0)
    users[id] = py::int_(count);
  else if (users.contains(id))
    PyDict_DelItem(users.ptr(), id.ptr());
}

py::object get_chunk_lock(py::object self, py::object chunk_id) {
  py::dict locks = self.attr("_chunk_locks");
  if (locks.contains(chunk_id)) {
    py::object lock = locks[chunk_id];
    PyDict_DelItem(locks.ptr(), chunk_id.ptr());  // to the most recently used end
    locks[chunk_id] = lock;
    return lock;
  }
  py::int_ size(py::len(locks));
  py::object bound = self.attr("_max_locks");
  const int full = PyObject_RichCompareBool(size.ptr(), bound.ptr(), Py_GE);
  if (full < 0) throw py::error_already_set();
  if (full) {
    // The least recently used lock that nobody holds or waits for; a full
    // table of held locks grows rather than let two bookkeeping runs overlap.
    py::dict users = self.attr("_chunk_lock_users");
    py::object victim;
    py::object ids = py::reinterpret_steal<py::object>(PySequence_List(locks.ptr()));  // a copy, oldest first
    if (!ids) throw py::error_already_set();
    for (py::handle id : ids) {
      if (!users.contains(id)) {
        victim = py::reinterpret_borrow<py::object>(id);
        break;
      }
    }
    if (victim) PyDict_DelItem(locks.ptr(), victim.ptr());
  }
  py::object lock = asyncio_Lock()();
  locks[chunk_id] = lock;
  return lock;
}

pyrt::Task update_cache_metadata(py::object self, py::object chunk) {
  if (empty_mapping(chunk.attr("metadata"))) co_return py::none();
  pyrt::Held<> id = chunk.attr("id");
  pyrt::Held<> lock = self.attr("_get_chunk_lock")(id);
  adjust_users(self, id, 1);
  try {
    py::object acquire = lock.attr("acquire")();
    co_await pyrt::await_(std::move(acquire));
  } catch (py::error_already_set&) {
    adjust_users(self, id, -1);
    throw;
  }
  try {
    pyrt::Held<> capability = fulltext(self);
    if (vorn::datastore::in_memory::counts_in_place(capability)) {
      // The in-memory store counts the hit on its stored record in place.
      vorn::datastore::in_memory::count_in_place(capability, id, py::str(kAccessCount), py::str(kLastUsedAt),
                                                 py::str(vorn::datastore::cache::utc_timestamp()));
      lock.attr("release")();
      adjust_users(self, id, -1);
      co_return py::none();
    }
    pyrt::Held<> id_filter = filter::clause(py::str("id"), id, "EQ");
    py::object retrieve_call =
        capability.attr("retrieve")(py::arg("filters") = id_filter, py::arg("options") = limit_one());
    pyrt::Held<> current = co_await pyrt::await_(std::move(retrieve_call));
    if (py::len(current) > 0) {
      pyrt::Held<> metadata = current[py::int_(0)].attr("metadata");
      if (!empty_mapping(metadata)) {
        pyrt::Held<> count = metadata.attr("get")(kAccessCount, py::int_(0));
        // Only the two counters: a value stored meanwhile is not written back.
        pyrt::Held<py::dict> counters;
        counters[kAccessCount] = count + py::int_(1);
        counters[kLastUsedAt] = vorn::datastore::cache::utc_timestamp();
        pyrt::Held<py::dict> values;
        values["metadata"] = counters;
        py::object update = capability.attr("update")(values, py::arg("filters") = id_filter);
        co_await pyrt::await_(std::move(update));
      }
    }
  } catch (py::error_already_set&) {
    lock.attr("release")();
    adjust_users(self, id, -1);
    throw;
  }
  lock.attr("release")();
  adjust_users(self, id, -1);
  co_return py::none();
}

// --- delete and clear --------------------------------------------------------------------------------

pyrt::Task delete_(py::object self, py::object key, py::object filters) {
  // The keys as they are now: a caller changing its list meanwhile changes nothing here.
  pyrt::Held<> keys;
  if (PyList_Check(key.ptr())) {
    keys = py::reinterpret_steal<py::object>(PySequence_List(key.ptr()));
    if (!keys) throw py::error_already_set();
  } else {
    keys = py::make_tuple(key);
  }
  tracing::OperationSpan s =
      open_span(self, "DELETE", self.attr(pyrt::name<"matching_strategy">()), filters, py::int_(py::len(keys)));
  try {
    for (py::handle k : keys) {
      pyrt::Held<> key_filter = filter::clause(metadata_path(kOriginalKey), k, "EQ");
      pyrt::Held<> combined =
          !filters.is_none() && pyrt::truth(filters) ? filter::combine({key_filter, filters}, "AND") : key_filter;
      py::object delete_entry = fulltext(self).attr("delete")(py::arg("filters") = combined);
      co_await pyrt::await_(std::move(delete_entry));
      pyrt::Held<py::dict> locks = self.attr("_chunk_locks");
      pyrt::Held<> id = py::str("cache_") + py::str(k);
      if (locks.contains(id)) PyDict_DelItem(locks.ptr(), id.ptr());
    }
    tracing::mark_success(s, py::none());
  } catch (py::error_already_set& error) {
    tracing::leave_span_failed(s, error);
    throw;
  }
  tracing::leave_span(s);
  co_return py::none();
}

// Deletes the entries this cache wrote (those holding its key and value
// fields), not every record of the store.
pyrt::Task clear(py::object self) {
  tracing::OperationSpan s =
      open_span(self, "CLEAR", self.attr(pyrt::name<"matching_strategy">()), py::none(), py::none());
  try {
    pyrt::Held<> entries = filter::combine({filter::clause(metadata_path(kOriginalKey), py::none(), "EXISTS"),
                                             filter::clause(metadata_path(kCacheValue), py::none(), "EXISTS")},
                                            "AND");
    py::object delete_call = fulltext(self).attr("delete")(py::arg("filters") = entries);
    co_await pyrt::await_(std::move(delete_call));
    pyrt::Held<> locks = self.attr("_chunk_locks");
    locks.attr("clear")();
    tracing::mark_success(s, py::none());
  } catch (py::error_already_set& error) {
    tracing::leave_span_failed(s, error);
    throw;
  }
  tracing::leave_span(s);
  co_return py::none();
}

// --- the function-result decorator ------------------------------------------------------------------

pyrt::Task cache_logic(py::object self, py::object func, py::object key_func, py::object strategy,
                       py::object eviction_config, py::object is_async, py::args args, py::kwargs kwargs) {
  pyrt::Held<> key = key_func(*args, **kwargs);
  py::object retrieve_stored = self.attr("_retrieve_stored")(key, strategy);
  pyrt::Held<> found = co_await pyrt::await_(std::move(retrieve_stored));
  if (!found.is_none()) co_return decode(found);
  pyrt::Held<> result = func(*args, **kwargs);
  if (pyrt::truth(is_async)) result = co_await pyrt::await_(result);
  pyrt::Held<py::dict> config = py::reinterpret_borrow<py::dict>(eviction_config);
  py::object store = self.attr("store")(key, result, **config);
  co_await pyrt::await_(std::move(store));
  co_return result;
}

// Whether `func`'s own name tells it apart from other functions: not so for
// a lambda or a function defined inside another (every lambda is
// "<lambda>", and each call of the outer function makes a new one).
bool has_telling_name(py::handle func) {
  py::object qualname = py::getattr(func, "__qualname__", py::none());
  if (!PyUnicode_Check(qualname.ptr())) return true;
  for (const char* mark : {"<lambda>", "<locals>"})
    if (PyUnicode_Find(qualname.ptr(), py::str(mark).ptr(), 0, PY_SSIZE_T_MAX, 1) >= 0) return false;
  if (PyErr_Occurred()) throw py::error_already_set();
  return true;
}

py::object resolve_key_function(py::object, py::object key_func, py::object name, py::object func) {
  if (!key_func.is_none()) return key_func;
  py::object func_name = name;
  if (func_name.is_none() || !pyrt::truth(func_name)) {
    if (!has_telling_name(func))
      throw py::value_error("Cannot cache " + pyrt::shown_repr(func) +
                            " under its own name: a lambda or a function defined inside another function "
                            "needs name= (or key_func=) so that its entries are not shared with another "
                            "function's.");
    func_name = py::getattr(func, "__name__", py::str("unknown"));
  }
  return functools_partial()(vorn::datastore::cache::generate_key_from_func_function(), func_name);
}

py::object create_cached_function(py::object self, py::object func, py::object key_func, py::object strategy,
                                  py::object eviction_config) {
  py::object is_async = inspect_iscoroutinefunction()(func);
  py::object body = functools_partial()(cache_logic_fn, self, func, key_func, strategy,
                                        py::dict(eviction_config), is_async);
  return py::reinterpret_borrow<py::object>(make_coroutine_fn)(body);
}

// --- the wrapper of a cached sync function --------------------------------------------------------
//
// A kit closure: a call is looked up at once (sync_hit) with the caller's
// arguments, and a hit returns from here; anything else goes on in
// `after(key, later, args, kwargs)` (the loop thread's lookup, the function,
// the store). Like a function it takes functools.wraps' attributes, binds as
// a method and can be referred to weakly.
//
// Captures: the cache, the key function, the function's name for the
// default key (or None), the strategy, the default keys kept (a dict), after.

PyObject* cached_call(PyObject* const* c, PyObject* const* argv, size_t nargsf, PyObject* kwnames) {
  try {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    py::tuple args = py::reinterpret_steal<py::tuple>(PyTuple_New(nargs));
    if (!args) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(args.ptr(), i, Py_NewRef(argv[i]));
    py::object kwargs;  // made when there are keyword arguments, or when a step needs the dict
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
      kwargs = py::dict();
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
        if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, i), argv[nargs + i]) < 0)
          throw py::error_already_set();
    }
    py::object found = sync_hit(c[0], c[1], c[2], c[3], args, kwargs, c[4]);
    if (!PyTuple_CheckExact(found.ptr())) return found.release().ptr();
    if (!kwargs) kwargs = py::dict();
    PyObject* rest[] = {nullptr, PyTuple_GET_ITEM(found.ptr(), 0), PyTuple_GET_ITEM(found.ptr(), 1), args.ptr(),
                        kwargs.ptr()};
    return PyObject_Vectorcall(c[5], rest + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  } catch (...) {
    pyrt::detail::set_error_from_current_exception();
    return nullptr;
  }
}

py::object cached_function(py::handle cache, py::handle key_func, py::handle name, py::handle strategy,
                           py::handle after) {
  return pyrt::closure(&cached_call, {cache, key_func, name, strategy, py::dict(), after});
}

py::object decorate(py::object self, py::object key_func, py::object name, py::object strategy,
                    py::object eviction_config, py::object func) {
  py::object key_fn = self.attr("_resolve_key_function")(key_func, name, func);
  py::object cached = self.attr("_create_cached_function")(func, key_fn, strategy, eviction_config);
  if (pyrt::truth(inspect_iscoroutinefunction()(func))) return functools_wraps()(func)(cached);
  // A sync function is served without a loop of its own per call: an exact
  // lookup on the in-memory store in the caller's thread (sync_hit), any
  // other lookup and the store on the cache's loop thread, the function
  // itself in the caller's thread.
  py::object runner = self.attr("_sync_runner");
  if (runner.is_none()) {
    runner = py::reinterpret_borrow<py::object>(sync_runner_class)();
    self.attr("_sync_runner") = runner;
  }
  // The default key is made natively from the function's name.
  py::object default_name = py::none();
  if (PyObject_TypeCheck(key_fn.ptr(), reinterpret_cast<PyTypeObject*>(functools_partial().ptr()))) {
    py::object target = key_fn.attr("func");
    py::tuple bound = key_fn.attr("args");
    py::object keywords = key_fn.attr("keywords");
    if (target.ptr() == vorn::datastore::cache::generate_key_from_func_function().ptr() && bound.size() == 1 &&
        PyDict_Check(keywords.ptr()) && PyDict_GET_SIZE(keywords.ptr()) == 0)
      default_name = bound[0];
  }
  py::object after = py::reinterpret_borrow<py::object>(make_sync_fn)(
      self, runner, func, strategy, py::dict(eviction_config), py::reinterpret_borrow<py::object>(decode_fn),
      py::reinterpret_borrow<py::object>(sync_store_fn));
  py::object wrapper = cached_function(self, key_fn, default_name, strategy, after);
  return functools_wraps()(func)(wrapper);
}

py::object cache(py::object self, py::object key_func, py::object name, py::object matching_strategy,
                 py::object eviction_config) {
  py::object strategy = matching_strategy.is_none() ? py::object(self.attr("matching_strategy")) : matching_strategy;
  py::object config = empty_mapping(eviction_config) ? py::object(self.attr("eviction_config")) : eviction_config;
  return functools_partial()(decorator_fn, self, key_func, name, strategy, config);
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.cache", "The cache over data stores.") {
  py::module_ base = py::module_::import("vorn_datastore.cache.base");
  py::object exact = base.attr("MatchingStrategy").attr("EXACT");
  const py::object none = py::none();

  cache_logic_fn = pyrt::native_function("_cache_logic", &cache_logic, py::arg("self"), py::arg("func"),
                                         py::arg("key_func"), py::arg("matching_strategy"),
                                         py::arg("eviction_config"), py::arg("is_async"), py::arg("args"),
                                         py::arg("kwargs"))
                       .release();
  decorator_fn = pyrt::native_function("decorator", &decorate, py::arg("self"), py::arg("key_func"), py::arg("name"),
                                       py::arg("matching_strategy"), py::arg("eviction_config"), py::arg("func"))
                     .release();
  // A cached coroutine function must be one for inspect.iscoroutinefunction,
  // which on Python 3.11 accepts only functions with a coroutine code object:
  // a two-line trampoline made once, awaiting the native body.
  py::dict scope;
  py::exec(
      "def make_coroutine(body):\n"
      "    async def _cache_logic(*args, **kwargs):\n"
      "        return await body(*args, **kwargs)\n"
      "    return _cache_logic\n",
      scope);
  make_coroutine_fn = py::object(scope["make_coroutine"]).release();
  // The sync path: one loop on a thread of its own per cache, started on
  // first use (again after a fork). Each call's coroutine runs there as a
  // task in a copy of the caller's context (its current span included),
  // while the caller waits; a call made on that thread itself runs on a
  // new loop in a worker thread instead of waiting on itself.
  py::exec(
      "import asyncio, contextvars, os, threading\n"
      "from concurrent.futures import Future, ThreadPoolExecutor\n"
      "class SyncRunner:\n"
      "    def __init__(self):\n"
      "        self._guard = threading.Lock()\n"
      "        self._loop = self._thread = self._pid = None\n"
      "    def _started(self):\n"
      "        with self._guard:\n"
      "            if self._loop is None or self._pid != os.getpid():\n"
      "                loop = asyncio.new_event_loop()\n"
      "                thread = threading.Thread(target=loop.run_forever, name='cache-sync-loop', daemon=True)\n"
      "                thread.start()\n"
      "                self._loop, self._thread, self._pid = loop, thread, os.getpid()\n"
      "            return self._loop\n"
      "    def run(self, coro):\n"
      "        loop = self._started()\n"
      "        if threading.current_thread() is self._thread:\n"
      "            with ThreadPoolExecutor(1) as pool:\n"
      "                return pool.submit(asyncio.run, coro).result()\n"
      "        context = contextvars.copy_context()\n"
      "        result = Future()\n"
      "        def done(task):\n"
      "            if task.cancelled():\n"
      "                result.cancel()\n"
      "            elif task.exception() is not None:\n"
      "                result.set_exception(task.exception())\n"
      "            else:\n"
      "                result.set_result(task.result())\n"
      "        def start():\n"
      "            loop.create_task(coro, context=context).add_done_callback(done)\n"
      "        loop.call_soon_threadsafe(start)\n"
      "        return result.result()\n"
      "def make_sync(cache, runner, func, strategy, config, decode, store_now):\n"
      "    def after(key, later, args, kwargs):\n"
      "        if later:\n"
      "            found = runner.run(cache._retrieve_stored(key, strategy))\n"
      "            if found is not None:\n"
      "                return decode(found)\n"
      "        result = func(*args, **kwargs)\n"
      "        if later or not store_now(cache, key, result):\n"
      "            runner.run(cache.store(key, result, **config))\n"
      "        return result\n"
      "    return after\n",
      scope);
  make_sync_fn = py::object(scope["make_sync"]).release();
  sync_runner_class = py::object(scope["SyncRunner"]).release();
  decode_fn = pyrt::native_function("_decode", &decode, py::arg("stored")).release();
  sync_store_fn = pyrt::native_function("_sync_store", &sync_store, py::arg("cache"), py::arg("key"), py::arg("value"))
                      .release();
  decoded_texts = py::dict().release();

  using pyrt::arg;
  using pyrt::result_type;
  constexpr const char* kFilters = "FilterClause | QueryFilter | None";
  constexpr const char* kStored = "str | None";
  pyrt::ClassBuilder cls(m, "Cache",
                         "A cache whose entries are chunks in a data store with the full-text capability.\n\n"
                         "Entries are found by exact, fuzzy or semantic key matching; every hit counts\n"
                         "on the entry (``access_count``, ``last_used_at``), which LRU and LFU eviction\n"
                         "read. An optional eviction manager is started and stopped with the cache.");
  cls.base(base.attr("BaseCache"))
      .annotate("_logger", "Logger")
      .annotate("data_store", "BaseDataStore")
      .annotate("eviction_manager", "BaseEvictionManager | None")
      .annotate("eviction_strategy", "BaseEvictionStrategy | None")
      .annotate("matching_strategy", "MatchingStrategy")
      .annotate("eviction_config", "dict[str, Any]")
      .annotate("_max_locks", "int")
      .annotate("_chunk_locks", "dict[str, Lock]")
      .annotate("_chunk_lock_users", "dict[str, int]")
      .annotate("_is_started", "bool")
      .annotate("_lifecycle_lock", "Lock")
      .annotate("_sync_runner", "Any")
      .method("__init__", &init, arg("data_store", "BaseDataStore"),
              arg("eviction_manager", "BaseEvictionManager | None") = none,
              arg("matching_strategy", "MatchingStrategy") = exact, arg("eviction_config", "dict[str, Any] | None") = none,
              arg("max_locks", "int") = 100, result_type{"None"},
              py::doc("A cache over ``data_store``; the store needs the full-text capability registered,\n"
                      "and the vector capability for semantic matching. ``max_locks`` (at least 1)\n"
                      "bounds the table of per-entry locks. Nothing is started."))
      .method("start", &start, result_type{"None"},
              py::doc("Start the eviction manager once (CacheEvictionStartError when it fails)."))
      .method("close", &close_cache, result_type{"None"},
              py::doc("Stop the eviction manager this cache started: its ``close`` when it has one, else\n"
                      "``stop`` (CacheEvictionCloseError when it fails). The data store stays open."))
      .method("__aenter__", &aenter, result_type{"Cache"}, py::doc("Start, and return the cache."))
      .method("__aexit__", &aexit, arg("exc_type", "type[BaseException] | None"), arg("exc", "BaseException | None"),
              arg("tb", "Any"), result_type{"None"},
              py::doc("Close; a close failure is raised when the block ended normally, else logged."))
      .override(hooks::cache::cache, &cache,
                ("A decorator caching the results of sync and async functions under a key made\n"
                 "from each call's arguments (or by ``key_func``); results come back as they were\n"
                 "returned (records as their dictionaries), falsy ones included. A lambda or a\n"
                 "function defined inside another needs ``name`` (or ``key_func``): ValueError."),
                {pyrt::differ::type("matching_strategy", "MatchingStrategy | None"),
                 pyrt::differ::default_value("matching_strategy", py::none()), pyrt::differ::remove("matching_config"),
                 pyrt::differ::remove("kwargs"),
                 pyrt::differ::insert(pyrt::param("eviction_config", "dict[str, Any] | None", nullptr))})
      .override(hooks::cache::store, &store,
                ("Store ``value`` (as JSON text) under ``key`` as one entry; further keyword\n"
                 "arguments (such as ``ttl``) go to the eviction strategy."),
                {pyrt::differ::insert(pyrt::param("metadata", "dict[str, Any] | None", nullptr))})
      .override(hooks::cache::retrieve, &retrieve,
                ("The value stored under the key that matches ``key`` (exact, fuzzy within\n"
                 "``max_distance``, or semantic at ``min_similarity`` or more), or None. Entries\n"
                 "past their expiry are misses. A ``max_distance`` beyond 64 bits and a NaN\n"
                 "``min_similarity`` are refused (ValueError)."),
                {pyrt::differ::remove("kwargs"),
                 pyrt::differ::insert(pyrt::param("matching_strategy", "MatchingStrategy | None", nullptr)),
                 pyrt::differ::insert(pyrt::param("filters", kFilters, nullptr)),
                 pyrt::differ::insert(pyrt::param("max_distance", "int", 2)),
                 pyrt::differ::insert(pyrt::param("min_similarity", "float", 0.8))})
      .override(hooks::cache::delete_, &delete_, "Delete the entries stored under a key, or under each key of a list.",
                {pyrt::differ::insert(pyrt::param("filters", kFilters, nullptr))})
      .override(hooks::cache::clear, &clear, "Delete every cache entry of the store (other records stay).")
      .method("_retrieve_stored", &retrieve_stored, arg("key", "str"),
              arg("matching_strategy", "MatchingStrategy | None") = none, arg("filters", kFilters) = none,
              arg("max_distance", "int") = 2, arg("min_similarity", "float") = 0.8, result_type{kStored},
              py::doc("The stored text of the matching entry, or None on a miss (inside the retrieve span)."))
      .method("_retrieve_exact", &retrieve_exact, arg("key", "str"), arg("filters", kFilters) = none,
              result_type{kStored}, py::doc("The stored text of the entry whose key equals ``key``, counting the hit."))
      .method("_retrieve_fuzzy", &retrieve_fuzzy, arg("key", "str"), arg("filters", kFilters) = none,
              arg("max_distance", "int") = 2, result_type{kStored},
              py::doc("The stored text of the best entry within ``max_distance`` edits, counting the hit."))
      .method("_retrieve_semantic", &retrieve_semantic, arg("key", "str"), arg("filters", kFilters) = none,
              arg("min_similarity", "float") = 0.8, result_type{kStored},
              py::doc("The stored text of the nearest entry when its similarity reaches ``min_similarity``,\n"
                      "counting the hit."))
      .method("_validate_capability_for_strategy", &validate_capability_for_strategy,
              arg("matching_strategy", "MatchingStrategy"), result_type{"None"},
              py::doc("ValueError when the data store lacks the capability the strategy needs."))
      .method("_update_cache_metadata", &update_cache_metadata, arg("chunk", "Chunk"), result_type{"None"},
              py::doc("Count one hit on the entry (``access_count`` + 1, ``last_used_at`` now) under its lock."))
      .method("_get_chunk_lock", &get_chunk_lock, arg("chunk_id", "str"), result_type{"Lock"},
              py::doc("The lock of an entry id; the table keeps at most ``max_locks`` locks, dropping the\n"
                      "least recently used one nobody holds."))
      .method("_resolve_key_function", &resolve_key_function, arg("key_func", "Callable[..., str] | None"),
              arg("name", "str"), arg("func", "Callable[..., Any]"), result_type{"Callable[..., str]"},
              py::doc("``key_func``, or the default key bound to ``name`` (else the function's name;\n"
                      "ValueError for a lambda or a function defined inside another)."))
      .method("_create_cached_function", &create_cached_function, arg("func", "Callable[..., Any]"),
              arg("key_func", "Callable[..., str]"), arg("matching_strategy", "MatchingStrategy"),
              arg("eviction_config", "dict[str, Any]"), result_type{"Callable[..., Any]"},
              py::doc("The coroutine function that serves a call from the cache or runs and stores it."));
  cls.finish(vorn::datastore::cache::cache_class);
  plain_cache_type = py::object(m.attr("Cache")).release();
}
