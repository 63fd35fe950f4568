// vorn_datastore.cache.vector_cache.eviction_manager.tasks: the eviction job
// that a Celery worker runs for the Celery eviction manager, its Redis lock and
// the resources a run opens and closes.
//
// A run rebuilds the store and the strategy from plain records, takes the
// lock (one Redis key per store record and queue, whose value is the run's
// token, refreshed at every cycle and by a heartbeat during a pass) and
// evicts every `check_interval` seconds until its run limit, a lock held by
// another worker, or an error ends it.
//
// Importing the module registers the job: `evict_loop` is made with Celery's
// `shared_task` as the module loads (a pass-through decorator when Celery is
// not installed), so a worker whose app includes or imports this module, or
// finds it by autodiscovery, knows "vorn_datastore.cache.evict_loop". This
// module is the worker's and loads Celery; the manager's module does not.
//
// Where this run departs from a plain reading of its records, on purpose:
// - the token is the request id (or the digest of the lock key and interval)
//   plus the host, the process and a random part, so two runs that share a
//   request id never refresh each other's lock;
// - a Redis error while taking or refreshing the lock fails the run with that
//   error (it is not contention);
// - contention at the first acquisition is retried once per interval for up
//   to the lock's time to live (a lock left by a terminated run lapses then);
// - a failure after the store is built and before the cycle begins closes it;
// - a data-store record's credentials may be {"from_env": "<NAME>"}, which
//   the worker resolves from its own environment.
#include <initializer_list>
#include <string>
#include <utility>

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_manager/_support/digest.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_manager/classes.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_strategy/classes.hpp"
#include "vorn_datastore/data_store/build_data_store.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace ev = vorn::datastore::eviction;

