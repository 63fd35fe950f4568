// _vorn_native._selftest_task: C++ coroutines made with the kit, for the
// bridge's own tests and benchmarks.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/wake.hpp"

namespace py = pybind11;

namespace pyrt {
namespace {

using pyrt::stdlib::asyncio_CancelledError;
using pyrt::stdlib::asyncio_sleep;

// Appends `text` to a Python list when it goes out of scope.
struct Guard {  // a coroutine's local: the log is seen by the garbage collector
  Held<py::list> log;
  const char* text;
  ~Guard() { log.append(text); }
};

Task echo(py::object awaitable) { co_return co_await await_(std::move(awaitable)); }

// Awaits fn() n times; returns the sum of the results.
Task await_loop(py::object fn, long n) {
  long total = 0;
  for (long i = 0; i < n; ++i) total += (co_await await_(fn())).cast<long>();
  co_return total;
}

// Awaits fn() n times, dropping the results; returns n.
Task drain(py::object fn, long n) {
  for (long i = 0; i < n; ++i) co_await await_(fn());
  co_return n;
}

// Awaits the awaitable and reports a Python error instead of raising it.
Task catch_error(py::object awaitable) {
  try {
    py::object r = co_await await_(std::move(awaitable));
    co_return py::make_tuple("ok", r);
  } catch (py::error_already_set& e) {
    co_return py::make_tuple("caught", e.type().attr("__name__"), py::str(e.value()));
  }
}

// Awaits the awaitable; its error is raised again as `type(message)` from it.
Task chain_error(py::object awaitable, py::object type, std::string message) {
  try {
    co_return co_await await_(std::move(awaitable));
  } catch (py::error_already_set& e) {
    raise_from(type, message, e);
  }
}

// Like chain_error, with implicit chaining only (`raise` inside `except`).
Task context_error(py::object awaitable, py::object type, std::string message) {
  try {
    co_return co_await await_(std::move(awaitable));
  } catch (py::error_already_set&) {
    raise_(type, message);
  }
}

// Raises a C++ exception of the given kind after one await.
Task raise_native(py::object awaitable, std::string kind, std::string message) {
  co_await await_(std::move(awaitable));
  if (kind == "value_error") throw py::value_error(message);
  if (kind == "key_error") throw py::key_error(message);
  if (kind == "runtime_error") throw std::runtime_error(message);
  if (kind == "invalid_argument") throw std::invalid_argument(message);
  if (kind == "stop_iteration") throw py::stop_iteration(message);
  if (kind == "from_none") raise_from(py::handle(PyExc_LookupError), message, py::none());
  throw std::logic_error("unknown kind " + kind);
}

// Records cleanup and an observed cancellation in `log`, then re-raises.
Task guarded(py::object awaitable, py::list log) {
  Guard guard{log, "guard"};
  try {
    py::object r = co_await await_(std::move(awaitable));
    log.append("finished");
    co_return r;
  } catch (py::error_already_set& e) {
    if (e.matches(asyncio_CancelledError())) log.append("cancelled");
    else if (e.matches(PyExc_GeneratorExit)) log.append("exit");
    else log.append("error");
    throw;
  }
}

// Awaits the awaitable while holding `keep` as a parameter; returns keep.
Task hold(py::object awaitable, py::object keep) {
  co_await await_(std::move(awaitable));
  co_return keep;
}

// Holds `keep` as the last of eight parameters while awaiting.
Task hold_eighth(py::object awaitable, py::object, py::object, py::object, py::object, py::object, py::object,
                 py::object keep) {
  co_await await_(std::move(awaitable));
  co_return keep;
}

// Holds what `make()` returns in a local while awaiting its `inner`.
Task hold_local(py::object make) {
  Held<> kept = make();
  py::object pending = kept.attr("inner");
  co_await await_(std::move(pending));
  co_return kept;
}

// Holds what `make()` returns in a held std::optional, std::vector or
// Outcome local (`kind`) while awaiting its `inner`.
Task hold_local_as(py::object make, std::string kind) {
  Held<std::optional<py::object>> maybe;
  Held<std::vector<py::object>> many;
  Held<Outcome> outcome;
  py::object made = make();
  py::object pending = made.attr("inner");
  if (kind == "optional") {
    maybe = std::optional<py::object>(std::move(made));
  } else if (kind == "vector") {
    std::vector<py::object> items;
    items.push_back(std::move(made));
    many = std::move(items);
  } else {
    outcome = Outcome{std::move(made), py::object()};
  }
  co_await await_(std::move(pending));
  co_return py::none();
}

// Holds `keep` as a parameter of a nested frame while awaiting.
Task hold_nested(py::object awaitable, py::object keep) { co_return co_await hold(std::move(awaitable), std::move(keep)); }

// ("value", result) or ("error", exception) of awaiting `awaitable`, directly
// or through a nested Task; a failure is then raised again when `reraise`.
Task try_echo(py::object awaitable, bool nested, bool reraise) {
  Outcome got = nested ? co_await try_await(echo(std::move(awaitable))) : co_await try_await(std::move(awaitable));
  if (got) co_return py::make_tuple("value", got.value);
  if (reraise) got.raise();
  co_return py::make_tuple("error", got.error);
}

// Catches GeneratorExit and awaits again (a misbehaving coroutine).
Task ignore_exit(py::object first, py::object second) {
  try {
    co_await await_(std::move(first));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_GeneratorExit)) throw;
  }
  co_return co_await await_(std::move(second));
}

