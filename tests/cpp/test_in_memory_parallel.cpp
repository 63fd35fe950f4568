// The scan pool's jobs without a waiting caller: every part run once, one
// report by the thread that ends the last part (with the error of the
// lowest-numbered failing part), and one job at a time (another is refused,
// a waiting caller's job then runs on that caller).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/in_memory/parallel.hpp"

namespace mem = vorn::core::in_memory;

namespace {

struct Report {
  std::promise<std::exception_ptr> error;
  std::atomic<int> calls{0};
};

// Starts `parts` parts running `fn`; the report arrives in the returned future.
std::shared_ptr<Report> start(std::size_t parts, std::function<void(std::size_t)> fn, bool& started) {
  auto report = std::make_shared<Report>();
  started = mem::start_parts(parts, std::move(fn), [report](std::exception_ptr e) {
    if (report->calls.fetch_add(1) == 0) report->error.set_value(e);
  });
  return report;
}

std::string message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

}  // namespace

TEST(InMemoryParallel, AJobWithoutACallerRunsEveryPartOnceAndReportsOnce) {
  if (mem::parallel_width() == 1) GTEST_SKIP() << "one core: the pool has no threads";
  for (std::size_t parts : {1u, 2u, 7u, 32u, 200u}) {
    auto runs = std::make_shared<std::vector<std::atomic<int>>>(parts);
    bool started = false;
    auto report = start(parts, [runs](std::size_t p) { (*runs)[p].fetch_add(1); }, started);
    ASSERT_TRUE(started) << parts;
    auto got = report->error.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << parts;
    EXPECT_EQ(got.get(), nullptr);
    for (std::size_t p = 0; p < parts; ++p) EXPECT_EQ((*runs)[p].load(), 1) << parts << " part " << p;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(report->calls.load(), 1) << parts;
  }
}

TEST(InMemoryParallel, TheReportCarriesTheLowestNumberedPartsError) {
  if (mem::parallel_width() == 1) GTEST_SKIP() << "one core: the pool has no threads";
  bool started = false;
  auto report = start(
      16,
      [](std::size_t p) {
        if (p == 11) throw std::runtime_error("part 11");
        if (p == 4) throw std::out_of_range("part 4");
      },
      started);
  ASSERT_TRUE(started);
  auto got = report->error.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(message_of(got.get()), "part 4");
}

TEST(InMemoryParallel, OneJobAtATime) {
  if (mem::parallel_width() == 1) GTEST_SKIP() << "one core: the pool has no threads";
  auto gate = std::make_shared<std::counting_semaphore<>>(0);
  auto entered = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t parts = mem::parallel_width();
  bool started = false;
  auto report = start(parts, [gate, entered](std::size_t) {
    entered->fetch_add(1);
    gate->acquire();
  }, started);
  ASSERT_TRUE(started);
  while (entered->load() == 0) std::this_thread::yield();

  // While it runs, another job without a caller is refused...
  bool second = true;
  start(1, [](std::size_t) {}, second);
  EXPECT_FALSE(second);
  // ...and a caller's job runs wholly on that caller.
  std::vector<std::thread::id> ran_on(8);
  mem::run_parts(8, [&](std::size_t p) { ran_on[p] = std::this_thread::get_id(); });
  for (const auto& id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());

  gate->release(static_cast<std::ptrdiff_t>(parts));
  auto got = report->error.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), nullptr);
  // Once it has reported, the pool takes a new one.
  bool third = false;
  auto next = start(3, [](std::size_t) {}, third);
  EXPECT_TRUE(third);
  if (third) {
    EXPECT_EQ(next->error.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}
