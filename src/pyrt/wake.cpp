#include "pyrt/wake.hpp"

#include <cerrno>
#include <cstdint>

#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include "pyrt/closure.hpp"
#include "pyrt/imports.hpp"

namespace pyrt {

namespace {

Lazy get_running_loop{"asyncio", "get_running_loop"};

constexpr const char* kWatchCapsule = "pyrt.WakeWatch";

// The loop's side of a wake-up: what it keeps until the work has signalled.
struct WakeWatch {
  std::shared_ptr<Wake> wake;
  std::shared_ptr<void> keep;
  ~WakeWatch() {
    if (wake && !wake->signalled() && keep) {
      // Dropped (its loop closed) while the work runs: what the work uses
      // must outlive it.
      Py_BEGIN_ALLOW_THREADS wake->wait();
      Py_END_ALLOW_THREADS
    }
  }
};

void drop_watch(PyObject* capsule) {
  delete static_cast<WakeWatch*>(PyCapsule_GetPointer(capsule, kWatchCapsule));
}

WakeWatch& watch_of(PyObject* capsule) {
  return *static_cast<WakeWatch*>(PyCapsule_GetPointer(capsule, kWatchCapsule));
}

// The loop's reader callback: captures (watch, future, loop).
PyObject* on_readable(PyObject* const* captures, PyObject* const*, size_t, PyObject*) {
  try {
    WakeWatch& watch = watch_of(captures[0]);
    std::uint64_t count = 0;
    const ssize_t got = ::read(watch.wake->fd(), &count, sizeof count);
    (void)got;  // nothing to read: not signalled yet
    if (!watch.wake->signalled()) Py_RETURN_NONE;
    py::handle future = captures[1], loop = captures[2];
    loop.attr("remove_reader")(watch.wake->fd());
    if (!future.attr("done")().cast<bool>()) future.attr("set_result")(py::none());
    watch.keep.reset();
    Py_RETURN_NONE;
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

// A worker thread's wait, for a loop that cannot watch descriptors: captures (watch).
PyObject* wait_signalled(PyObject* const* captures, PyObject* const*, size_t, PyObject*) {
  WakeWatch& watch = watch_of(captures[0]);
  Py_BEGIN_ALLOW_THREADS watch.wake->wait();
  Py_END_ALLOW_THREADS
  watch.keep.reset();
  Py_RETURN_NONE;
}

}  // namespace

std::shared_ptr<Wake> Wake::make() {
#ifdef __linux__
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::make_shared<Wake>(fd);
#else
  return nullptr;
#endif
}

Wake::~Wake() {
  if (fd_ >= 0) ::close(fd_);
}

void Wake::signal() noexcept {
  signalled_.store(true, std::memory_order_release);
  signalled_.notify_all();
  const std::uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(fd_, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

py::object await_wake(std::shared_ptr<Wake> wake, std::shared_ptr<void> keep) {
  py::object loop = get_running_loop()();
  py::object future = loop.attr("create_future")();
  auto* watch = new WakeWatch{std::move(wake), std::move(keep)};
  PyObject* raw = PyCapsule_New(watch, kWatchCapsule, drop_watch);
  if (!raw) {
    delete watch;  // (waits for the work when it is still running)
    throw py::error_already_set();
  }
  py::object capsule = py::reinterpret_steal<py::object>(raw);
  const int fd = watch->wake->fd();
  py::object callback = closure(&on_readable, {capsule, future, loop});
  try {
    loop.attr("add_reader")(fd, callback);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_NotImplementedError)) throw;
    return loop.attr("run_in_executor")(py::none(), closure(&wait_signalled, {capsule}));
  }
  return future;
}

}  // namespace pyrt
