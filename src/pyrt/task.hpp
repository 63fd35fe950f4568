// Coroutine bridge: C++20 coroutines that Python sees as coroutine objects.
//
//   pyrt::Task fetch(py::object self, py::object key) {
//     pyrt::Held<> client = self.attr(pyrt::name<"_client">());
//     pyrt::Held<> raw = co_await pyrt::await_(pyrt::call_method(client, pyrt::name<"get">(), key));
//     std::string text = co_await pyrt::run_native(&decode, raw.cast<std::string>());
//     co_return text;
//   }
//   cls.method("fetch", &fetch, py::arg("key"));   // ClassBuilder; or pyrt::def, m.def
//
// Calling the bound function returns a native coroutine object (a real type
// with the am_send slot, registered as collections.abc.Coroutine), so
// `await`, asyncio.run, create_task, gather and wait_for accept it.
//
// Inside a Task:
//   co_await pyrt::await_(awaitable)      any Python awaitable -> py::object; delegates
//                                         like `yield from` (throw/close reach it)
//   co_await other_task(...)              another pyrt::Task, run in the same driver
//   co_await pyrt::to_thread(fn, args...) a blocking Python callable on the default
//                                         executor (asyncio.to_thread) -> py::object
//   co_await pyrt::run_native(fn, args...) native work on the default executor
//                                         with the GIL released -> fn's result
//   co_return value;                      a py::object or anything py::cast takes
//
// A Python error raised by an awaited object arrives as py::error_already_set.
// Errors leaving the body reach Python as pybind11 translates them; chain with
// pyrt::raise_from / pyrt::raise_ (a C++ throw sets neither __cause__ nor
// __context__).
//
// Rules of use:
// - Take parameters by value (py::object, std::string, ...): a suspended
//   frame outlives the caller, so references would dangle (methods and
//   pyrt::def functions refuse reference parameters at compile time).
// - co_await cannot appear inside a catch block (C++): note the error there
//   and await after it.
// - End every path with co_return (co_return py::none() for None).
// - Work given to run_native gets its data as arguments (moved in) and must
//   not touch Python objects: it runs without the GIL, and may still be
//   running after the awaiting coroutine was cancelled.
// - GCC 12 miscompiles aggregate initialisation inside a co_await
//   expression (a struct without constructors written `T{...}`, or a lambda
//   with owning captures): its members are destroyed twice. Build such
//   values in a statement of their own before the co_await.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <tuple>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace pyrt {

namespace py = pybind11;

class Task;

namespace detail {

class TaskPromise;

// One suspension on a Python awaitable. While the frame is suspended the
// driver sends into `iter`; when `iter` finishes it stores the outcome here
// and resumes `frame`.
struct Waiter {
  PyObject* iter = nullptr;   // owned: the awaited iterator
  PyObject* value = nullptr;  // owned: the value to yield out, later the result
  bool failed = false;        // the outcome is the pending Python error
  std::coroutine_handle<> frame;
  TaskPromise* promise = nullptr;  // the suspended frame's promise

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    Py_XDECREF(iter);
    Py_XDECREF(value);
  }
};

// State shared by the frames of one chain of Tasks run by one Python
// coroutine object: which Waiter the innermost frame is suspended on.
struct Driver {
  Waiter* waiting = nullptr;
};

class TaskPromise;
using TaskHandle = std::coroutine_handle<TaskPromise>;

// --- what a frame holds, for the garbage collector ----------------------------
//
// A suspended frame keeps Python references in its parameters and in its
// locals. The coroutine object reports them to the collector through a
// registry kept by each frame's promise: the parameters are registered when
// the frame is made (any number of them; py::object and its subclasses,
// std::optional and std::vector of them), locals declared as pyrt::Held
// register themselves with the frame that is running when they are made and
// leave when destroyed. The coroutine object visits the registries of its
// root frame and of every nested frame it is awaiting, but only while no
// frame runs: then every registered reference is owned by a frame.