namespace {

using vorn::datastore::handles::core_LoggerManager;
using pyrt::stdlib::asyncio_sleep;

// Runs eviction inside a Celery worker and keeps runs on the same store and queue apart with a
// Redis key. `evict_loop` calls `run_job`, which drives `main_loop` on a new event loop: it builds
// the store, prepares the strategy, client and lock, then repeats acquiring, one pass and a wait.
// During a pass a heartbeat task renews the key and reports its loss through `lock_lost_event`.
// Errors are carried as `Outcome` values, so that the lock is released and the client and store
// are closed, in that order, before an error leaves.
constexpr const char* kModule = "vorn_datastore.cache.vector_cache.eviction_manager.tasks";
// The Celery manager sends its job under this same text by default. The two must stay equal, or a
// worker receives messages for a task it does not know.
constexpr const char* kTaskName = "vorn_datastore.cache.evict_loop";
// The generated Python function near the end of the module writes this default out again, so both
// places must change together.
constexpr const char* kDefaultQueue = "cache_eviction";
constexpr const char* kLockPrefix = "vorn_evict_lock:";

// Comparing and deleting happen as one step inside Redis. With separate commands the key could
// lapse between them and be taken by another run, whose lock would then be deleted.
constexpr const char* kReleaseScript =
    "\n"
    "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
    "    return redis.call('DEL', KEYS[1])\n"
    "else\n"
    "    return 0\n"
    "end\n";
// The same comparison before extending the expiry. ARGV[2] is the time to live in seconds; the
// reply is 1 when the expiry was set and 0 when the key is gone or holds another token.
constexpr const char* kRefreshScript =
    "\n"
    "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
    "    return redis.call('EXPIRE', KEYS[1], ARGV[2])\n"
    "else\n"
    "    return 0\n"
    "end\n";

pyrt::Exported& build_data_store_fn = vorn::datastore::data_store::build_data_store_function;
pyrt::Exported& build_strategy_fn = vorn::datastore::cache::build_eviction_strategy_function;
pyrt::Lazy asyncio_Event{"asyncio", "Event"};
pyrt::Lazy asyncio_gather{"asyncio", "gather"};
pyrt::Lazy asyncio_new_event_loop{"asyncio", "new_event_loop"};
pyrt::Lazy asyncio_get_running_loop{"asyncio", "get_running_loop"};
pyrt::Lazy inspect_isawaitable{"inspect", "isawaitable"};
pyrt::Lazy inspect_iscoroutinefunction{"inspect", "iscoroutinefunction"};
pyrt::Lazy socket_gethostname{"socket", "gethostname"};
pyrt::Lazy os_getpid{"os", "getpid"};
pyrt::Lazy os_environ{"os", "environ"};
pyrt::Lazy secrets_token_hex{"secrets", "token_hex"};
pyrt::Lazy redis_asyncio_Redis{"redis.asyncio", "Redis"};

py::handle module_logger;  // set by the module body
py::handle lock_class;     // _EvictionLock
py::handle main_loop_fn;   // the run's coroutine function
py::handle heartbeat_fn;   // the heartbeat's coroutine function

void log(const char* level, const std::string& text) { module_logger.attr(level)(py::str(text)); }
void log_with_trace(const char* level, const std::string& text, py::handle error) {
  module_logger.attr(level)(py::str(text), py::arg("exc_info") = error);
}

// Any error of the lookup, not just a missing attribute, gives None here. Use `attr_if_present`
// where a failing property has to be noticed.
py::object attr_or_none(py::handle obj, const char* name) { return py::getattr(obj, name, py::none()); }

// The attribute, or None when it is missing; any other error of a property
// (a store whose `client` fails) reaches the caller.
py::object attr_if_present(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  // PyObject_GetAttrString returns a new reference, so it is taken over without another increment.
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

bool is_awaitable(py::handle value) { return pyrt::truth(inspect_isawaitable()(value)); }

// --- the lock key and the token ----------------------------------------------------------------

std::string derive_lock_key(py::object datastore_config, py::object queue) {
  // The strategy and the interval stay out of the key, so jobs that evict the same store
  // differently still exclude each other. A changed password does not alter the key either. The
  // result is the 16-character prefix plus 16 digits, 32 characters.
  const std::string text = ev::record_json(ev::digest_view(datastore_config)) + ":" + pyrt::shown(queue);
  return kLockPrefix + ev::short_digest(text);
}

bool is_token_match(py::object current_val, py::object execution_token) {
  if (current_val.is_none() || !pyrt::truth(current_val)) return false;
  py::object value = current_val;
  // A Redis client returns bytes unless it is set to decode replies. Strict decoding raises on
  // bytes that are not UTF-8 instead of comparing altered text.
  if (PyBytes_Check(value.ptr())) value = value.attr("decode")("utf-8", "strict");
  if (!PyUnicode_Check(value.ptr())) return false;
  return value.equal(execution_token);
}

// The request id of the running task (or, without one, the SHA-256 of the
// lock key and the interval), then the host, the process and a random part:
// every run has a token of its own.
std::string execution_token(py::handle self_task, const std::string& lock_key, py::handle check_interval) {
  std::string base;
  py::object request = attr_or_none(self_task, "request");
  // The request is present when Celery runs the job as a bound task; a direct call may have none,
  // and then the digest gives the token a stable first part.
  py::object id = request.is_none() ? py::object(py::none()) : attr_or_none(request, "id");
  if (!id.is_none() && pyrt::truth(id))
    base = pyrt::shown(id);
  else
    base = ev::full_digest(lock_key + ":" + pyrt::shown(check_interval));
  // Eight random bytes add 16 hexadecimal digits. They keep the tokens of two runs in the same
  // process apart, even when a redelivered job repeats its request id.
  return base + ":" + pyrt::shown(socket_gethostname()()) + ":" + pyrt::shown(os_getpid()()) + ":" +
         pyrt::shown(secrets_token_hex()(8));
}

// --- Redis commands --------------------------------------------------------------------------

// EVAL with `call_args` (the script, the key count, the keys, the arguments).
// The reply of the client's `eval` (maybe pending); null when the client has
// no callable `eval` or the call failed with an ordinary error.
py::object start_eval(py::handle client, py::handle call_args) {
  py::object eval = attr_or_none(client, "eval");
  // A null object means that no reply was had, while a Python None may be a real reply.
  // `eval_script` turns both into None, but must not ask a null object whether it is awaitable.
  if (eval.is_none() || !PyCallable_Check(eval.ptr())) return py::object();
  try {
    return eval(*py::reinterpret_borrow<py::list>(call_args));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
}

// Gives three answers: True or False when the script ran and returned an integer, None when that
// did not happen. Callers treat None as the sign to fall back to plain commands, so an ordinary
// error is swallowed here.
pyrt::Task eval_script(py::object client, py::list call_args) {
  pyrt::Held<pyrt::Outcome> got;
  got.value = start_eval(client, call_args);
  if (!got.value) co_return py::none();
  // Works with both kinds of client: a synchronous one has already answered, an asynchronous one
  // has returned something to await.
  if (is_awaitable(got.value)) {
    py::object pending = std::move(got.value);
    got = co_await pyrt::try_await(std::move(pending));
    if (!got) {
      // A cancellation must not look like a missing script reply, or the caller would go on with
      // the fallback commands after being told to stop.
      if (!got.matches(PyExc_Exception)) got.raise();
      co_return py::none();
    }
  }
  // The scripts reply with an integer: 1 becomes True and 0 becomes False.
  if (PyLong_Check(got.value.ptr())) co_return py::bool_(pyrt::truth(got.value));
  co_return py::none();
}

pyrt::Task eval_lua_script(py::object client, py::object script, py::object key_count, py::args args) {
  py::list call_args;
  call_args.append(script);
  call_args.append(key_count);
  for (py::handle a : args) call_args.append(a);
  co_return co_await eval_script(std::move(client), std::move(call_args));
}

py::list script_call(const char* script, std::initializer_list<py::handle> values) {
  py::list out;
  out.append(py::str(script));
  // The key count is fixed at 1, so the first value becomes KEYS[1] and the rest ARGV. Renewing
  // with a time to live of 120 passes the key, then the token as ARGV[1] and "120" as ARGV[2].
  out.append(py::int_(1));
  for (py::handle v : values) out.append(v);
  return out;
}

// Tells whether the key still belongs to the token, and extends it if so. It never creates a
// missing key; only `acquire_steps` does.
pyrt::Task renew_lock(py::object client, py::object key, py::object token, py::object ttl) {
  pyrt::Task evaluation = eval_script(client, script_call(kRefreshScript, {key, token, py::str(ttl)}));
  pyrt::Held<> answered = co_await std::move(evaluation);
  // False is a final answer as well: the script ran and found another token or no key. Only None
  // leads to the commands below.
  if (!answered.is_none()) co_return py::object(answered);
  // Errors from these commands are not caught, unlike those of the script. An unreachable server
  // therefore shows up here as an exception and is not mistaken for a lost lock.
  py::object get = client.attr("get")(key);
  pyrt::Held<> current = co_await pyrt::await_(std::move(get));
  if (!is_token_match(current, token)) co_return py::bool_(false);
  py::object expire = client.attr("expire")(key, ttl);
  co_await pyrt::await_(std::move(expire));
  co_return py::bool_(true);
}

pyrt::Task release_lock(py::object client, py::object key, py::object token) {
  pyrt::Task evaluation = eval_script(client, script_call(kReleaseScript, {key, token}));
  pyrt::Held<> answered = co_await std::move(evaluation);
  // Any answer of the script settles the matter. False means that the key had lapsed or belongs to
  // another run, and then there is nothing for this run to delete.
  if (!answered.is_none()) co_return py::none();
  py::object get = client.attr("get")(key);
  pyrt::Held<> current = co_await pyrt::await_(std::move(get));
  if (is_token_match(current, token)) {
    py::object del = client.attr("delete")(key);
    co_await pyrt::await_(std::move(del));
  }
  co_return py::none();
}

// --- the lock ------------------------------------------------------------------------------------

void lock_init(py::object self, py::object redis_client, py::object lock_key, py::object execution_token,
               py::object check_interval) {
  self.attr("client") = redis_client;
  self.attr("key") = lock_key;
  self.attr("token") = execution_token;
  // The key has to outlive the wait between two passes, when no heartbeat runs. With an interval
  // of 60 it lives 120 seconds, so the refresh at the next cycle comes with about 60 to spare.
  self.attr("ttl") = check_interval * py::int_(2);
  self.attr("interval") = check_interval;
  // The heartbeat sets this event and `evict_pass` reads it once the strategy has finished; it is
  // how the two tasks communicate.
  self.attr("lock_lost_event") = asyncio_Event()();
}

pyrt::Task acquire_steps(py::object self) {
  pyrt::Held<> client = self.attr("client");
  pyrt::Held<> key = self.attr("key");
  pyrt::Held<> token = self.attr("token");
  pyrt::Held<> ttl = self.attr("ttl");
  // Claiming the key and giving it an expiry is one command. A worker that dies right afterwards
  // therefore cannot leave a key without an end.
  py::object set = client.attr("set")(key, token, py::arg("ex") = ttl, py::arg("nx") = true);
  pyrt::Held<> reply = co_await pyrt::await_(std::move(set));
  // With `nx` the reply is empty when the key exists already. That is normal from the second cycle
  // on, so the renewal below decides whether the key is this run's own or another's.
  if (pyrt::truth(reply)) co_return py::bool_(true);
  co_return co_await renew_lock(client, key, token, ttl);
}

// True when this run holds the lock afterwards (or has no client). A Redis
// error is logged and raised: the run ends failed instead of reading it as
// another worker's lock.
pyrt::Task acquire_or_refresh(py::object self) {
  // Without a client the lock always counts as held, so the main loop needs no separate path for
  // runs without locking.
  if (self.attr("client").is_none()) co_return py::bool_(true);
  pyrt::Task steps = acquire_steps(self);
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(steps));
  if (!got) {
    // Only ordinary errors are logged, but a cancellation is raised as well: neither may be read
    // as "not acquired".
    if (got.matches(PyExc_Exception))
      log("warning", "Error managing lock: " + pyrt::shown(got.error) + ". Lock operation failed.");
    got.raise();
  }
  co_return py::object(got.value);
}

pyrt::Task heartbeat_loop(py::object lock) {
  // An interval of 60 gives a period of 30 seconds against a time to live of 120. An interval of 1
  // would halve to 0 and spin, so the period is raised to 1.
  const long long half = pyrt::to_integer(lock.attr("interval"), "interval") / 2;
  pyrt::Held<> period = py::int_(half > 1 ? half : 1);
  while (true) {
    py::object nap = asyncio_sleep()(period);
    co_await pyrt::await_(std::move(nap));
    // The attributes are read from the lock at each beat, so the heartbeat renews exactly what the
    // lock object holds at that moment.
    pyrt::Task renewal = renew_lock(lock.attr("client"), lock.attr("key"), lock.attr("token"), lock.attr("ttl"));
    pyrt::Held<pyrt::Outcome> renewed = co_await pyrt::try_await(std::move(renewal));
    if (!renewed) {
      if (!renewed.matches(PyExc_Exception)) renewed.raise();
      log_with_trace("debug", "Error renewing lock heartbeat: " + pyrt::shown(renewed.error), renewed.error);
      // One failed renewal does not prove that the lock is lost. The key usually has time left, so
      // the next beat tries again.
      continue;
    }
    if (pyrt::truth(renewed.value)) continue;
    log("warning", "Lost eviction lock ownership during heartbeat renewal. Stopping heartbeat.");
    // The heartbeat does not interrupt the pass; it leaves the mark and ends. `evict_pass` turns
    // the mark into a failure after the strategy returns.
    lock.attr("lock_lost_event").attr("set")();
    co_return py::none();
  }
}

py::object start_heartbeat(py::object self) {
  if (self.attr("client").is_none()) return py::none();
  // The function is called through its Python wrapper because the event loop can only schedule a
  // Python coroutine.
  py::object beat = py::reinterpret_borrow<py::object>(heartbeat_fn)(self);
  return asyncio_get_running_loop()().attr("create_task")(beat);
}

pyrt::Task lock_release(py::object self) {
  pyrt::Held<> client = self.attr("client");
  if (client.is_none()) co_return py::none();
  pyrt::Task releasing = release_lock(client, self.attr("key"), self.attr("token"));
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(releasing));
  if (!got) {
    if (!got.matches(PyExc_Exception)) got.raise();
    // An ordinary error is only logged so that the cleanup can go on to close the client and the
    // store. The key then lapses by its time to live.
    log("warning", "Error releasing lock: " + pyrt::shown(got.error));
  }
  co_return py::none();
}

// --- worker resources -----------------------------------------------------------------------------

py::object resolve_credentials(py::object credentials) {
  // Anything but an exact reference, None included, is handed back unchanged, so inline
  // credentials keep working.
  if (!ev::is_credentials_reference(credentials)) return credentials;
  py::object name = credentials[py::str(ev::kCredentialsReferenceKey)];
  py::object value = pyrt::call_method(os_environ(), pyrt::name<"get">(), name);
  // A missing variable fails the run here with its name, instead of letting the store try to
  // connect with no credentials.
  if (value.is_none())
    throw py::value_error("Credentials reference names the environment variable " + pyrt::shown_repr(name) +
                          ", which this worker does not have.");
  const std::string text(pyrt::utf8(value, "credentials"));
  // One variable can hold either form: a value such as {"user": "a"} becomes a dict, and any other
  // text stays a string. Only the very first character decides, so a leading space keeps the text
  // as it is.
  if (!text.empty() && text.front() == '{') return pyrt::stdlib::json_loads()(value);
  return value;
}

py::object instantiate_data_store(py::object datastore_config) {
  // Two shapes of record are accepted. One without "data_store_id" is spread out as keyword
  // arguments just as it stands, and a credentials reference in it is not resolved here.
  if (!PyDict_Check(datastore_config.ptr()) || !PyDict_Contains(datastore_config.ptr(), py::str("data_store_id").ptr())) {
    py::dict named = py::dict(datastore_config);
    return build_data_store_fn()(**named);
  }
  py::dict config = py::reinterpret_borrow<py::dict>(datastore_config);
  // `get` yields None for a record without credentials, which passes through the resolution
  // untouched.
  py::object credentials = config.attr("get")("credentials");
  return build_data_store_fn()(py::arg("data_store_id") = config["data_store_id"],
                               py::arg("credentials") = resolve_credentials(credentials),
                               py::arg("config") = config.attr("get")("config"));
}

bool has_async_set(py::handle client) {
  py::object set = attr_or_none(client, "set");
  if (set.is_none()) return false;
  // The lock awaits every reply, so a synchronous client must not be chosen. Two tests are needed,
  // because a command may be an ordinary function that returns a coroutine.
  if (pyrt::truth(inspect_iscoroutinefunction()(set))) return true;
  // the asynchronous client's commands hand back the coroutine of its
  // asynchronous execute_command
  py::object execute = attr_or_none(client, "execute_command");
  return !execute.is_none() && pyrt::truth(inspect_iscoroutinefunction()(execute));
}

py::tuple resolve_redis_client(py::object self_task, py::object data_store) {
  // A store without a `client` attribute moves on to the broker, but a property that fails raises
  // and ends the setup.
  py::object client = attr_if_present(data_store, "client");
  // The store's own client is preferred, which saves a second connection. It is then also the
  // client that the cleanup closes.
  if (!client.is_none() && has_async_set(client)) return py::make_tuple(client, true);
  py::object url = py::none();
  py::object app = attr_if_present(self_task, "app");
  if (!app.is_none()) {
    py::object conf = attr_if_present(app, "conf");
    if (!conf.is_none()) url = attr_if_present(conf, "broker_url");
  }
  if (!url.is_none() && pyrt::truth(url) && pyrt::shown(url).rfind("redis", 0) == 0) {
    try {
      // Making the client does not contact the server yet. An unreachable broker therefore shows
      // up at the first lock command and fails the run, while a malformed address is caught here.
      return py::make_tuple(redis_asyncio_Redis().attr("from_url")(url), true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::object error = py::reinterpret_borrow<py::object>(e.value());
      log_with_trace("warning", "Could not connect to Redis broker for locking", error);
    }
  }
  return py::make_tuple(py::none(), false);
}

bool declares_aclose(py::handle instance) {
  // The class dictionaries are searched because an object that answers every attribute name,
  // through `__getattr__` for example, would otherwise seem to have an `aclose`.
  for (py::handle cls : py::type::of(instance).attr("__mro__"))
    if (PySequence_Contains(cls.attr("__dict__").ptr(), py::str("aclose").ptr()) == 1) return true;
  return false;
}

pyrt::Task close_one(py::object instance, const char* member, std::string failure) {
  pyrt::Held<pyrt::Outcome> got;
  try {
    // Closing can fail during the call or later while awaited. Both cases are logged with the same
    // prefix, and neither stops the caller's remaining cleanup.
    got.value = instance.attr(member)();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log("warning", failure + pyrt::shown(e.value()));
    co_return py::none();
  }
  if (is_awaitable(got.value)) {
    py::object pending = std::move(got.value);
    got = co_await pyrt::try_await(std::move(pending));
    if (!got) {
      if (!got.matches(PyExc_Exception)) got.raise();
      log("warning", failure + pyrt::shown(got.error));
    }
  }
  co_return py::none();
}

bool callable_member(py::handle instance, const char* name) {
  py::object member = attr_or_none(instance, name);
  return !member.is_none() && PyCallable_Check(member.ptr());
}

pyrt::Task close_client_or_store(py::object instance, py::object name) {
  if (instance.is_none()) co_return py::none();
  const std::string label = pyrt::shown(name);
  // `aclose` comes first because it is the asynchronous form; `close` serves the rest and may be
  // synchronous or not. An instance with neither is left alone.
  if (callable_member(instance, "aclose") && declares_aclose(instance)) {
    co_await close_one(instance, "aclose", "Error closing " + label + " via aclose: ");
    co_return py::none();
  }
  if (callable_member(instance, "close")) co_await close_one(instance, "close", "Error closing " + label + ": ");
  co_return py::none();
}

pyrt::Task cleanup_resources(py::object data_store, py::object redis_client, py::object lock) {
  // The lock goes first because its release still needs the open client. When the client belongs
  // to the store, closing it before the store keeps that order for both.
  py::object release = lock.attr("release")();
  co_await pyrt::await_(std::move(release));
  if (!redis_client.is_none()) co_await close_client_or_store(redis_client, py::str("redis client"));
  co_await close_client_or_store(data_store, py::str("datastore"));
  co_return py::none();
}

// --- one pass and the run ----------------------------------------------------------------------

pyrt::Task evict_pass(py::object strategy, py::object data_store, py::object lock) {
  // The heartbeat starts before the strategy, so a pass longer than the time to live does not let
  // the key lapse. It is None when the run has no client.
  pyrt::Held<> heartbeat = lock.attr("start_heartbeat")();
  py::object evict = strategy.attr("evict")(py::arg("vector_store") = data_store);
  // The outcome is held rather than thrown, since the heartbeat must be stopped first whether the
  // pass succeeded or failed.
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(evict));
  // Only a successful pass is turned into a failure; an error of the strategy itself is more
  // telling and stays. The work is not undone, as the strategy has already run to its end.
  if (got && pyrt::truth(lock.attr("lock_lost_event").attr("is_set")())) {
    got.error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
        "Eviction pass cancelled: lost lock ownership during execution.");
  }
  if (!heartbeat.is_none() && !pyrt::truth(heartbeat.attr("done")())) {
    heartbeat.attr("cancel")();
    // Cancelling is only a request, so the task is awaited until it has really ended.
    // `return_exceptions` makes its CancelledError a result instead of an error of this pass.
    py::object gathered = asyncio_gather()(heartbeat, py::arg("return_exceptions") = true);
    co_await pyrt::try_await(std::move(gathered));
  }
  if (!got) got.raise();
  co_return py::none();
}

