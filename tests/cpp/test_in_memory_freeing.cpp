// The freeing thread: one free at a time and few waiting behind it, a free
// under way finished before the process exits, and a forked child that
// frees on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/in_memory/freeing.hpp"

using namespace vorn::core::in_memory;
using namespace std::chrono_literals;

namespace {

// A gate a free waits at until it is opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_reached() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

struct Held : Disposable {
  Held(Gate* gate, std::atomic<int>* freed) : gate(gate), freed(freed) {}
  ~Held() override {
    if (gate) gate->pass();
    if (freed) ++*freed;
  }
  Gate* gate;
  std::atomic<int>* freed;
};

// Waits for a child for at most `limit`; its exit status, or -1 when it had
// to be killed (it hung).
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(5ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

// One free under way and two waiting behind it (a store's table and
// index): a fourth hand-over waits until one of them is being freed.
TEST(InMemoryFreeing, FreesDoNotPileUp) {
  Gate gate;
  std::atomic<int> freed{0};
  free_aside_item(std::make_unique<Held>(&gate, &freed));
  gate.wait_reached();  // the first free is under way (and stays so)
  free_aside_item(std::make_unique<Held>(nullptr, &freed));
  free_aside_item(std::make_unique<Held>(nullptr, &freed));
  std::atomic<bool> handed{false};
  std::thread fourth([&] {
    free_aside_item(std::make_unique<Held>(nullptr, &freed));
    handed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(handed.load());
  EXPECT_EQ(freed.load(), 0);
  gate.release();
  fourth.join();
  EXPECT_TRUE(handed.load());
  wait_for_frees();
  EXPECT_EQ(freed.load(), 4);
}

TEST(InMemoryFreeing, FreesAMovedStructureAside) {
  std::vector<std::vector<int>> rows(20'000, std::vector<int>(4, 1));
  free_aside(std::move(rows));
  wait_for_frees();
  SUCCEED();
}

// A child exits while its free is under way: the exit waits for the free.
TEST(InMemoryFreeing, ExitWaitsForAFreeUnderWay) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    struct Slow : Disposable {
      explicit Slow(int fd) : fd(fd) {}
      ~Slow() override {
        std::this_thread::sleep_for(200ms);
        const char done = 'F';
        if (write(fd, &done, 1) != 1) _exit(3);
      }
      int fd;
    };
    free_aside_item(std::make_unique<Slow>(fds[1]));
    std::exit(0);
  }
  close(fds[1]);
  EXPECT_EQ(wait_child(pid, 20s), 0);
  char got = 0;
  EXPECT_EQ(read(fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'F');
  close(fds[0]);
}

// Forked while the parent's free is under way (its thread holding the
// parent's freer busy): the child, without that thread, frees on its own.
TEST(InMemoryFreeing, AChildForkedDuringAFreeFreesOnItsOwn) {
  Gate gate;
  std::atomic<int> freed{0};
  free_aside_item(std::make_unique<Held>(&gate, &freed));
  gate.wait_reached();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> child_freed{0};
    free_aside_item(std::make_unique<Held>(nullptr, &child_freed));
    wait_for_frees();
    _exit(child_freed.load() == 1 ? 0 : 1);
  }
  EXPECT_EQ(wait_child(pid, 20s), 0);
  gate.release();
  wait_for_frees();
  EXPECT_EQ(freed.load(), 1);
}