// How to visit the Python references inside a value of type T (none by default).
template <typename T, typename = void>
struct FrameRefs {
  static constexpr bool holds = false;
};
template <typename T>
struct FrameRefs<T, std::enable_if_t<std::is_base_of_v<py::object, T>>> {
  static constexpr bool holds = true;
  static int visit(const T& v, visitproc visit, void* arg) {
    Py_VISIT(v.ptr());
    return 0;
  }
};
template <typename T>
struct FrameRefs<std::optional<T>, std::enable_if_t<FrameRefs<T>::holds>> {
  static constexpr bool holds = true;
  static int visit(const std::optional<T>& v, visitproc visit, void* arg) {
    return v ? FrameRefs<T>::visit(*v, visit, arg) : 0;
  }
};
template <typename T>
struct FrameRefs<std::vector<T>, std::enable_if_t<FrameRefs<T>::holds>> {
  static constexpr bool holds = true;
  static int visit(const std::vector<T>& v, visitproc visit, void* arg) {
    for (const T& item : v)
      if (int r = FrameRefs<T>::visit(item, visit, arg)) return r;
    return 0;
  }
};

// A type of one's own reports its Python references with a member
// `int visit_refs(visitproc visit, void* arg) const`.
template <typename T>
struct FrameRefs<T, std::void_t<decltype(std::declval<const T&>().visit_refs(std::declval<visitproc>(),
                                                                              std::declval<void*>()))>> {
  static constexpr bool holds = true;
  static int visit(const T& v, visitproc visit, void* arg) { return v.visit_refs(visit, arg); }
};

// One registered value of a frame (a parameter, or a pyrt::Held local).
struct FrameRef {
  const void* at = nullptr;
  int (*visit)(const void* at, visitproc visit, void* arg) = nullptr;
  FrameRef* prev = nullptr;  // links of the frame's list of locals
  FrameRef* next = nullptr;
};

template <typename T>
int visit_as(const void* at, visitproc visit, void* arg) {
  return FrameRefs<T>::visit(*static_cast<const T*>(at), visit, arg);
}

// The promise of the frame running on this thread (null outside frames).
TaskPromise*& running_frame() noexcept;

// Makes `p` the running frame until destroyed, then restores the previous one.
class RunningFrame {
 public:
  explicit RunningFrame(TaskPromise* p) noexcept : saved_(std::exchange(running_frame(), p)) {}
  ~RunningFrame() { running_frame() = saved_; }
  RunningFrame(const RunningFrame&) = delete;
  RunningFrame& operator=(const RunningFrame&) = delete;

 private:
  TaskPromise* saved_;
};

template <typename T>
class HeldBase;
template <typename T>
inline constexpr bool is_held = false;
template <typename T>
inline constexpr bool is_held<HeldBase<T>> = true;

// Starts awaiting `awaitable`: takes its iterator and sends None once.
// Returns true when that already finished (result or error in `w`).
bool start_await(Waiter& w, py::handle awaitable);

// Suspension on a Python awaitable (base of the awaiters below).
class PyAwaiter {
 public:
  PyAwaiter() = default;
  PyAwaiter(const PyAwaiter&) = delete;
  PyAwaiter& operator=(const PyAwaiter&) = delete;

  void await_suspend(TaskHandle h) noexcept;

 protected:
  // The awaited object's result; raises its Python error.
  py::object take_result() {
    if (w_.failed) {
      w_.failed = false;
      throw py::error_already_set();
    }
    PyObject* v = std::exchange(w_.value, nullptr);
    return v ? py::reinterpret_steal<py::object>(v) : py::none();
  }
  Waiter w_;
};

// co_await pyrt::await_(obj)
class Awaiting : public PyAwaiter {
 public:
  explicit Awaiting(py::object awaitable) noexcept : awaitable_(std::move(awaitable)) {}
  // Like Python's `await`, keeps only the iterator once it has it.
  bool await_ready() { return start_await(w_, py::object(std::move(awaitable_))); }
  py::object await_resume() { return take_result(); }

 private:
  py::object awaitable_;
};

// Native work handed to an executor thread.
class NativeJob {
 public:
  virtual ~NativeJob() = default;
  virtual void run() noexcept = 0;  // called without the GIL
  std::exception_ptr error;
};

// loop.run_in_executor(None, <runs job without the GIL>) on the running loop.
py::object submit_native(std::shared_ptr<NativeJob> job);

template <typename F, typename... Args>
class NativeCall : public PyAwaiter {
 public:
  using result_type = std::invoke_result_t<F&, Args&&...>;

