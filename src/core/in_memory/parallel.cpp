#include "core/in_memory/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "core/in_memory/tuning.hpp"

namespace vorn::core::in_memory {

namespace {

// Workers wait for a new generation, take parts until none is left and
// report when the last part is done. The pool is never destroyed (its
// threads may be waiting when the process exits); a child made by fork()
// has none of its parent's threads, so it makes a pool of its own.
//
// It has one thread per part a job runs at once: a job with a waiting
// caller lets one thread fewer join it (the caller takes parts), a job
// started without one (start_parts) lets every thread join.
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
    if (workers_.empty() || busy_.exchange(true, std::memory_order_acquire)) {
      for (std::size_t p = 0; p < parts; ++p) fn(p);  // another job holds the pool: this one runs alone
      return;
    }
    auto job = std::make_shared<Job>(&fn, parts, workers_.size() - 1);
    publish(job);
    take_parts(job);
    {
      // Done when every part is (a worker still inside the job takes no part of it).
      std::unique_lock<std::mutex> lock(mu_);
      done_.wait(lock, [&] { return job->remaining == 0; });
      if (job_ == job) job_ = nullptr;
    }
    busy_.store(false, std::memory_order_release);
    for (std::exception_ptr& e : job->errors)
      if (e) std::rethrow_exception(e);
  }

  bool start(std::size_t parts, std::function<void(std::size_t)> fn, std::function<void(std::exception_ptr)> done) {
    if (parts == 0 || workers_.empty() || busy_.exchange(true, std::memory_order_acquire)) return false;
    auto job = std::make_shared<Job>(nullptr, parts, workers_.size());
    job->owned = std::move(fn);
    job->fn = &job->owned;
    job->done = std::move(done);
    publish(job);
    return true;
  }

 private:
  struct Job {
    Job(const std::function<void(std::size_t)>* fn, std::size_t parts, std::size_t max_workers)
        : fn(fn), parts(parts), max_workers(max_workers), remaining(parts), errors(parts) {}
    const std::function<void(std::size_t)>* fn;
    std::function<void(std::size_t)> owned;               // the parts' work of a job without a caller
    std::function<void(std::exception_ptr)> done;         // its report, by the thread finishing last
    std::size_t parts;
    std::size_t max_workers;                              // how many of the pool's threads may join
    std::atomic<std::size_t> next{0};
    std::size_t remaining;  // guarded by mu_
    std::size_t users = 0;  // workers that joined, guarded by mu_
    std::vector<std::exception_ptr> errors;
  };

  void publish(const std::shared_ptr<Job>& job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = job;
      ++generation_;
    }
    wake_.notify_all();
  }

  void take_parts(const std::shared_ptr<Job>& job) {
    std::size_t finished = 0;
    for (;;) {
      const std::size_t p = job->next.fetch_add(1, std::memory_order_relaxed);
      if (p >= job->parts) break;
      try {
        (*job->fn)(p);
      } catch (...) {
        job->errors[p] = std::current_exception();
      }
      ++finished;
    }
    if (finished == 0) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      job->remaining -= finished;
      last = job->remaining == 0;
      if (last && job->done && job_ == job) job_ = nullptr;
    }
    if (!last) return;
    if (!job->done) {
      done_.notify_all();
      return;
    }
    // A job without a caller: the pool is free again before it reports.
    std::exception_ptr first;
    for (std::exception_ptr& e : job->errors)
      if (e) {
        first = e;
        break;
      }
    busy_.store(false, std::memory_order_release);
    job->done(first);
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [&] { return generation_ != seen && job_ != nullptr; });
        seen = generation_;
        if (job_->users >= job_->max_workers) continue;
        job = job_;
        ++job->users;
      }
      take_parts(job);
    }
  }

  const pid_t pid_;
  std::vector<std::thread> workers_;
  std::atomic<bool> busy_{false};  // one job at a time
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::shared_ptr<Job> job_;  // the running job, guarded by mu_
  std::uint64_t generation_ = 0;
};

std::mutex pool_mu;
Pool* pool = nullptr;

Pool& the_pool() {
  std::lock_guard<std::mutex> lock(pool_mu);
  if (!pool || pool->pid() != ::getpid()) pool = new Pool(parallel_width());  // an old one is left as it is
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
    return std::clamp<std::size_t>(cores, 1, kMaxScanThreads);
  }();
  return width;
}

std::size_t parts_for(std::size_t items, std::size_t per_part) {
  return std::clamp<std::size_t>(items / std::max<std::size_t>(per_part, 1), 1, parallel_width());
}

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& fn) {
  if (parts == 0) return;
  if (parts == 1 || parallel_width() == 1) {
    for (std::size_t p = 0; p < parts; ++p) fn(p);  // no pool needed: the first error surfaces as it is
    return;
  }
  the_pool().run(parts, fn);
}

bool start_parts(std::size_t parts, std::function<void(std::size_t)> fn, std::function<void(std::exception_ptr)> done) {
  if (parallel_width() == 1) return false;
  return the_pool().start(parts, std::move(fn), std::move(done));
}

}  // namespace vorn::core::in_memory
