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

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndIsHeldAcrossAwaits) {
  AsyncMutex mutex;
  std::vector<int> order;
  std::mutex order_lock;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::vector<std::future<void>> done;
  std::atomic<int> queued = 0;
  for (int i = 0; i < 5; ++i) {
    // Each waiter is queued before the next one starts, so arrival order is known.
    done.push_back(asio::co_spawn(
        executor(),
        [&, i]() -> Task<void> {
          queued.fetch_add(1);
          auto guard = co_await mutex.lock();
          co_await sleep_for(1ms);  // still ours while suspended
          std::lock_guard lock(order_lock);
          order.push_back(i);
        },
        asio::use_future));
    while (queued.load() != i + 1) std::this_thread::yield();
    std::this_thread::sleep_for(2ms);  // let the waiter reach the queue
  }
  holder->release();
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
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