 private:
  struct Job final : NativeJob {
    template <typename... A>
    explicit Job(F f, A&&... a) : fn(f), args(std::forward<A>(a)...) {}
    void run() noexcept override {
      try {
        if constexpr (std::is_void_v<result_type>)
          std::apply(fn, std::move(args));
        else
          value.emplace(std::apply(fn, std::move(args)));
      } catch (...) {
        error = std::current_exception();
      }
    }
    F fn;
    std::tuple<Args...> args;
    std::conditional_t<std::is_void_v<result_type>, bool, std::optional<result_type>> value{};
  };

 public:
  template <typename... A>
  explicit NativeCall(F fn, A&&... args) : job_(std::make_shared<Job>(fn, std::forward<A>(args)...)) {}
  bool await_ready() { return start_await(w_, submit_native(job_)); }
  result_type await_resume() {
    take_result();  // the executor's future: None, or an error such as CancelledError
    if (job_->error) std::rethrow_exception(job_->error);
    if constexpr (!std::is_void_v<result_type>) return std::move(*job_->value);
  }

 private:
  std::shared_ptr<Job> job_;
};

py::handle asyncio_to_thread();

// Turns a Task into the Python coroutine object that runs it (new reference).
py::handle wrap_task(Task&& task);

// First suspension: the frame starts when first resumed, and is the running
// frame from then on.
struct InitialAwaiter {
  TaskPromise* promise;
  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) noexcept {}
  void await_resume() noexcept { running_frame() = promise; }
};

// Final suspension: hand control to the awaiting frame, or back to the driver.
struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  std::coroutine_handle<> await_suspend(TaskHandle h) noexcept;
  void await_resume() noexcept {}
};

class TaskPromise {
 public:
  // Receives the frame's copies of the coroutine's parameters; the owning
  // Python references among them are reported to the garbage collector.
  template <typename... A>
  explicit TaskPromise(A&... params) {
    static_assert(!(... || is_held<std::remove_cv_t<A>>),
                  "pyrt::Task: take parameters as py::object; pyrt::Held is for locals");
    constexpr size_t n = (size_t{0} + ... + (FrameRefs<std::remove_cv_t<A>>::holds ? 1 : 0));
    if constexpr (n > 0) {
      if (n > kInlineParams) spilled_params_ = std::make_unique<FrameRef[]>(n);
      (track(params), ...);
    }
  }
  TaskPromise(const TaskPromise&) = delete;
  TaskPromise& operator=(const TaskPromise&) = delete;
  ~TaskPromise() { Py_XDECREF(result_); }

  // Frames come from a small per-thread cache of recently freed blocks.
  static void* operator new(std::size_t size);
  static void operator delete(void* frame, std::size_t size) noexcept;

  Task get_return_object(std::source_location where = std::source_location::current()) noexcept;
  InitialAwaiter initial_suspend() noexcept { return InitialAwaiter{this}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  template <typename T>
  void return_value(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_base_of_v<py::object, V>)
      result_ = py::object(std::forward<T>(value)).release().ptr();
    else if constexpr (std::is_base_of_v<py::handle, V>)
      result_ = py::handle(value).inc_ref().ptr();
    else
      result_ = py::cast(std::forward<T>(value)).release().ptr();
  }

  // Outcome, taken once by whoever awaited the frame.
  PyObject* take_result() noexcept { return std::exchange(result_, nullptr); }
  std::exception_ptr take_error() noexcept { return std::exchange(error_, {}); }

  Driver* driver = nullptr;
  std::coroutine_handle<> continuation;  // the awaiting Task's frame, if any
  const char* function = nullptr;        // the C++ function, for names and reprs

  TaskPromise* child = nullptr;            // the nested frame this one awaits, if any

  // Visits the Python references of the frame's parameters and held locals.
  int traverse(visitproc visit, void* arg) const {
    const FrameRef* params = spilled_params_ ? spilled_params_.get() : inline_params_;
    for (size_t i = 0; i < params_; ++i)
      if (int r = params[i].visit(params[i].at, visit, arg)) return r;
    for (const FrameRef* h = locals_.next; h && h != &locals_; h = h->next)
      if (int r = h->visit(h->at, visit, arg)) return r;
    return 0;
  }
  // A pyrt::Held local enters and leaves the frame's list.
  void enter(FrameRef& ref) noexcept {
    if (!locals_.next) locals_.next = locals_.prev = &locals_;
    ref.prev = locals_.prev;
    ref.next = &locals_;
    locals_.prev->next = &ref;
    locals_.prev = &ref;
  }