// What the setup hands to `main_loop` in one piece. If a step throws, the main loop receives none
// of it and closes just the store, which it holds itself.
struct Run {
  py::object data_store, strategy, redis_client, lock;
};

// Main-loop steps 3 to 7; the store is already built.
Run prepare_run(py::object self_task, py::object data_store, py::object datastore_config,
                py::object eviction_strategy_config, py::object check_interval, py::object queue) {
  Run run;
  run.data_store = data_store;
  py::dict strategy_args = py::dict(eviction_strategy_config);
  run.strategy = build_strategy_fn()(**strategy_args);
  // The key comes from the record as sent, not from resolved credentials, so workers with
  // different environments arrive at the same key.
  const std::string lock_key = derive_lock_key(datastore_config, queue);
  py::tuple resolved = resolve_redis_client(self_task, data_store);
  run.redis_client = resolved[0];
  // A run without a client goes on after this warning: its lock object then reports success each
  // time, so nothing keeps a second run out.
  if (!pyrt::truth(resolved[1]))
    log("warning",
        "No Redis client or Celery Redis broker available for locking. Running eviction without distributed "
        "mutual exclusion.");
  const std::string token = execution_token(self_task, lock_key, check_interval);
  run.lock = py::reinterpret_borrow<py::object>(lock_class)(run.redis_client, py::str(lock_key), py::str(token),
                                                           check_interval);
  return run;
}

