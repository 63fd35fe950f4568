// vorn_datastore.cache.vector_cache.eviction_manager.celery_eviction_manager:
// eviction as one long-running Celery job per manager.
//
// The job's task id is derived from the two records (without the store's
// credentials), the interval and the queue, so equal managers share it and a
// manager takes over a job that a worker already reports. Workers keep the
// ids they were told to revoke for hours: a job sent after this manager
// revoked one carries the derived id plus "-" and 12 random hexadecimal
// digits, and the running-or-reserved check accepts that form too.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_manager/classes.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_manager/_support/digest.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace ev = vorn::datastore::eviction;

namespace {

using vorn::datastore::handles::core_LoggerManager;

// Hands eviction to a Celery worker and keeps only a handle on the job. The constructor checks the
// records and derives the task id; `start` registers the job's task, asks the workers whether they
// already report that id, and then either takes over the reported job or sends a new one. `result`
// holds the handle that `stop` revokes, and `_revoked_once` makes later jobs carry a fresh suffix.
// Nothing here runs a pass: the records travel as keyword arguments and the worker rebuilds the
// store and the strategy from them.
constexpr const char* kModule = "vorn_datastore.cache.vector_cache.eviction_manager.celery_eviction_manager";
// Must stay even: `start` asks for half as many random bytes, and each byte gives two hexadecimal
// digits. `is_own_job` relies on the same length to recognise the suffix.
constexpr std::size_t kSuffixDigits = 12;

pyrt::Exported& manager_Base = vorn::datastore::cache::base_eviction_manager_class;
pyrt::Exported& tasks_module = vorn::datastore::cache::eviction_tasks_module;
pyrt::Lazy celery_AsyncResult{"celery.result", "AsyncResult"};
pyrt::Lazy secrets_token_hex{"secrets", "token_hex"};

pyrt::ClassRef manager_class;
py::handle module_logger;

void check_celery() { vorn::core_lib::check_optional_packages(py::str("celery"), py::str("celery")); }

// Python's bool is a subclass of int, so without the second test True would pass as an interval of
// 1.
bool is_positive_int(py::handle value) {
  return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()) && py::reinterpret_borrow<py::object>(value) > py::int_(0);
}

void init(py::object self, py::object vector_store, py::object eviction_strategy, py::object celery_app,
          py::object datastore_config, py::object eviction_strategy_config, py::object check_interval,
          py::object max_runs, py::object queue, py::object task_name, py::object task_id) {
  check_celery();
  // All arguments are checked before the first attribute is set, so a rejected call leaves no
  // half-filled manager. Unlike the asyncio manager, this one takes whole seconds only: 0.5 is
  // refused.
  if (!is_positive_int(check_interval)) throw py::value_error("check_interval must be a positive integer");
  if (!max_runs.is_none() && !is_positive_int(max_runs))
    throw py::value_error("max_runs must be a positive integer or None");
  if (!PyDict_Check(datastore_config.ptr()) || PyDict_Size(datastore_config.ptr()) == 0)
    throw py::value_error("datastore_config must be a non-empty dictionary");
  if (!PyDict_Check(eviction_strategy_config.ptr()) ||
      (!PyDict_Contains(eviction_strategy_config.ptr(), py::str("type").ptr()) &&
       !PyDict_Contains(eviction_strategy_config.ptr(), py::str("strategy_type").ptr())))
    throw py::value_error("eviction_strategy_config must be a dictionary containing a 'type' or 'strategy_type'");
  pyrt::call_super(manager_class, self, pyrt::name<"__init__">(), vector_store, eviction_strategy, check_interval);
  self.attr("celery_app") = celery_app;
  self.attr("datastore_config") = datastore_config;
  self.attr("eviction_strategy_config") = eviction_strategy_config;
  self.attr("max_runs") = max_runs;
  self.attr("queue") = queue;
  self.attr("task_name") = task_name;
  self.attr("result") = py::none();
  if (task_id.is_none()) {
    // The parts are joined with colons, so an interval of 60 and the default queue end the text
    // with ":60:cache_eviction". The id is "vorn_evict_" (11 characters) plus 16 digits, 27 in
    // all. `max_runs` and `task_name` do not enter, so managers that differ only in those share an
    // id.
    const std::string text = ev::record_json(ev::digest_view(datastore_config)) + ":" +
                             ev::record_json(eviction_strategy_config) + ":" + pyrt::shown(check_interval) + ":" +
                             pyrt::shown(queue);
    task_id = py::str("vorn_evict_" + ev::short_digest(text));
  }
  self.attr("task_id") = task_id;
  self.attr("_revoked_once") = false;
  self.attr("_credentials_warned") = false;
}

