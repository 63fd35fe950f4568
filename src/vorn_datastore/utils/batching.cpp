// vorn_datastore.utils.batching: runs an asynchronous per-batch function over
// a list, batch after batch in list order, with progress reports and a
// fail-fast or best-effort error strategy.
#include <string>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/utils/batching.hpp"

namespace py = pybind11;

namespace {

// Awaits a per-batch function on slices of a list, one slice at a time. batching_context makes a
// scope that holds the four settings; entering it checks the batch size and builds a context,
// whose process_all cuts the list and awaits _process_batch on each slice. Failures gather in the
// context's _errors list, which process_all turns into one BatchingError under BEST_EFFORT. The
// classes and enum members sit in file-level handles that the module body at the end fills, so
// that body must run before the other functions use them.
pyrt::Lazy builtins_Exception{"builtins", "Exception"};

// Classes and members made when the module is built (strong references,
// kept for the life of the interpreter).
struct Classes {
  py::handle error_strategy_fail_fast;
  py::handle error_strategy_best_effort;
  py::handle batching_error;
  py::handle context_impl;
};
// Plain handles rather than py::object: a static py::object would drop its reference at process
// exit, when the interpreter may already be gone.
Classes classes;

// Python's == as a C++ bool. A result of -1 means the comparison itself raised, and that exception
// is passed on instead of being read as true.
bool equals(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Null until the module body has run, which is what batching_context tests before it uses the
// class.
py::handle scope_class;  // _BatchingContextManager

}  // namespace

namespace vorn::datastore::batching {

// Compares through Python instead of converting to a C integer, so an int of any size can be
// checked, and a value that cannot be ordered against 0 raises its own error. For example, 1
// passes, while 0 and -3 raise ValueError.
void validate_batch_size(py::object batch_size) {
  if (batch_size.is_none()) return;
  const int not_positive = PyObject_RichCompareBool(batch_size.ptr(), py::int_(0).ptr(), Py_LE);
  if (not_positive < 0) throw py::error_already_set();
  if (not_positive)
    throw py::value_error("Batch size must be a positive integer, got " + pyrt::shown(batch_size));
}

py::object batching_context(py::object per_batch, py::object batch_size) {
  // A C++ caller can arrive before anything has imported the module. The import runs the module
  // body, which sets both scope_class and the strategy member passed below.
  if (!scope_class) pyrt::import("vorn_datastore.utils.batching");
  return py::reinterpret_borrow<py::object>(scope_class)(per_batch, batch_size, classes.error_strategy_fail_fast, py::none());
}

}  // namespace vorn::datastore::batching

namespace {

// --- BatchingError -----------------------------------------------------------

void batching_error_init(py::object self, py::object errors) {
  py::list shown;
  for (py::handle e : errors) shown.append(py::repr(e));
  // Two errors ValueError('a') and KeyError('b') give "Encountered 2 errors during batch
  // processing: [ValueError('a'), KeyError('b')]".
  std::string message = "Encountered " + std::to_string(py::len(errors)) +
                        " errors during batch processing: [" + pyrt::shown(py::str(", ").attr("join")(shown)) +
                        "]";
  // Exception's own __init__ stores the message in args, so str() of the error shows this text and
  // not the list.
  builtins_Exception().attr("__init__")(self, message);
  // Keeps the list itself, not a copy. A later process_all puts a new list on the context instead
  // of clearing the old one, so this error keeps its contents.
  self.attr("errors") = errors;
}

// Needed for pickling and copying: the default would call the class with args, which holds the
// message, and __init__ would then take each character for an error. Passing the error list
// rebuilds the same message, and __dict__ brings back attributes added later.
py::tuple batching_error_reduce(py::object self) {
  return py::make_tuple(py::type::of(self), py::make_tuple(self.attr("errors")), self.attr("__dict__"));
}

// --- BatchingContextImpl -----------------------------------------------------

void context_init(py::object self, py::object per_batch, py::object batch_size, py::object error_strategy,
                  py::object on_progress) {
  self.attr("_per_batch") = per_batch;
  self.attr("_batch_size") = batch_size;
  self.attr("_error_strategy") = error_strategy;
  self.attr("_on_progress") = on_progress;
  // process_all replaces this list at the start of each run; setting it here lets _process_batch
  // also be called on its own.
  self.attr("_errors") = py::list();
}

// Runs the batch function on one batch. An ordinary error is recorded, and
// raised again unchanged under FAIL_FAST; cancellation and other stop
// signals pass through unrecorded.
pyrt::Task process_batch(py::object self, py::object batch) {
  try {
    // The call stands inside the try as well, so a function that raises before it returns an
    // awaitable is treated like one that fails while awaited.
    py::object pending_75 = self.attr("_per_batch")(batch);
    co_await pyrt::await_(std::move(pending_75));
  } catch (py::error_already_set& e) {
    // asyncio.CancelledError and KeyboardInterrupt derive from BaseException but not from
    // Exception, so they leave here under either strategy.
    if (!e.matches(PyExc_Exception)) throw;
    self.attr("_errors").attr("append")(e.value());
    // The error is recorded before the strategy is looked at. Under BEST_EFFORT it ends here and
    // the coroutine returns normally, which is what lets process_all go on to the next batch.
    if (equals(self.attr("_error_strategy"), classes.error_strategy_fail_fast)) throw;
  }
  co_return py::none();
}

pyrt::Task process_all(py::object self, py::object items) {
  // Each run reports its own failures only: a context used for a second run
  // starts that run with no errors.
  self.attr("_errors") = py::list();
  const Py_ssize_t total = py::len(items);
  // Returns before the progress callback is read, so an empty list reports no progress, not even
  // (0, 0).
  if (total == 0) co_return py::none();

  // These two settings are read once, so changing them on the context during a run affects only
  // later runs. The batch function and the strategy are read from the context again for each
  // batch.
  pyrt::Held<> on_progress = self.attr("_on_progress");
  pyrt::Held<> batch_size = self.attr("_batch_size");
  if (batch_size.is_none()) {
    // Looked up on the object rather than called as a C++ function, so a subclass that overrides
    // _process_batch takes effect; the loop below does the same.
    py::object pending_95 = self.attr("_process_batch")(items);
    co_await pyrt::await_(std::move(pending_95));  // the caller's list itself
    if (!on_progress.is_none()) on_progress(total, total);
  } else {
    // The loop needs a size above 0, as with 0 it would never advance. scope_enter checks this
    // before it builds a context; whoever builds one directly must keep the rule.
    const Py_ssize_t size = PyNumber_AsSsize_t(batch_size.ptr(), nullptr);  // huge sizes clip
    // -1 can be a real value as well as the error mark, so the pending exception decides.
    if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
    Py_ssize_t processed = 0;
    for (Py_ssize_t start = 0; start < total;) {
      // Compares the size with what is left instead of computing start + size first, which could
      // overflow for a clipped size. With 25 items and size 10 the slices are 0 to 10, 10 to 20
      // and 20 to 25.
      const Py_ssize_t end = size >= total - start ? total : start + size;
      // Slicing a list makes a new list, so a batch function that changes its batch leaves the
      // caller's list alone, unlike the branch without a batch size.
      pyrt::Held<> batch = py::reinterpret_steal<py::object>(PySequence_GetSlice(items.ptr(), start, end));
      if (!batch) throw py::error_already_set();
      py::object pending_106 = self.attr("_process_batch")(batch);
      co_await pyrt::await_(std::move(pending_106));
      // Counts items attempted, not items that succeeded: a batch that failed under BEST_EFFORT is
      // included. With 25 items and size 10 the callback gets (10, 25), (20, 25) and (25, 25).
      // Under FAIL_FAST a failing batch throws at the await above and is not reported.
      processed += end - start;
      if (!on_progress.is_none()) on_progress(processed, total);
      start = end;
    }
  }

  // Under FAIL_FAST a recorded error has already left through an await above, so the summary error
  // is raised only for BEST_EFFORT, once the last batch has run.
  py::object errors = self.attr("_errors");
  if (py::len(errors) > 0 && equals(self.attr("_error_strategy"), classes.error_strategy_best_effort))
    pyrt::raise_(classes.batching_error(errors));
  co_return py::none();
}

// --- batching_context ----------------------------------------------------------

void scope_init(py::object self, py::object per_batch, py::object batch_size, py::object error_strategy,
                py::object on_progress) {
  // Nothing is checked yet: a scope made with batch size 0 raises only when it is entered.
  self.attr("_args") = py::make_tuple(per_batch, batch_size, error_strategy, on_progress);
}

pyrt::Task scope_enter(py::object self) {
  py::tuple args = self.attr("_args");
  vorn::datastore::batching::validate_batch_size(args[1]);
  // Each entry builds a new context, so entering one scope twice gives two contexts with separate
  // error lists.
  co_return classes.context_impl(args[0], args[1], args[2], args[3]);
}

// None counts as false, which tells `async with` not to suppress an exception raised in its body.
pyrt::Task scope_exit(py::object, py::object, py::object, py::object) { co_return py::none(); }

}  // namespace

PYRT_MODULE("vorn_datastore.utils.batching", "Batch processing of asynchronous work, with progress reports and error strategies.") {
  py::module_ typing = py::module_::import("typing");
  py::object item_type = typing.attr("TypeVar")("T");
  m.attr("T") = item_type;
  py::object collections_abc = py::module_::import("collections.abc");
  py::list batch_arguments;
  // The subscript becomes Callable[[list[T]], Awaitable[None]]; the argument types must form a
  // list of their own within the tuple.
  batch_arguments.append(pyrt::t::list_of(item_type));
  m.attr("AsyncBatchFn") = collections_abc.attr("Callable")[py::make_tuple(
      batch_arguments, collections_abc.attr("Awaitable")[py::none()])];
  pyrt::document(m, "AsyncBatchFn", "An asynchronous function that processes one batch and signals failure by raising.");

  py::object strategy = pyrt::make_enum(m, "ErrorStrategy", "Enum",
                                        {{"FAIL_FAST", py::int_(1)}, {"BEST_EFFORT", py::int_(2)}},
                                        "How batch processing treats a failing batch: stop at once (FAIL_FAST) or "
                                        "run every batch and report all failures at the end (BEST_EFFORT).");
  // release() gives the reference to the plain handle without lowering its count; otherwise the
  // temporary would drop it at the end of the statement.
  classes.error_strategy_fail_fast = py::object(strategy.attr("FAIL_FAST")).release();
  classes.error_strategy_best_effort = py::object(strategy.attr("BEST_EFFORT")).release();

  pyrt::ClassBuilder error(m, "BatchingError", "Errors of the batches that failed under the best-effort strategy.");
  error.base(builtins_Exception())
      .annotate("errors", "list[Exception]", "The collected errors, in the order they were caught.")
      .method("__init__", &batching_error_init, pyrt::arg("errors", "list[Exception]"),
              "Message: \"Encountered <n> errors during batch processing: [<repr of each error>]\".",
              pyrt::result_type{"None"})
      .method("__reduce__", &batching_error_reduce, pyrt::result_type{"tuple[type[BatchingError], tuple[list[Exception]]]"});
  classes.batching_error = error.finish().release();

  pyrt::ClassBuilder context(m, "BatchingContextImpl",
                             "Runs a per-batch function over items, batch after batch in list order.");
  context.base(typing.attr("Generic")[item_type])
      .annotate("_per_batch", "AsyncBatchFn[T]")
      .annotate("_batch_size", "int | None")
      .annotate("_error_strategy", "ErrorStrategy")
      .annotate("_on_progress", "Callable[[int, int], None] | None")
      .annotate("_errors", "list[Exception]")
      .method("__init__", &context_init, pyrt::arg("per_batch", "AsyncBatchFn[T]"), pyrt::arg("batch_size", "int | None"), pyrt::arg("error_strategy", "ErrorStrategy"),
              pyrt::arg("on_progress", "Callable[[int, int], None] | None"),
              "Store the settings unchanged; `batch_size` must be None or positive (not checked here).",
              pyrt::result_type{"None"})
      .method("process_all", &process_all, pyrt::arg("items", "list[T]"),
              "Process every item.\n\n"
              "Cuts the list into batches of at most the batch size (all items in\n"
              "one call, the list itself, when it is None), awaits the per-batch\n"
              "function on each in order, and calls the progress callback with\n"
              "(processed, total) after each batch. An empty list does nothing.\n"
              "Each call starts with an empty error list.\n\n"
              "Raises:\n"
              "    Exception: Under FAIL_FAST, the first failing batch's error,\n"
              "        unchanged; later batches do not run.\n"
              "    BatchingError: Under BEST_EFFORT, after every batch ran, when\n"
              "        any failed.", pyrt::result_type{"None"})
      .method("_process_batch", &process_batch, pyrt::arg("batch", "list[T]"),
              "Run the per-batch function on one batch and apply the error strategy.", pyrt::result_type{"None"});
  classes.context_impl = context.finish().release();

  pyrt::ClassBuilder scope(m, "_BatchingContextManager", "The asynchronous scope made by batching_context.");
  // generic like the context it hands out (`_BatchingContextManager[T]`)
  scope.base(typing.attr("Generic")[item_type])
      .method("__init__", &scope_init, pyrt::arg("per_batch", "AsyncBatchFn[T]"), pyrt::arg("batch_size", "int | None"),
              pyrt::arg("error_strategy", "ErrorStrategy"), pyrt::arg("on_progress", "Callable[[int, int], None] | None"),
              pyrt::result_type{"None"})
      .method("__aenter__", &scope_enter, pyrt::result_type{"BatchingContextImpl[T]"})
      .method("__aexit__", &scope_exit, pyrt::arg("exc_type", "type[BaseException] | None"), pyrt::arg("exc", "BaseException | None"), pyrt::arg("traceback", "TracebackType | None"), pyrt::result_type{"None"});
  py::object scope_made = scope.finish();
  // scope_made still owns its reference and drops it when the body ends, so the file-level handle
  // needs one of its own.
  scope_class = scope_made.inc_ref();

  pyrt::def(m, "validate_batch_size", &vorn::datastore::batching::validate_batch_size, pyrt::arg("batch_size", "int | None"),
            "Check a batch size: None or a value above 0 passes.\n\n"
            "Raises:\n"
            "    ValueError: \"Batch size must be a positive integer, got <value>\" for 0 or less.",
            pyrt::result_type{"None"});
  pyrt::def(
      m, "batching_context",
      [](py::object per_batch, py::object batch_size, py::object error_strategy, py::object on_progress) {
        // Makes the same scope class as the C++ batching_context, but with the strategy and the
        // callback chosen by the caller.
        return py::reinterpret_borrow<py::object>(scope_class)(per_batch, batch_size, error_strategy, on_progress);
      },
      pyrt::arg("per_batch", "AsyncBatchFn[T]"), pyrt::arg("batch_size", "int | None") = py::none(),
      pyrt::arg("error_strategy", "ErrorStrategy") = strategy.attr("FAIL_FAST"), pyrt::arg("on_progress", "Callable[[int, int], None] | None") = py::none(),
      "Asynchronous scope that hands a fresh BatchingContextImpl to its body.\n\n"
      "Example:\n"
      "    async with batching_context(store_batch, batch_size=10) as ctx:\n"
      "        await ctx.process_all(items)\n\n"
      "Entering validates the batch size (ValueError for 0 or less) before any\n"
      "context exists; leaving does nothing and lets any error through unchanged.", pyrt::result_type{"_BatchingContextManager[T]"});
}
