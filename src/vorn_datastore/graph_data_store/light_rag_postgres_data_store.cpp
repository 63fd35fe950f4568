// vorn_datastore.graph_data_store.light_rag_postgres_data_store: the LightRAG
// graph-RAG store whose framework keeps everything in PostgreSQL. The
// framework's PostgreSQL storages read their connection settings from six
// process environment variables, which the store sets around building the
// framework object and preparing its storages (an environment block). The
// module loads without the framework: it is imported inside the constructor
// and the storage preparation.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_datastore/graph_data_store/light_rag_data_store.hpp"
#include "vorn_datastore/graph_data_store/utils/constants.hpp"
#include "vorn_datastore/graph_data_store/utils/light_rag_adapters.hpp"

namespace py = pybind11;
namespace t = pyrt::t;
namespace hooks = vorn::datastore::light_rag;
namespace adapters = vorn::datastore::light_rag_adapters;
using vorn::datastore::graph_constants::light_rag_postgres_storage_constants_class;

namespace {
namespace light_rag_postgres_data_store_unit {

pyrt::Lazy os_environ{"os", "environ"};
pyrt::Lazy tempfile_mkdtemp{"tempfile", "mkdtemp"};
pyrt::Lazy asyncio_get_running_loop{"asyncio", "get_running_loop"};

constexpr const char* kDefaultHost = "localhost";
constexpr const char* kFramework = "lightrag";
constexpr const char* kExtra = "kg";

// Record field -> environment variable, in the order the block sets them.
constexpr std::pair<const char*, const char*> kVariables[] = {
    {"host", "POSTGRES_HOST"},         {"port", "POSTGRES_PORT"},         {"user", "POSTGRES_USER"},
    {"password", "POSTGRES_PASSWORD"}, {"database", "POSTGRES_DATABASE"}, {"workspace", "POSTGRES_WORKSPACE"},
};

pyrt::ClassRef config_record;
pyrt::ClassRef block_class;
pyrt::ClassRef store_class;

// ---------------------------------------------------------------------------
// The environment belongs to the whole process, so environment blocks take
// turns process-wide: a block opened on another thread waits (without the
// interpreter lock), and a storage preparation waits on its event loop for a
// future that the block's release resolves. A block opened on the thread
// that holds the turn nests inside the open block: it runs start to end
// before that block's coroutine resumes, so it restores that block's values.
class BlockTurn {
 public:
  // Takes the turn for a synchronous block, waiting for another thread's.
  void enter_sync() {
    const auto me = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_ && owner_ == me) {
        ++depth_;
        return;
      }
    }
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
    held_ = true;
    owner_ = me;
    depth_ = 1;
  }

  // Takes the turn for a block that runs across awaits: None when taken,
  // else a future of the running loop that is resolved when the turn is
  // given back (then try again).
  py::object enter_async() {
    py::object loop = asyncio_get_running_loop()();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_) {
      held_ = true;
      owner_ = std::this_thread::get_id();
      depth_ = 1;
      return py::none();
    }
    py::object waiter = loop.attr("create_future")();
    waiters_.push_back(waiter);
    return waiter;
  }

  void leave() {
    std::vector<py::object> woken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--depth_ > 0) return;
      held_ = false;
      woken.swap(waiters_);
    }
    changed_.notify_all();
    for (py::object& waiter : woken) {
      // A waiter whose loop has closed meanwhile is gone with its loop.
      try {
        if (truthy(waiter.attr("done")())) continue;
        waiter.attr("get_loop")().attr("call_soon_threadsafe")(py::cpp_function(&wake), waiter);
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_RuntimeError)) throw;
      }
    }
  }

 private:
  static bool truthy(py::handle value) { return PyObject_IsTrue(value.ptr()) == 1; }
  static void wake(py::object waiter) {
    if (!truthy(waiter.attr("done")())) waiter.attr("set_result")(py::none());
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::thread::id owner_;
  int depth_ = 0;
  std::vector<py::object> waiters_;  // touched with the interpreter lock held
};

BlockTurn& block_turn() {
  static BlockTurn* turn = new BlockTurn();  // lives for the process
  return *turn;
}