 private:
  template <typename P>
  void track(P& p) noexcept {
    using T = std::remove_cv_t<P>;
    if constexpr (FrameRefs<T>::holds) {
      FrameRef* params = spilled_params_ ? spilled_params_.get() : inline_params_;
      params[params_].at = &p;
      params[params_].visit = &visit_as<T>;
      ++params_;
    }
  }

  static constexpr size_t kInlineParams = 4;
  FrameRef inline_params_[kInlineParams];
  std::unique_ptr<FrameRef[]> spilled_params_;
  size_t params_ = 0;
  FrameRef locals_;  // sentinel of the circular list of held locals

  PyObject* result_ = nullptr;
  std::exception_ptr error_;
};

}  // namespace detail

// Return type of C++ coroutines callable from Python. Owns its frame until
// converted to a Python coroutine object or awaited by another Task.
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise;

  Task() noexcept = default;
  explicit Task(detail::TaskHandle h) noexcept : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  explicit operator bool() const noexcept { return static_cast<bool>(h_); }
  detail::TaskHandle release() noexcept { return std::exchange(h_, {}); }

  // co_await another Task: runs it in the awaiting Task's driver (no Python
  // object, no trip through the event loop).
  class Awaiter {
   public:
    explicit Awaiter(detail::TaskHandle h) noexcept : h_(h) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (outer_) outer_->child = nullptr;
      if (h_) h_.destroy();
    }
    bool await_ready() const noexcept { return !h_; }
    std::coroutine_handle<> await_suspend(detail::TaskHandle outer) noexcept {
      h_.promise().driver = outer.promise().driver;
      h_.promise().continuation = outer;
      outer_ = &outer.promise();
      outer_->child = &h_.promise();
      return h_;
    }
    py::object await_resume();

   private:
    detail::TaskHandle h_;
    detail::TaskPromise* outer_ = nullptr;
  };
  Awaiter operator co_await() && noexcept { return Awaiter(release()); }

 private:
  void reset() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }
  detail::TaskHandle h_;
};

namespace detail {
inline Task TaskPromise::get_return_object(std::source_location where) noexcept {
  function = where.function_name();
  return Task(TaskHandle::from_promise(*this));
}
inline void PyAwaiter::await_suspend(TaskHandle h) noexcept {
  w_.frame = h;
  w_.promise = &h.promise();
  h.promise().driver->waiting = &w_;
}
inline std::coroutine_handle<> FinalAwaiter::await_suspend(TaskHandle h) noexcept {
  std::coroutine_handle<> next = h.promise().continuation;
  return next ? next : std::noop_coroutine();
}
}  // namespace detail

inline py::object Task::Awaiter::await_resume() {
  if (!h_) throw std::logic_error("co_await on an empty pyrt::Task");
  if (outer_) {  // back in the awaiting frame
    detail::running_frame() = outer_;
    outer_->child = nullptr;
    outer_ = nullptr;
  }
  detail::TaskPromise& p = h_.promise();
  if (std::exception_ptr e = p.take_error()) std::rethrow_exception(e);
  PyObject* r = p.take_result();
  return r ? py::reinterpret_steal<py::object>(r) : py::none();
}

// Awaits a Python awaitable (coroutine, Future, Task, object with __await__).
inline detail::Awaiting await_(py::object awaitable) noexcept { return detail::Awaiting(std::move(awaitable)); }

// What a try_await gives: the awaited result, or the Python error it raised.
// co_await cannot sit in a catch block, so error handling that awaits (a
// clean-up call, a retry) tests the outcome instead:
//
//   pyrt::Outcome got = co_await pyrt::try_await(std::move(call));
//   if (!got) {
//     if (!got.matches(PyExc_TimeoutError)) got.raise();
//     co_await pyrt::await_(std::move(cleanup));
//   }
//   co_return got.value;
struct Outcome {
  py::object value;  // the result (None when it failed)
  py::object error;  // the exception instance, or null on success

  explicit operator bool() const noexcept { return !error; }
  // For pyrt::Held<pyrt::Outcome>, an outcome kept across a later await.
  int visit_refs(visitproc visit, void* arg) const {
    Py_VISIT(value.ptr());
    Py_VISIT(error.ptr());
    return 0;
  }
  bool matches(py::handle type) const { return error && PyErr_GivenExceptionMatches(error.ptr(), type.ptr()); }
  // Raises the error again (the same exception object, traceback kept).
  [[noreturn]] void raise() const;
};

