#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

namespace pixmoor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(WithTimeout, AnswersWhenTheOperationWinsAndAbandonsItWhenTheLimitPasses) {
  auto fast = []() -> Task<int> { co_return 7; };
  auto value = block_on(with_timeout(5s, fast()));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);

  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto slow = [finished]() -> Task<void> {
    co_await sleep_for(1h);
    finished->store(true);
  };
  auto timed_out = block_on(with_timeout(20ms, slow()));
  EXPECT_FALSE(timed_out.has_value());
  // The abandoned operation was cancelled, not left running behind our back.
  EXPECT_FALSE(finished->load());
}

TEST(WithTimeout, SurvivesOperationsThatFinishJustAsTheLimitPasses) {
  // Many races where both sides are due at the same instant, on all worker
  // threads at once; the sanitizer builds watch for the two completing together.
  auto race = []() -> Task<int> {
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
      auto op = []() -> Task<int> {
        co_await sleep_for(std::chrono::microseconds(200));
        co_return 1;
      };
      auto result = co_await with_timeout(std::chrono::microseconds(200), op());
      answered += result.value_or(0);
    }
    co_return answered;
  };
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(asio::co_spawn(executor(), race(), asio::use_future));
  for (auto& run : runs) EXPECT_LE(run.get(), 200);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndIsHeldAcrossAwaits) {
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  // One thread runs the coroutines in the order they were spawned, so the
  // waiters reach the queue as 0, 1, 2, 3, 4 and only then is the lock released.
  asio::io_context context;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> Task<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
          co_await sleep_for(1ms);  // still ours while suspended
          order.push_back(i);
        },
        asio::detached);
  }
  asio::co_spawn(
      context,
      [&]() -> Task<void> {
        holder->release();
        co_return;
      },
      asio::detached);
  context.run();
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  auto waiter = [&]() -> Task<void> { auto guard = co_await mutex.lock(); };
  EXPECT_FALSE(block_on(with_timeout(10ms, waiter())).has_value());
  holder->release();
  // Had the cancelled waiter stayed queued, it would now own the lock.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(SpawnBlocking, ReportsResultsAndDescribesAbnormalEnds) {
  auto run = [](auto job) { return block_on(spawn_blocking(std::move(job))); };
  auto ok = run([] { return 42; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);

  auto failed = run([]() -> int { throw std::runtime_error("disk vanished"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "task panicked with message \"disk vanished\"");

  auto odd = run([] { throw 5; });
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message, "task panicked with an exception of type int");
}

}  // namespace
}  // namespace pixmoor::runtime
