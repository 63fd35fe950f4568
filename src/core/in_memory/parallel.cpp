#include "core/in_memory/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace vorn::core::in_memory {

namespace {

// Workers wait for a new generation, take parts until none is left and
// report when the last part is done. The pool is never destroyed (its
// threads may be waiting when the process exits); a child made by fork()
// has none of its parent's threads, so it makes a pool of its own.
class Pool {
 public:
  explicit Pool(std::size_t threads) : pid_(::getpid()) {
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the caller takes more parts
      }
    }
    for (std::thread& t : workers_) t.detach();
  }

  pid_t pid() const { return pid_; }

  void run(std::size_t parts, const std::function<void(std::size_t)>& fn) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock() || workers_.empty()) {
      for (std::size_t p = 0; p < parts; ++p) fn(p);  // another job holds the pool: this one runs alone
      return;
    }
    Job job(&fn, parts);
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    take_parts(job);
    {
      // Done when every part is and no worker still holds the job.
      std::unique_lock<std::mutex> lock(mu_);
      job_ = nullptr;
      done_.wait(lock, [&] { return job.remaining == 0 && job.users == 0; });
    }
    for (std::exception_ptr& e : job.errors)
      if (e) std::rethrow_exception(e);
  }

 private:
  struct Job {
    Job(const std::function<void(std::size_t)>* fn, std::size_t parts)
        : fn(fn), parts(parts), remaining(parts), errors(parts) {}
    const std::function<void(std::size_t)>* fn;
    std::size_t parts;
    std::atomic<std::size_t> next{0};
    std::size_t remaining;  // guarded by mu_
    std::size_t users = 0;  // workers inside the job, guarded by mu_
    std::vector<std::exception_ptr> errors;
  };

  void take_parts(Job& job) {
    std::size_t finished = 0;
    for (;;) {
      const std::size_t p = job.next.fetch_add(1, std::memory_order_relaxed);
      if (p >= job.parts) break;
      try {
        (*job.fn)(p);
      } catch (...) {
        job.errors[p] = std::current_exception();
      }
      ++finished;
    }
    if (finished == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    job.remaining -= finished;
    if (job.remaining == 0) done_.notify_all();
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      Job* job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [&] { return generation_ != seen && job_ != nullptr; });
        seen = generation_;
        job = job_;
        ++job->users;
      }
      take_parts(*job);
      std::lock_guard<std::mutex> lock(mu_);
      if (--job->users == 0) done_.notify_all();
    }
  }

  const pid_t pid_;
  std::vector<std::thread> workers_;
  std::mutex busy_;  // one job at a time
  std::mutex mu_;
  std::condition_variable wake_, done_;
  Job* job_ = nullptr;  // the running job, guarded by mu_
  std::uint64_t generation_ = 0;
};

std::mutex pool_mu;
Pool* pool = nullptr;

Pool& the_pool() {
  std::lock_guard<std::mutex> lock(pool_mu);
  if (!pool || pool->pid() != ::getpid()) pool = new Pool(parallel_width() - 1);  // an old one is left as it is
  return *pool;
}

}  // namespace

std::size_t parallel_width() {
  static const std::size_t width = [] {
    std::size_t cores = std::thread::hardware_concurrency();
#ifdef __linux__
    // The cores this process may run on (a container or an affinity mask may allow fewer).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0)
      cores = static_cast<std::size_t>(CPU_COUNT(&allowed));
#endif
    return std::clamp<std::size_t>(cores, 1, 8);
  }();
  return width;
}

std::size_t parts_for(std::size_t items, std::size_t per_part) {
  return std::clamp<std::size_t>(items / std::max<std::size_t>(per_part, 1), 1, parallel_width());
}

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& fn) {
  if (parts == 0) return;
  if (parts == 1 || parallel_width() == 1) {
    fn(0);  // no pool needed: its error surfaces as it is
    return;
  }
  the_pool().run(parts, fn);
}

}  // namespace vorn::core::in_memory