// Puts back every saved variable, in the order saved: removed when it was
// not set before, else its old text.
void restore_variables(py::handle saved) {
  py::handle environ = os_environ();
  for (py::handle entry : saved) {
    py::object name = entry[py::int_(0)];
    py::object previous = entry[py::int_(1)];
    if (previous.is_none())
      environ.attr("pop")(name, py::none());
    else
      environ[name] = previous;
  }
}

// Sets the variable of every field the record's dump holds (a password never
// given is left out), saving each variable's previous text first; a failure
// restores what was set and goes on. Returns the saved entries.
py::list set_variables(py::handle config) {
  py::list saved;
  py::handle environ = os_environ();
  try {
    py::dict dump = config.attr("model_dump")();
    for (const auto& [field, variable] : kVariables) {
      if (!dump.contains(field)) continue;
      py::object value = dump[field];
      if (std::string_view(field) == "password" && value.is_none()) continue;
      saved.append(py::make_tuple(variable, environ.attr("get")(variable)));
      environ[variable] = py::str(value);
    }
  } catch (...) {
    restore_variables(saved);
    throw;
  }
  return saved;
}

// postgres_config_context's block object.
void block_init(py::object self, py::object config) {
  self.attr("_config") = config;
  self.attr("_saved") = py::none();
}

py::object block_enter(py::object self) {
  block_turn().enter_sync();
  try {
    self.attr("_saved") = set_variables(self.attr("_config"));
  } catch (...) {
    block_turn().leave();
    throw;
  }
  return py::none();
}

bool block_exit(py::object self, py::object, py::object, py::object) {
  py::object saved = self.attr("_saved");
  self.attr("_saved") = py::none();
  if (saved.is_none()) return false;
  try {
    restore_variables(saved);
  } catch (...) {
    block_turn().leave();
    throw;
  }
  block_turn().leave();
  return false;
}

py::object postgres_config_context(py::object config) { return py::handle(block_class)(config); }

// ---------------------------------------------------------------------------
// The store.

py::object make_config(py::object host, py::object port, py::object user, py::object password, py::object database,
                       py::object workspace) {
  return py::handle(config_record)(py::arg("host") = host, py::arg("port") = port, py::arg("user") = user,
                                   py::arg("password") = password, py::arg("database") = database,
                                   py::arg("workspace") = workspace);
}

// The framework's constructor arguments: the store's ten, then the caller's;
// a caller's keyword that repeats one of the ten is refused as a repeated
// keyword would be.
py::dict framework_arguments(py::handle self, py::handle lm_invoke_kwargs, py::handle use_cache, py::handle kwargs) {
  py::handle storages = light_rag_postgres_storage_constants_class();
  py::dict arguments;
  arguments["embedding_func"] = self.attr("em_invoker_adapter");
  arguments["llm_model_func"] = self.attr("lm_invoker_adapter");
  arguments["llm_model_kwargs"] =
      (!lm_invoke_kwargs.is_none() && PyObject_IsTrue(lm_invoke_kwargs.ptr()) == 1) ? py::reinterpret_borrow<py::object>(lm_invoke_kwargs)
                                                                                   : py::dict();
  arguments["graph_storage"] = storages.attr("GRAPH_STORAGE");
  arguments["vector_storage"] = storages.attr("VECTOR_STORAGE");
  arguments["kv_storage"] = storages.attr("KV_STORAGE");
  arguments["doc_status_storage"] = storages.attr("DOC_STATUS_STORAGE");
  arguments["working_dir"] = tempfile_mkdtemp()(py::arg("prefix") = "lightrag_cache_");
  arguments["enable_llm_cache"] = use_cache;
  arguments["enable_llm_cache_for_entity_extract"] = use_cache;
  for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
    if (arguments.contains(item.first))
      throw py::type_error("LightRAG() got multiple values for keyword argument '" +
                           pyrt::shown(item.first) + "'");
    arguments[item.first] = item.second;
  }
  return arguments;
}