// Swallows what is thrown at the first await and returns "recovered".
Task swallow(py::object awaitable) {
  try {
    co_await await_(std::move(awaitable));
  } catch (py::error_already_set&) {
    co_return py::str("recovered");
  }
  co_return py::str("finished");
}

// Calls fn() from the body (no await) and returns its result.
Task call(py::object fn) { co_return fn(); }

Task inner(py::object awaitable, long add) {
  py::object r = co_await await_(std::move(awaitable));
  co_return r.cast<long>() + add;
}

// Awaits C++ Tasks directly: inner(inner(a)) plus one more step.
Task nested(py::object first, py::object second) {
  pyrt::Held<> a = co_await inner(std::move(first), 1);
  py::object b = co_await inner(std::move(second), a.cast<long>());
  co_return b;
}

// A C++ Task whose error reaches the awaiting Task as a C++ exception.
Task nested_error(py::object awaitable) {
  try {
    co_await inner(std::move(awaitable), 0);
  } catch (py::error_already_set& e) {
    co_return py::make_tuple("caught", e.type().attr("__name__"));
  }
  co_return py::str("no error");
}

Task returns(std::string kind) {
  if (kind == "int") co_return 42;
  if (kind == "str") co_return std::string("text");
  if (kind == "tuple") co_return py::make_tuple(1, 2);
  if (kind == "none") co_return py::none();
  co_return py::object();  // a null object reads as None
}

Task thread(py::function fn, py::args args) { co_return co_await to_thread(fn, *args); }

// Native work off the loop: returns (thread id, GIL held, value * 2).
Task native(long value, double seconds) {
  auto [tid, gil, twice] = co_await run_native(
      [](long v, double s) {
        if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
        return std::tuple<long, bool, long>(static_cast<long>(gettid()), PyGILState_Check() != 0, v * 2);
      },
      value, seconds);
  co_return py::make_tuple(tid, gil, twice);
}

// Native work taking owned data and returning a string.
Task native_concat(std::string a, std::string b) {
  std::string r = co_await run_native([](std::string x, const std::string& y) { return x + y; }, std::move(a), b);
  co_return r;
}

// Native work that throws: caught in C++ (catch_it) or left to propagate.
Task native_error(std::string message, bool catch_it) {
  try {
    co_await run_native([](const std::string& m) -> int { throw std::out_of_range(m); }, message);
  } catch (const std::out_of_range& e) {
    if (!catch_it) throw;
    co_return py::str(std::string("caught: ") + e.what());
  }
  co_return py::none();
}

// Native work that outlives a cancelled await; `log` gets "guard" when the
// frame unwinds.
Task native_cancel(double seconds, py::list log) {
  Guard guard{log, "guard"};
  co_await run_native([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }, seconds);
  co_return py::none();
}

// Kept for a wake-up until its work has signalled: counts the live ones.
std::atomic<int> kept_alive{0};
std::atomic<int> signals{0};  // wake-ups signalled by wake_after's work
struct Kept {
  Kept() { kept_alive.fetch_add(1); }
  ~Kept() { kept_alive.fetch_sub(1); }
};

// Work on a thread of its own that signals after `seconds`; returns the
// thread id the coroutine resumed on.
Task wake_after(double seconds) {
  std::shared_ptr<Wake> wake = Wake::make();
  if (!wake) throw std::runtime_error("no descriptor");
  std::thread([wake, seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    signals.fetch_add(1);
    wake->signal();
  }).detach();
  py::object done = await_wake(wake, std::make_shared<Kept>());
  co_await await_(std::move(done));
  co_return static_cast<long>(gettid());
}

}  // namespace