namespace detail {
// The pending Python error as an Outcome (the error indicator is cleared).
Outcome caught_error();

class TryAwaiting : public Awaiting {
 public:
  using Awaiting::Awaiting;
  Outcome await_resume() noexcept {
    try {
      return Outcome{Awaiting::await_resume(), py::object()};
    } catch (py::error_already_set& e) {
      e.restore();
      return caught_error();
    }
  }
};

class TryTask : public Task::Awaiter {
 public:
  using Task::Awaiter::Awaiter;
  Outcome await_resume() noexcept {
    try {
      return Outcome{Task::Awaiter::await_resume(), py::object()};
    } catch (py::error_already_set& e) {
      e.restore();
    } catch (...) {
      set_error_from_current();
    }
    return caught_error();
  }

 private:
  static void set_error_from_current() noexcept;
};
}  // namespace detail

// Awaits like await_ (or like co_await on a Task), but never throws: the
// result or the error comes back as an Outcome. Only Python errors (and
// C++ exceptions that pybind11 translates) are caught.
inline detail::TryAwaiting try_await(py::object awaitable) noexcept { return detail::TryAwaiting(std::move(awaitable)); }
inline detail::TryTask try_await(Task&& task) noexcept { return detail::TryTask(task.release()); }

// Runs a blocking Python callable on the loop's default executor with a copy
// of the current context (asyncio.to_thread); resumes with its result.
template <typename... Args>
detail::Awaiting to_thread(py::handle fn, Args&&... args) {
  return detail::Awaiting(detail::asyncio_to_thread()(fn, std::forward<Args>(args)...));
}

// Runs fn(args...) on the loop's default executor with the GIL released and
// resumes with its result; a C++ exception it throws is rethrown at the
// co_await. The arguments are moved into the job.
//
//   auto doc = co_await pyrt::run_native([](std::string text) { return parse(text); }, std::move(text));
//
// The callable must be trivially copyable (a function, or a lambda capturing
// only numbers or pointers): data goes in as arguments. The work runs without
// the GIL and may outlive a cancelled await, so it must own what it uses (and
// GCC 12 miscompiles lambdas with owning captures inside co_await).
namespace detail {
// Argument types native work must not get: Python objects and handles (used
// without the GIL), and views of memory the caller owns (a std::string_view
// or std::span of a Python object's buffer may be freed or moved while the
// work runs, and the work may outlive a cancelled await). Containers of them
// are refused alike.
template <typename T>
struct unsafe_native_arg
    : std::bool_constant<std::is_base_of_v<py::handle, T> || std::is_same_v<T, PyObject*> ||
                         std::is_same_v<T, const PyObject*>> {};
template <typename C, typename Tr>
struct unsafe_native_arg<std::basic_string_view<C, Tr>> : std::true_type {};
template <typename T, std::size_t N>
struct unsafe_native_arg<std::span<T, N>> : std::true_type {};
template <typename T>
struct unsafe_native_arg<std::optional<T>> : unsafe_native_arg<T> {};
template <typename T, typename A>
struct unsafe_native_arg<std::vector<T, A>> : unsafe_native_arg<T> {};
template <typename A, typename B>
struct unsafe_native_arg<std::pair<A, B>> : std::bool_constant<unsafe_native_arg<A>::value || unsafe_native_arg<B>::value> {};
template <typename... T>
struct unsafe_native_arg<std::tuple<T...>> : std::bool_constant<(... || unsafe_native_arg<T>::value)> {};
}  // namespace detail

template <typename F, typename... Args>
detail::NativeCall<F, std::decay_t<Args>...> run_native(F fn, Args&&... args) {
  static_assert(!(... || detail::unsafe_native_arg<std::decay_t<Args>>::value),
                "pyrt::run_native: the work runs without the GIL and may outlive the await: pass owned "
                "native values (std::string, std::vector<float>, ...), not Python objects, handles or views");
  static_assert(std::is_trivially_copyable_v<F>,
                "pyrt::run_native: pass data as arguments, not as lambda captures "
                "(the callable must be trivially copyable)");
  static_assert(!(... || (std::is_aggregate_v<std::decay_t<Args>> && !std::is_trivially_copyable_v<std::decay_t<Args>>)),
                "pyrt::run_native: GCC 12 miscompiles aggregate temporaries inside co_await; "
                "give the argument type a constructor or pass a std::shared_ptr");
  return detail::NativeCall<F, std::decay_t<Args>...>(fn, std::forward<Args>(args)...);
}