pyrt::Task main_loop(py::object self_task, py::object datastore_config, py::object eviction_strategy_config,
                     py::object check_interval, py::object max_runs, py::object queue) {
  // Tested before anything is opened, so this exit has nothing to clean up. None means no limit.
  if (!max_runs.is_none() && max_runs <= py::int_(0)) {
    log("info", "max_runs is non-positive. Exiting eviction task.");
    co_return py::none();
  }
  // Stands outside the try block: when building the store fails there is nothing to close yet, and
  // the error leaves directly.
  pyrt::Held<> data_store = instantiate_data_store(datastore_config);
  pyrt::Held<> strategy, redis_client, lock;
  pyrt::Held<pyrt::Outcome> setup;
  try {
    Run run = prepare_run(self_task, data_store, datastore_config, eviction_strategy_config, check_interval, queue);
    strategy = std::move(run.strategy);
    redis_client = std::move(run.redis_client);
    lock = std::move(run.lock);
  } catch (py::error_already_set& e) {
    // The error is kept and handled after the block because C++ does not allow `co_await` inside a
    // catch handler, and closing the store may have to be awaited.
    setup.error = py::reinterpret_borrow<py::object>(e.value());
  }
  if (!setup) {
    // the store this run built is closed before the error leaves
    co_await close_client_or_store(data_store, py::str("datastore"));
    setup.raise();
  }

  const long long interval = pyrt::to_integer(check_interval, "check_interval");
  // Equals the lock's own time to live, which bounds how long a left-over key can block this run.
  const long long ttl = interval * 2;
  long long run_count = 0;
  bool first = true;
  pyrt::Held<pyrt::Outcome> failure;
  while (true) {
    // Each cycle begins by taking or refreshing the lock, which also starts its time to live anew
    // after the wait.
    pyrt::Task acquiring = acquire_or_refresh(lock);
    pyrt::Held<pyrt::Outcome> locked = co_await pyrt::try_await(std::move(acquiring));
    // contention at the first acquisition: a run that was terminated leaves
    // its lock for up to its time to live; wait that long at most
    for (long long waited = 0; first && locked && !pyrt::truth(locked.value) && waited < ttl; waited += interval) {
      // With an interval of 60 the bound is 120, so there are two more attempts, after 60 and
      // after 120 seconds. Later cycles skip this loop, because `first` is false by then.
      py::object nap = asyncio_sleep()(check_interval);
      pyrt::Held<pyrt::Outcome> slept = co_await pyrt::try_await(std::move(nap));
      if (!slept) {
        // A cancelled wait is moved into `locked`, so the check below ends the run through the
        // cleanup as it does for a Redis error.
        locked.error = slept.error;
        break;
      }
      pyrt::Task again = acquire_or_refresh(lock);
      locked = co_await pyrt::try_await(std::move(again));
    }
    if (!locked) {
      failure.error = locked.error;
      break;
    }
    first = false;
    // In a later cycle this means that the key was lost to another run. The job ends quietly, as
    // that run now does the evicting.
    if (!pyrt::truth(locked.value)) {
      log("info", "Eviction lock already held by another worker. Exiting task.");
      break;
    }
    pyrt::Task pass = evict_pass(strategy, data_store, lock);
    pyrt::Held<pyrt::Outcome> passed = co_await pyrt::try_await(std::move(pass));
    if (!passed) {
      // A cancellation ends the run, whereas an ordinary failure costs only this pass and the next
      // cycle tries again.
      if (!passed.matches(PyExc_Exception)) {
        failure.error = passed.error;
        break;
      }
      // A lock lost during the pass arrives here too, as a RuntimeError. The run is not ended at
      // this point; the acquisition of the next cycle decides whether it may go on.
      log_with_trace("warning", "Eviction cycle failed", passed.error);
    }
    // Failed passes count as well, so a strategy that always fails still reaches the limit.
    ++run_count;
    // Tested before the wait: with a limit of 1 the job makes one pass and ends without sleeping
    // for an interval.
    if (!max_runs.is_none() && run_count >= pyrt::to_integer(max_runs, "max_runs")) {
      log("info", "Reached maximum iteration limit (" + pyrt::shown(max_runs) + "). Exiting eviction task.");
      break;
    }
    // No heartbeat runs during this wait; the time to live of two intervals carries the lock
    // across it.
    py::object nap = asyncio_sleep()(check_interval);
    pyrt::Held<pyrt::Outcome> slept = co_await pyrt::try_await(std::move(nap));
    if (!slept) {
      failure.error = slept.error;
      break;
    }
  }
  // Every way out of the loop ends here, so the lock, the client and the store are released before
  // a stored error is raised.
  co_await cleanup_resources(data_store, redis_client, lock);
  // An Outcome tests false when it holds an error. After a normal end nothing is raised and the
  // job returns None.
  if (!failure) failure.raise();
  co_return py::none();
}