void init(py::object self, py::object lm_invoker, py::object em_invoker, py::object host, py::object port,
          py::object user, py::object password, py::object database, py::object workspace, py::object use_cache,
          py::object lm_invoke_kwargs, py::object instance, py::kwargs kwargs) {
  py::handle base = hooks::base_light_rag_data_store_class();
  if (!instance.is_none()) {
    base.attr("__init__")(self, instance);
    self.attr("lm_invoker_adapter") = py::none();
    self.attr("em_invoker_adapter") = py::none();
    self.attr("postgres_config") = py::handle(config_record)();
    return;
  }
  vorn::core_lib::check_optional_packages(py::str(kFramework), py::str(kExtra));
  py::object framework = py::module_::import("lightrag").attr("LightRAG");
  py::handle em_adapter_class = adapters::em_invoker_adapter_class();
  self.attr("lm_invoker_adapter") = adapters::lm_invoker_adapter_class()(lm_invoker);
  self.attr("em_invoker_adapter") = em_adapter_class(em_invoker);
  self.attr("postgres_config") = make_config(host, port, user, password, database, workspace);
  py::object block = postgres_config_context(self.attr("postgres_config"));
  block.attr("__enter__")();
  try {
    py::dict arguments = framework_arguments(self, lm_invoke_kwargs, use_cache, kwargs);
    py::object made = framework(**arguments);
    base.attr("__init__")(self, made);
  } catch (py::error_already_set& error) {
    block.attr("__exit__")(error.type(), error.value(), error.trace());
    throw;
  } catch (...) {
    block.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  block.attr("__exit__")(py::none(), py::none(), py::none());
}

py::object turn_call() { return block_turn().enter_async(); }

// The framework's storages and pipeline status, prepared inside an
// environment block of the store's settings. A store given a ready framework
// object (it has no adapters of its own) opens no block: the host configured
// that object and its environment, and a block of default settings would
// override them.
pyrt::Task initialize_storages_and_pipeline(py::object self) {
  if (PyObject_IsTrue(py::object(self.attr("is_initialized")).ptr()) == 1) co_return py::none();
  vorn::core_lib::check_optional_packages(py::str(kFramework), py::str(kExtra));
  pyrt::Held<py::object> initialize_pipeline_status =
      py::module_::import("lightrag.kg.shared_storage").attr("initialize_pipeline_status");
  const bool own_block = !py::object(self.attr("lm_invoker_adapter")).is_none();
  pyrt::Held<py::object> saved = py::none();
  if (own_block) {
    for (;;) {
      py::object waiter = turn_call();
      if (waiter.is_none()) break;
      co_await pyrt::await_(std::move(waiter));
    }
    try {
      saved = set_variables(self.attr("postgres_config"));
    } catch (...) {
      block_turn().leave();
      throw;
    }
  }
  try {
    py::object storages = self.attr("instance").attr("initialize_storages")();
    co_await pyrt::await_(std::move(storages));
    py::object pipeline = initialize_pipeline_status();
    co_await pyrt::await_(std::move(pipeline));
  } catch (...) {
    if (own_block) {
      restore_variables(saved);
      block_turn().leave();
    }
    throw;
  }
  if (own_block) {
    restore_variables(saved);
    block_turn().leave();
  }
  self.attr("is_initialized") = true;
  co_return py::none();
}

PYRT_MODULE("vorn_datastore.graph_data_store.light_rag_postgres_data_store",
            "The LightRAG graph-RAG store on PostgreSQL storages.") {
  pyrt::RecordBuilder config(m, "PostgresDBConfig",
                             "The PostgreSQL connection settings of the framework's storages, handed over in\n"
                             "the environment: each field feeds one \"POSTGRES_\" variable.");
  config.field("host", t::builtin("str"), py::str(kDefaultHost), "Server host (\"POSTGRES_HOST\").")
      .field("port", t::builtin("int"), py::int_(5432), "Server port (\"POSTGRES_PORT\").")
      .field("user", t::builtin("str"), py::str("postgres"), "Login (\"POSTGRES_USER\").")
      .field("password", t::optional(t::builtin("str")), py::none(),
             "Password (\"POSTGRES_PASSWORD\"); None leaves the variable alone. Kept out of the repr.",
             {{"repr", py::bool_(false)}})
      .field("database", t::builtin("str"), py::str("postgres"), "Database (\"POSTGRES_DATABASE\").")
      .field("workspace", t::builtin("str"), py::str("default"),
             "The framework's workspace within the database (\"POSTGRES_WORKSPACE\").")
      .config("hide_input_in_errors", py::bool_(true));
  config_record.set(config.finish());

  pyrt::ClassBuilder block(m, "_PostgresConfigBlock",
                           "An environment block: the six \"POSTGRES_\" variables hold a record's settings\n"
                           "while it is open and their previous state again afterwards.");
  block.method("__init__", &block_init, pyrt::arg("config", "PostgresDBConfig"), py::doc("A block of ``config``."),
               pyrt::result_type{"None"})
      .method("__enter__", &block_enter, py::doc("Set the variables (waiting for another thread's block)."),
              pyrt::result_type{"None"})
      .method("__exit__", &block_exit, pyrt::arg("exc_type", "type[BaseException] | None"),
              pyrt::arg("exc", "BaseException | None"), pyrt::arg("traceback", "TracebackType | None"),
              py::doc("Put the variables back; an error goes on."), pyrt::result_type{"bool"});
  block.finish(block_class);

  pyrt::def(m, "postgres_config_context", &postgres_config_context, pyrt::arg("config", "PostgresDBConfig"),
            py::doc("A block in which the \"POSTGRES_\" variables hold ``config``'s settings.\n\n"
                    "Each variable is saved before it is set and put back on leaving, normally or\n"
                    "by an error (a variable that was not set is removed again). A password that\n"
                    "is None leaves its variable alone. Blocks take turns process-wide."),
            pyrt::result_type{"AbstractContextManager[None]"});

  py::object none = py::none();
  pyrt::ClassBuilder cls(m, "LightRAGPostgresDataStore",
                         "A LightRAG graph-RAG store whose framework keeps its key-value, vector, graph\n"
                         "and document-status data in one PostgreSQL database (with the AGE and\n"
                         "pgvector extensions). The host's invokers become the framework's models.");
  cls.base(hooks::base_light_rag_data_store_class())
      .annotate("lm_invoker_adapter", "LightRAGLMInvokerAdapter | None",
                "The framework's language-model function; None for a given framework object.")
      .annotate("em_invoker_adapter", "LightRAGEMInvokerAdapter | None",
                "The framework's embedding function; None for a given framework object.")
      .annotate("postgres_config", "PostgresDBConfig", "The settings of the store's environment blocks.")
      .method("__init__", &init, pyrt::arg("lm_invoker", "BaseLMInvoker"), pyrt::arg("em_invoker", "BaseEMInvoker"),
              pyrt::arg("postgres_db_host", "str") = py::str(kDefaultHost),
              pyrt::arg("postgres_db_port", "int") = 5432, pyrt::arg("postgres_db_user", "str") = py::str("postgres"),
              pyrt::arg("postgres_db_password", "str | None") = none,
              pyrt::arg("postgres_db_name", "str") = py::str("postgres"),
              pyrt::arg("postgres_db_workspace", "str") = py::str("default"), pyrt::arg("use_cache", "bool") = false,
              pyrt::arg("lm_invoke_kwargs", "dict[str, Any] | None") = none,
              pyrt::arg("instance", "LightRAG | None") = none, pyrt::arg("kwargs", "Any"),
              py::doc("Build the framework object on the four PostgreSQL storages, in a working\n"
                      "directory of its own, inside an environment block; or use ``instance`` as it is\n"
                      "(the invokers are then not used). Further keyword arguments go to the\n"
                      "framework's constructor.\n\n"
                      "Raises:\n    ImportError: the framework is not installed (no ``instance``).\n"
                      "    pydantic.ValidationError: a connection setting of the wrong type.\n"
                      "    TypeError: a keyword argument repeats one the store sets."),
              pyrt::result_type{"None"})
      .override(hooks::initialize_storages_and_pipeline, &initialize_storages_and_pipeline,
                "Prepare the framework's storages and pipeline status, inside an environment\n"
                "block of the store's settings unless the framework object was given.");
  cls.finish(store_class);
  pyrt::set_exports(m, {"PostgresDBConfig", "postgres_config_context", "LightRAGPostgresDataStore"});
}

}  // namespace light_rag_postgres_data_store_unit
}  // namespace
