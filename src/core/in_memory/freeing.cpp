#include "core/in_memory/freeing.hpp"

#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorn::core::in_memory {

namespace {

// The freeing thread and what waits for it. Never destroyed: the thread may be
// waiting on it when the process exits.
class Freer {
 public:
  // False when no thread could be made.
  bool start() {
    try {
      std::thread([this] { work(); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void hand_over(std::unique_ptr<Disposable> item) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return waiting_.size() < kMaxWaitingFrees; });
    waiting_.push_back(std::move(item));
    wake_.notify_one();
  }

  void wait_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return waiting_.empty() && !busy_; });
  }

 private:
  void work() {
    for (;;) {
      std::unique_ptr<Disposable> item;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [&] { return !waiting_.empty(); });
        item = std::move(waiting_.front());
        waiting_.pop_front();
        busy_ = true;
        room_.notify_all();
      }
      item.reset();
      bool last;
      {
        std::lock_guard<std::mutex> lock(mu_);
        last = waiting_.empty();
      }
#if defined(__GLIBC__)
      // Once nothing else waits: what the frees left unused goes back to the
      // system (the allocator would keep it, about the size of what was
      // freed, for this process).
      if (last) malloc_trim(0);
#else
      (void)last;
#endif
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = false;
      room_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, room_;
  std::deque<std::unique_ptr<Disposable>> waiting_;  // handed over, not yet being freed
  bool busy_ = false;                                // one is being freed
};

// The process's freer, made on first use. A forked child forgets its
// parent's (whose thread it lacks, and whose lock that thread may have held
// at the fork) and makes its own.
std::mutex freer_mu;
Freer* freer = nullptr;

void before_fork() { freer_mu.lock(); }
void after_fork_in_parent() { freer_mu.unlock(); }
void after_fork_in_child() {
  freer = nullptr;  // left as it is (its thread is not in this process)
  freer_mu.unlock();
}

Freer* the_freer() {
  std::lock_guard<std::mutex> lock(freer_mu);
  static const bool hooks = [] {
    if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) return false;
    // at exit a free under way ends before the process's own objects go
    return std::atexit(wait_for_frees) == 0;
  }();
  if (!hooks) return nullptr;  // without them a free under way could outlive a fork or the exit
  if (!freer) {
    auto made = std::make_unique<Freer>();
    if (made->start()) freer = made.release();  // else freed here, and tried again next time
  }
  return freer;
}

}  // namespace

void free_aside_item(std::unique_ptr<Disposable> item) noexcept {
  if (!item) return;
  try {
    if (Freer* f = the_freer()) {
      f->hand_over(std::move(item));  // a hand-over that fails frees it on the way out
      return;
    }
  } catch (...) {
  }
  item.reset();
}

void wait_for_frees() {
  Freer* f;
  {
    std::lock_guard<std::mutex> lock(freer_mu);
    f = freer;
  }
  if (f) f->wait_idle();
}

}  // namespace vorn::core::in_memory