// The body of the job: one event loop of its own for the whole run.
py::object run_job(py::object self_task, py::object datastore_config, py::object eviction_strategy_config,
                   py::object check_interval, py::object max_runs, py::object queue) {
  vorn::core_lib::check_optional_packages(py::str("celery"), py::str("celery"));
  // The body of a Celery job is synchronous, so the run needs a loop of its own. Lock, client and
  // store are all used and closed on this one loop.
  py::object loop = asyncio_new_event_loop()();
  try {
    py::object body = py::reinterpret_borrow<py::object>(main_loop_fn)(self_task, datastore_config,
                                                                       eviction_strategy_config, check_interval,
                                                                       max_runs, queue);
    loop.attr("run_until_complete")(body);
  } catch (...) {
    // The loop is closed on failure as well, or each failed job would leave one open in a
    // long-lived worker. The error is passed on, so Celery records the job as failed.
    loop.attr("close")();
    throw;
  }
  loop.attr("close")();
  return py::none();
}

// --- registration without Celery at import ------------------------------------------------------

py::handle fallback_shared_task;  // the pass-through decorator factory
py::handle job_function;          // the plain function Celery binds

py::object fallback_decorator_factory(py::args, py::kwargs) {
  // The decorator is made at the first call and kept for good. It returns the function it is
  // given, so without Celery `evict_loop` remains a plain function.
  static py::handle identity = pyrt::native_function(
                                   "decorator", [](py::object function) { return function; },
                                   py::arg("function"))
                                   .release();
  return py::reinterpret_borrow<py::object>(identity);
}