// Whether `id` is this manager's task id, or that id with the suffix of a
// job sent after a revocation.
bool is_own_job(const std::string& id, const std::string& task_id) {
  if (id == task_id) return true;
  // The length is tested first, which keeps the index of the dash in range. For a derived id of 27
  // characters, only an id of 27 + 1 + 12 = 40 characters can be a suffixed form.
  if (id.size() != task_id.size() + 1 + kSuffixDigits || id.compare(0, task_id.size(), task_id) != 0 ||
      id[task_id.size()] != '-')
    return false;
  for (std::size_t i = task_id.size() + 1; i < id.size(); ++i) {
    const char c = id[i];
    // Only lower-case digits count, the form that `token_hex` produces; an id that ends in
    // "-ABCDEF012345" is not taken for this manager's job.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The id of this manager's job that a worker reports as active or reserved;
// None when there is none.
py::object reported_job(py::handle self) {
  // Asks the workers through Celery's remote control, so the answer covers only those that reply
  // in time. A job still waiting in the broker's queue is in neither listing.
  py::object inspector = self.attr("celery_app").attr("control").attr("inspect")();
  if (inspector.is_none() || !pyrt::truth(inspector)) return py::none();
  const std::string task_id = pyrt::shown(self.attr("task_id"));
  for (const char* listing : {"active", "reserved"}) {
    py::object answer = inspector.attr(listing)();
    // Celery answers None when no worker replies; the next listing is still tried. Otherwise the
    // answer maps each worker's name to a list of task records.
    if (answer.is_none() || !pyrt::truth(answer)) continue;
    for (auto [worker, records] : py::reinterpret_borrow<py::dict>(answer)) {
      (void)worker;
      if (records.is_none() || !pyrt::truth(records)) continue;
      for (py::handle record : py::reinterpret_borrow<py::iterable>(records)) {
        py::object id = pyrt::call_method(record, pyrt::name<"get">(), py::str("id"));
        // The id as reported is returned, not `task_id`, because it may carry a suffix and the
        // handle made in `start` must name the job that really runs.
        if (!id.is_none() && is_own_job(pyrt::shown(id), task_id)) return id;
      }
    }
  }
  return py::none();
}

py::object find_reported_job(py::object self) {
  try {
    return reported_job(self);
  } catch (py::error_already_set& e) {
    // A failed inspection counts as "no job reported", so an unreachable control channel does not
    // keep `start` from sending. Errors outside Exception, such as KeyboardInterrupt, still reach
    // the caller.
    if (!e.matches(PyExc_Exception)) throw;
    module_logger.attr("warning")("Could not inspect active/reserved Celery tasks: " + pyrt::shown(e.value()) +
                                  ". Proceeding with start.");
    return py::none();
  }
}

bool is_task_running_or_reserved(py::object self) { return !find_reported_job(self).is_none(); }

void stop(py::object self) {
  py::object result = self.attr("result");
  // Only a held handle is revoked: a manager that has not started does nothing here, even if an
  // equal manager's job runs under the same id.
  if (result.is_none()) return;
  // `terminate` asks the worker to end a job that already runs; a plain revocation would only keep
  // a waiting one from starting. If this call raises, the handle stays and `stop` can be tried
  // again.
  result.attr("revoke")(py::arg("terminate") = true);
  self.attr("result") = py::none();
  self.attr("_revoked_once") = true;
}

void warn_inline_credentials(py::handle self) {
  // The warning appears at most once per manager. The flag is set only when it is given, so
  // credentials put into the record later are still noticed at the next `start`.
  if (pyrt::truth(self.attr("_credentials_warned"))) return;
  py::object config = self.attr("datastore_config");
  py::object credentials = pyrt::call_method(config, pyrt::name<"get">(), py::str("credentials"));
  if (credentials.is_none() || ev::is_credentials_reference(credentials)) return;
  self.attr("_credentials_warned") = true;
  module_logger.attr("warning")(
      "datastore_config carries inline credentials, which travel in broker messages; give "
      "{'from_env': '<VARIABLE>'} for the worker to read them from its own environment.");
}

void start(py::object self) {
  check_celery();
  py::object async_result = py::reinterpret_borrow<py::object>(celery_AsyncResult());
  py::object app = self.attr("celery_app");
  if (py::hasattr(app, "register_task")) {
    try {
      // The task is read from the tasks module at each start. A failed registration is only
      // logged, because `send_task` addresses the job by name and does not need it registered in
      // this process.
      app.attr("register_task")(tasks_module().attr("evict_loop"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      module_logger.attr("warning")("Could not register task with Celery app: " + pyrt::shown(e.value()),
                                    py::arg("exc_info") = e.value());
    }
  }
  py::object running = find_reported_job(self);
  if (!running.is_none()) {
    // A handle already held is kept; otherwise one is made for the reported id, which lets `stop`
    // revoke a job that this manager did not send.
    if (self.attr("result").is_none()) self.attr("result") = async_result(running, py::arg("app") = app);
    return;
  }
  // A handle is held but no worker reports the job: it ended, still waits in the queue, or could
  // not be inspected. Revoking it first keeps a waiting copy from running beside the new one, and
  // sets `_revoked_once` so that the new job gets another id.
  if (!self.attr("result").is_none()) stop(self);
  py::dict kwargs;
  kwargs["datastore_config"] = self.attr("datastore_config");
  kwargs["eviction_strategy_config"] = self.attr("eviction_strategy_config");
  kwargs["check_interval"] = self.attr("check_interval");
  kwargs["queue"] = self.attr("queue");
  // Left out when None, since the job's own signature already defaults to no limit.
  if (!self.attr("max_runs").is_none()) kwargs["max_runs"] = self.attr("max_runs");
  py::object job_id = self.attr("task_id");
  // Workers discard a message whose id they have been told to revoke, so the plain id is of no use
  // after a revocation. Six random bytes give the 12 digits of the suffix, and `task_id` itself
  // stays unchanged for later checks.
  if (pyrt::truth(self.attr("_revoked_once")))
    job_id = py::str(pyrt::shown(job_id) + "-" + pyrt::shown(secrets_token_hex()(kSuffixDigits / 2)));
  warn_inline_credentials(self);
  // The handle is stored only when sending succeeds. After an error `result` is None, and the next
  // `start` tries again from the beginning.
  self.attr("result") = app.attr("send_task")(self.attr("task_name"), py::arg("task_id") = job_id,
                                               py::arg("kwargs") = kwargs, py::arg("queue") = self.attr("queue"));
}

// A coroutine only so that callers can await it as they do the asyncio manager's `close`; it does
// not wait for the worker to end the job.
pyrt::Task close_manager(py::object self) {
  stop(self);
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_manager.celery_eviction_manager",
            "Eviction as one long-running Celery job.") {
  using pyrt::arg;
  using pyrt::result_type;
  const py::object none = py::none();
  // Releasing the reference keeps the logger alive for the life of the process, so no static
  // destructor touches a Python object after the interpreter has shut down.
  module_logger = core_LoggerManager()().attr("get_logger")(kModule).release();
  pyrt::module_attr(m, "TASK_ID_HASH_LENGTH", py::int_(ev::kTaskIdHashLength), "int");
  pyrt::ClassBuilder(m, "CeleryEvictionManager",
                     "Hands a cache's periodic eviction to a Celery worker: ``start`` sends one job\n"
                     "(or takes over the one a worker reports), ``stop`` revokes it.")
      .base(manager_Base())
      .annotate("celery_app", "Any")
      .annotate("datastore_config", "dict[str, Any]")
      .annotate("eviction_strategy_config", "dict[str, Any]")
      .annotate("max_runs", "int | None")
      .annotate("queue", "str")
      .annotate("task_name", "str")
      .annotate("result", "Any")
      .annotate("task_id", "str")
      .method("__init__", &init, arg("vector_store", "Any"), arg("eviction_strategy", "BaseEvictionStrategy"),
              arg("celery_app", "Any"), arg("datastore_config", "dict[str, Any]"),
              arg("eviction_strategy_config", "dict[str, Any]"), arg("check_interval", "int") = 60,
              arg("max_runs", "int | None") = none, arg("queue", "str") = "cache_eviction",
              arg("task_name", "str") = "vorn_datastore.cache.evict_loop", arg("task_id", "str | None") = none,
              result_type{"None"},
              py::doc("Needs Celery. The task id is derived from the records (without credentials), the\n"
                      "interval and the queue unless given. ``datastore_config[\"credentials\"]`` may be\n"
                      "``{\"from_env\": NAME}``, which the worker reads from its own environment."))
      .method("_is_task_running_or_reserved", &is_task_running_or_reserved, result_type{"bool"},
              py::doc("Whether a worker reports this manager's job as active or reserved."))
      .method("start", &start, result_type{"None"},
              py::doc("Send the job, unless a worker already runs it (then hold a handle on it)."))
      .method("stop", &stop, result_type{"None"}, py::doc("Revoke (and terminate) the held job and forget it."))
      .method("close", &close_manager, result_type{"None"}, py::doc("As ``stop``."))
      .finish(manager_class);
}
