// Wake-ups of the event loop by native work that runs on threads of its own
// (a thread pool), without a thread waiting for it and without the GIL:
//
//   std::shared_ptr<pyrt::Wake> wake = pyrt::Wake::make();   // nullptr: no descriptor to be had
//   ... start the work, handing it `wake`; its last step calls wake->signal() ...
//   py::object done = pyrt::await_wake(wake, keep);          // on the loop thread
//   co_await pyrt::await_(std::move(done));                   // resumes once signalled
//
// signal() writes to a descriptor the running loop watches (add_reader), so
// the thread that ends the work touches no Python object; the loop then
// completes a future and the awaiting coroutine resumes there. A loop that
// cannot watch descriptors gets the same awaitable from a worker thread
// that waits for the signal.
//
// A cancelled await does not stop the work: the work must own what it uses,
// or it is kept by `keep`, which the loop's side holds until the work has
// signalled (when that side is dropped before, with its loop closed, it
// waits for the signal with the GIL released). The work must signal exactly
// once, also when it fails (it keeps its error for the coroutine to read).
#pragma once

#include <atomic>
#include <memory>

#include <pybind11/pybind11.h>

namespace pyrt {

namespace py = pybind11;

class Wake {
 public:
  // A new wake-up, or nullptr when no descriptor can be made.
  static std::shared_ptr<Wake> make();
  explicit Wake(int fd) noexcept : fd_(fd) {}
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Any thread, without the GIL; once.
  void signal() noexcept;
  bool signalled() const noexcept { return signalled_.load(std::memory_order_acquire); }
  // Blocks until signalled (the caller has released the GIL).
  void wait() const noexcept { signalled_.wait(false, std::memory_order_acquire); }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::atomic<bool> signalled_{false};
};

// On the thread of the running loop: an awaitable completed (with None) on
// the loop once `wake` is signalled. `keep` is held until then.
py::object await_wake(std::shared_ptr<Wake> wake, std::shared_ptr<void> keep = {});

}  // namespace pyrt