// Celery's shared_task (the fallback without Celery) and the job made with it.
void register_job(py::module_& m) {
  py::object shared_task;
  try {
    shared_task = py::module_::import("celery").attr("shared_task");
  } catch (py::error_already_set& e) {
    // Only a failed import leads to the fallback; any other error while Celery loads stops this
    // module from loading too.
    if (!e.matches(PyExc_ImportError)) throw;
    shared_task = py::reinterpret_borrow<py::object>(fallback_shared_task);
  }
  m.attr("shared_task") = shared_task;
  // `shared_task` attaches the job to whichever app is in use instead of one named here. With
  // `bind` the task itself is the first argument, from which the request id and the app's broker
  // address are read.
  m.attr("evict_loop") = shared_task(py::arg("name") = kTaskName, py::arg("bind") = true)(
      py::reinterpret_borrow<py::object>(job_function));
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_manager.tasks",
            "The eviction job of a Celery worker, its Redis lock and the resources a run opens.") {
  using pyrt::arg;
  using pyrt::result_type;
  const py::object none = py::none();
  // Makes the module object available to the Celery manager, which looks up `evict_loop` on it
  // only when a manager starts.
  vorn::datastore::cache::eviction_tasks_module.set(m);
  module_logger = core_LoggerManager()().attr("get_logger")(kModule).release();
  pyrt::module_attr(m, "logger", py::reinterpret_borrow<py::object>(module_logger), "Logger");
  pyrt::module_attr(m, "TASK_ID_HASH_LENGTH", py::int_(ev::kTaskIdHashLength), "int");
  pyrt::module_attr(m, "LUA_RELEASE_SCRIPT", py::str(kReleaseScript), "str");
  pyrt::module_attr(m, "LUA_REFRESH_SCRIPT", py::str(kRefreshScript), "str");

  pyrt::def(m, "_derive_lock_key", &derive_lock_key, arg("datastore_config", "dict[str, Any]"),
            arg("queue", "str") = kDefaultQueue, result_type{"str"},
            "\"vorn_evict_lock:\" and 16 hexadecimal digits of the store record (without its\n"
            "credentials) and the queue.");
  pyrt::def(m, "_is_token_match", &is_token_match, arg("current_val", "str | bytes | None"),
            arg("execution_token", "str"), result_type{"bool"},
            "Whether a GET reply (text, or UTF-8 bytes) is exactly the token; an empty reply never is.");
  pyrt::def(m, "_eval_lua_script", &eval_lua_script, arg("client", "Any"), arg("script", "str"),
            arg("key_count", "int"), arg("args", "Any"), result_type{"bool | None"},
            "EVAL of the script: True or False for an integer reply, None for any other reply,\n"
            "an error, or a client without ``eval``.");
  pyrt::def(m, "_renew_lock", &renew_lock, arg("client", "Any"), arg("key", "str"), arg("token", "str"),
            arg("ttl", "int"), result_type{"bool"},
            "Reset the key's expiry when it holds the token (by script, else GET then EXPIRE).");
  pyrt::def(m, "_release_lock", &release_lock, arg("client", "Any"), arg("key", "str"), arg("token", "str"),
            result_type{"None"}, "Delete the key when it holds the token (by script, else GET then DEL).");

  pyrt::ClassBuilder lock(m, "_EvictionLock",
                          "The Redis lock of one run: the key holds the run's token for ``ttl`` seconds\n"
                          "(twice the interval); only that token refreshes or releases it.");
  lock.annotate("client", "Any")
      .annotate("key", "str")
      .annotate("token", "str")
      .annotate("ttl", "int")
      .annotate("interval", "int")
      .annotate("lock_lost_event", "Event")
      .method("__init__", &lock_init, arg("redis_client", "Any"), arg("lock_key", "str"),
              arg("execution_token", "str"), arg("check_interval", "int"), result_type{"None"},
              py::doc("Nothing is validated or sent."))
      .method("acquire_or_refresh", &acquire_or_refresh, result_type{"bool"},
              py::doc("Take the free key, or refresh it while it holds this token; True without a\n"
                      "client. A Redis error is logged and raised."))
      .method("start_heartbeat", &start_heartbeat, result_type{"Task[None] | None"},
              py::doc("A task that refreshes the key every half interval (at least 1 s) and sets\n"
                      "``lock_lost_event`` when it finds the key gone; None without a client."))
      .method("release", &lock_release, result_type{"None"},
              py::doc("Delete the key when it holds this token; errors are logged."));
  // The class is kept as a released handle, from which `prepare_run` makes the lock of each run.
  lock_class = lock.finish().release();

  // Wrapping the native coroutines as Python callables gives the event loop objects it can run:
  // the heartbeat as a task, the main loop through `run_until_complete`.
  heartbeat_fn = pyrt::native_function("heartbeat_loop", &heartbeat_loop, py::arg("lock")).release();
  main_loop_fn = pyrt::native_function("main_loop", &main_loop, py::arg("self_task"), py::arg("datastore_config"),
                                       py::arg("eviction_strategy_config"), py::arg("check_interval"),
                                       py::arg("max_runs"), py::arg("queue"))
                     .release();

  pyrt::def(m, "_instantiate_data_store", &instantiate_data_store, arg("datastore_config", "dict[str, Any]"),
            result_type{"BaseDataStore"},
            "The store ``build_data_store`` makes from the record (its credentials may be\n"
            "``{\"from_env\": NAME}``, read from this process's environment).");
  pyrt::def(m, "_resolve_redis_client", &resolve_redis_client, arg("self_task", "Any"), arg("data_store", "Any"),
            result_type{"tuple[Any, bool]"},
            "The lock's client: the store's asynchronous client, else a new one on a Redis\n"
            "broker, else (None, False).");
  pyrt::def(m, "_close_client_or_store", &close_client_or_store, arg("instance", "Any"), arg("name", "str"),
            result_type{"None"}, "Close through a declared ``aclose``, else ``close``; errors are logged.");
  pyrt::def(m, "_cleanup_resources", &cleanup_resources, arg("data_store", "Any"), arg("redis_client", "Any"),
            arg("lock", "_EvictionLock"), result_type{"None"},
            "Release the lock, then close the client, then the store.");
  pyrt::def(m, "_evict_pass", &evict_pass, arg("strategy", "BaseEvictionStrategy"), arg("data_store", "Any"),
            arg("lock", "_EvictionLock"), result_type{"None"},
            "One eviction under the heartbeat; a lock lost meanwhile fails the pass afterwards.");
  pyrt::def(m, "_run_evict_loop", &run_job, arg("self_task", "Any"), arg("datastore_config", "dict[str, Any]"),
            arg("eviction_strategy_config", "dict[str, Any]"), arg("check_interval", "int"),
            arg("max_runs", "int | None"), arg("queue", "str"), result_type{"None"},
            "The body of ``evict_loop``: the run on an event loop of its own.");

  fallback_shared_task = pyrt::native_function("shared_task", &fallback_decorator_factory,
                                               py::doc("Fallback decorator when celery is not installed."))
                             .release();
  // Celery binds the running task as `self` through the function descriptor
  // of a plain Python function (and reads its code's signature): a two-line
  // function made once, calling the native body.
  py::dict scope;
  // The generated function finds `_run` among its globals, so the name has to be in the scope by
  // the time a job is called.
  scope["_run"] = m.attr("_run_evict_loop");
  // The defaults matter for messages: the manager leaves `max_runs` out when there is no limit,
  // and the None given here fills the gap.
  py::exec(
      "def evict_loop(self, datastore_config, eviction_strategy_config, check_interval, max_runs=None,\n"
      "               queue='cache_eviction'):\n"
      "    return _run(self, datastore_config, eviction_strategy_config, check_interval, max_runs, queue)\n",
      scope);
  py::object job = scope["evict_loop"];
  // A function made in a bare scope does not know its module, so the name is set by hand before
  // Celery sees the function.
  job.attr("__module__") = kModule;
  job.attr("__doc__") =
      "The eviction job: rebuilds the store and the strategy, takes the lock and evicts\n"
      "every ``check_interval`` seconds until ``max_runs``, a lock held elsewhere, or an error.";
  job_function = job.release();
  // Has to come last of these steps: it uses both the job function and the fallback decorator,
  // which are null handles until set above.
  register_job(m);
  py::dict declared = m.attr("__annotations__");
  declared["shared_task"] = "Callable[..., Any]";
  declared["evict_loop"] = "Any";
}