void bind_selftest_task(py::module_& ext) {
  py::module_ m = ext.def_submodule("_selftest_task", "Coroutine bridge fixtures for tests.");
  pyrt::def(m, "echo", &echo, py::arg("awaitable"));  // a native function; the others are pybind11's
  m.def("await_loop", &await_loop);
  m.def("drain", &drain);
  m.def("catch_error", &catch_error);
  m.def("chain_error", &chain_error);
  m.def("context_error", &context_error);
  m.def("raise_native", &raise_native);
  m.def("guarded", &guarded);
  m.def("hold", &hold);
  m.def("try_echo", &try_echo);
  m.def("hold_eighth", &hold_eighth);
  m.def("hold_local", &hold_local);
  m.def("hold_local_as", &hold_local_as);
  m.def("hold_nested", &hold_nested);
  m.def("ignore_exit", &ignore_exit);
  m.def("swallow", &swallow);
  m.def("call", &call);
  m.def("nested", &nested);
  m.def("nested_error", &nested_error);
  m.def("returns", &returns);
  m.def("thread", &thread);
  m.def("native", &native, py::arg("value"), py::arg("seconds") = 0.0);
  m.def("native_concat", &native_concat);
  m.def("native_error", &native_error);
  m.def("native_cancel", &native_cancel);
  m.def("wake_after", &wake_after);
  m.def("kept_alive", [] { return kept_alive.load(); });
  m.def("signals", [] { return signals.load(); });
  m.def("lambda_task", [](py::object awaitable) -> Task { co_return co_await await_(std::move(awaitable)); });

  ClassBuilder fetcher(m, "Fetcher", "Fixture with a C++ coroutine method and a C++ plain method.");
  fetcher
      .method(
          "__init__", [](py::object self, py::object source) { self.attr("source") = source; }, py::arg("source"))
      .method(
          "fetch",
          [](py::object self, py::object key) -> Task {
            py::object r = co_await await_(call_method(self, name<"source">(), key));
            co_return r;
          },
          py::arg("key"))
      .method(
          "identity", [](py::object, py::object x) { return x; }, py::arg("x"));
  fetcher.finish();

  // Async iteration and an async context manager written in C++.
  ClassBuilder countdown(m, "Countdown", "Counts down from n, one await per step.");
  countdown
      .method(
          "__init__", [](py::object self, long n) { self.attr("n") = n; }, py::arg("n"))
      .method("__aiter__", [](py::object self) { return self; })
      .method("__anext__",
              [](py::object self) -> Task {
                co_await await_(asyncio_sleep()(0));
                long n = self.attr("n").cast<long>();
                if (n == 0) raise_(py::handle(PyExc_StopAsyncIteration));
                self.attr("n") = n - 1;
                co_return n;
              })
      .method("__aenter__",
              [](py::object self) -> Task {
                co_await await_(asyncio_sleep()(0));
                self.attr("entered") = true;
                co_return self;
              })
      .method("__aexit__", [](py::object self, py::object type, py::object, py::object) -> Task {
        co_await await_(asyncio_sleep()(0));
        self.attr("exited") = type;
        co_return py::bool_(!type.is_none() && type.is(py::handle(PyExc_KeyError)));  // swallows KeyError
      });
  countdown.finish();

  ClassBuilder sig(m, "Signatures", "Fixture for the native function type.");
  sig.method(
         "__init__", [](py::object self, py::object value) { self.attr("value") = value; }, py::arg("value") = 0)
      .method("plain", [](py::object, py::object a, py::object b) { return py::make_tuple(a, b); })
      .method(
          "named",
          [](py::object, long a, std::string b, bool flag) { return py::make_tuple(a, b, flag); }, py::arg("a"),
          py::arg("b") = "x", py::kw_only(), py::arg("flag") = false, py::doc("Takes a, b and a flag."))
      .method(
          "no_none", [](py::object, py::object v) { return v; }, py::arg("v").none(false))
      .method(
          "strict", [](py::object, double f) { return f; }, py::arg("f").noconvert())
      .method(
          "fetch",
          [](py::object self, py::object key) -> Task {
            py::object source_call = self.attr("source")(key);
            py::object r = co_await await_(std::move(source_call));
            co_return r;
          },
          py::arg("key"))
      .method("fail", [](py::object) -> py::object { throw py::value_error("native failure"); })
      .classmethod(
          "make", [](py::object cls, py::object value) { return cls(value); }, py::arg("value"))
      .classmethod(
          "make_later", [](py::object cls, py::object value) -> Task { co_return cls(value); }, py::arg("value"))
      .staticmethod(
          "twice_later", [](long x) -> Task { co_return py::int_(2 * x); }, py::arg("x"))
      .staticmethod(
          "twice", [](long x) { return 2 * x; }, py::arg("x"))
      .method("variadic", [](py::object, py::args args) { return args; })
      .method(
          "gather",
          [](py::object, py::object first, py::args rest, py::object key, py::kwargs options) {
            return py::make_tuple(first, rest, key, options);
          },
          py::arg("first"), py::arg("key") = py::none(), "Takes first, *args, key and **kwargs.")
      .method(
          "options", [](py::object, py::object a, py::kwargs options) { return py::make_tuple(a, options); },
          py::arg("a"), py::pos_only())
      .staticmethod(
          "collect", [](py::args items) { return items; }, py::arg("items"))
      .method(
          "same", [](py::object, py::object v) { return v; }, pyrt::arg("v", "int | str"),
          pyrt::result_type{"int | str"}, pyrt::overload{{"int"}, "int"}, pyrt::overload{{"str"}, "str"});
  sig.finish();
}

}  // namespace pyrt