// A Python reference kept in a local of a coroutine across suspensions, where
// the garbage collector sees it (a plain py::object local is invisible to it,
// so a reference cycle through it would never be collected):
//
//   pyrt::Held<> span = start_span(...);          // py::object
//   pyrt::Held<py::list> batches = split(...);
//   pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(...);
//   co_await pyrt::await_(...);
//
// Any type the frame registry can visit may be held: py::object and its
// subclasses, std::optional and std::vector of them, and a type of one's own
// with a `visit_refs` member (see FrameRefs).
//
// It registers with the frame running when it is made (it is a plain object
// outside frames); declare it in the coroutine's body, not as a parameter
// (parameters are registered already) nor in a container that leaves the frame.
namespace detail {
template <typename T>
class HeldBase : public T {
 public:
  static_assert(FrameRefs<T>::holds,
                "pyrt::Held holds a py::object or a subclass, a std::optional or std::vector of them, or a type "
                "with a visit_refs member");
  HeldBase() { enter(); }
  // Converts from whatever makes a T (an object, an attribute or item accessor, ...).
  template <typename U, typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<U>, HeldBase> &&
                                                     std::is_constructible_v<T, U&&>>>
  HeldBase(U&& value) : T(std::forward<U>(value)) {  // NOLINT: converting, as T's are
    enter();
  }
  HeldBase(const HeldBase& other) : T(other) { enter(); }
  HeldBase(HeldBase&& other) noexcept : T(std::move(static_cast<T&>(other))) { enter(); }
  HeldBase& operator=(const HeldBase& other) {
    T::operator=(other);
    return *this;
  }
  HeldBase& operator=(HeldBase&& other) noexcept {
    T::operator=(std::move(static_cast<T&>(other)));
    return *this;
  }
  template <typename U, typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<U>, HeldBase> &&
                                                     std::is_constructible_v<T, U&&>>>
  HeldBase& operator=(U&& value) {
    T::operator=(T(std::forward<U>(value)));
    return *this;
  }
  ~HeldBase() {
    if (ref_.prev) {
      ref_.prev->next = ref_.next;
      ref_.next->prev = ref_.prev;
    }
  }

 private:
  void enter() noexcept {
    ref_.at = static_cast<const T*>(this);
    ref_.visit = &visit_as<T>;
    if (TaskPromise* frame = running_frame()) frame->enter(ref_);
  }
  FrameRef ref_;
};
}  // namespace detail

template <typename T = py::object>
using Held = detail::HeldBase<T>;

// Raise `exc` (an exception instance or class, or a class and a message)
// with __cause__ set, like `raise exc from cause`; __context__ is the Python
// error being handled by the enclosing C++ catch, if any.
[[noreturn]] void raise_from(py::handle exc, const py::error_already_set& cause);
[[noreturn]] void raise_from(py::handle type, std::string_view message, const py::error_already_set& cause);
// `cause` is an exception instance, or None for `raise exc from None`.
[[noreturn]] void raise_from(py::handle exc, py::handle cause);
[[noreturn]] void raise_from(py::handle type, std::string_view message, py::handle cause);
// Like a Python `raise exc` inside an except block: __context__ is the
// Python error being handled by the enclosing C++ catch, if any.
[[noreturn]] void raise_(py::handle exc);
[[noreturn]] void raise_(py::handle type, std::string_view message);

}  // namespace pyrt

namespace pybind11::detail {
// A bound function returning pyrt::Task returns a Python coroutine object.
template <>
struct type_caster<pyrt::Task> {
  PYBIND11_TYPE_CASTER(pyrt::Task, const_name("collections.abc.Coroutine"));
  bool load(handle, bool) { return false; }  // Tasks are made in C++ only
  static handle cast(pyrt::Task&& task, return_value_policy, handle) { return pyrt::detail::wrap_task(std::move(task)); }
};
}  // namespace pybind11::detail
