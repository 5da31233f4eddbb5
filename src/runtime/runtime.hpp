#pragma once
// The process-wide asynchronous runtime: worker threads for tasks, a blocking pool
// for long file work, and the few primitives every module awaits on.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// GCC 12 pairs the delete that frees a finished coroutine's frame with the wrong
// allocation and reports a mismatch at the closing brace of the coroutine; the frame
// is allocated and freed by the same pair in the awaitable's promise. The warning
// is reported in the file of each coroutine, so it is turned off for every file
// that awaits through this header (the one every task of the program uses).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pixmoor::runtime {

template <class T>
using Task = asio::awaitable<T>;

// Created with its worker threads on first use; lives until the process ends.
asio::io_context& io_context();
asio::any_io_executor executor();
asio::thread_pool& blocking_pool();

// Describes an exception the way a failed task is reported to users.
std::string describe_failure(std::exception_ptr error);

// Runs a task on the runtime without anyone waiting for it. An exception that
// escapes it is reported on standard error and never ends the process.
void spawn_detached(Task<void> task);

// A blocking job that ended by throwing instead of returning.
struct TaskFailure {
  std::string message;
};

template <class F>
using BlockingResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                          std::invoke_result_t<F>>;

// Runs fn on the blocking pool and resumes the caller on its own executor.
template <class F>
Task<std::expected<BlockingResult<F>, TaskFailure>> spawn_blocking(F fn) {
  using R = BlockingResult<F>;
  auto job = [fn = std::move(fn)]() mutable -> Task<R> {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      co_return std::monostate{};
    } else {
      co_return fn();
    }
  };
  try {
    co_return co_await asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected(TaskFailure{describe_failure(std::current_exception())});
  }
}

struct TimedOut {};

namespace detail {

// Optional only because co_spawn needs a result it can default-construct, and
// many results (an open remote file, say) cannot be.
template <class T>
using RaceResult = std::optional<std::expected<T, TimedOut>>;

template <class T>
Task<RaceResult<T>> race_with_timer(std::chrono::steady_clock::duration limit, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  if constexpr (std::is_void_v<T>) {
    auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (winner.index() == 1) co_return std::unexpected(TimedOut{});
    co_return std::expected<void, TimedOut>{};
  } else {
    auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    auto winner = co_await (wrapped(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (winner.index() == 1) co_return std::unexpected(TimedOut{});
    co_return std::move(*std::get<0>(winner));
  }
}

}  // namespace detail

// Runs op with a time limit. When the limit passes first, op is cancelled and
// abandoned: whatever it was waiting for must not be read by anyone later.
template <class T>
Task<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit,
                                              Task<T> op) {
  // The operation and its timer run on one strand: on a pool of worker threads the
  // two could otherwise complete at once and race inside the cancellation that
  // settles the winner.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto result = co_await asio::co_spawn(strand, detail::race_with_timer(limit, std::move(op)),
                                        asio::use_awaitable);
  co_return std::move(*result);
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Waits for a task from a thread outside the runtime (start-up code and tests).
template <class T>
T block_on(Task<T> task) {
  return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
}

// A mutex that may be held across co_await. Waiters are served first come,
// first served; a waiter whose operation is cancelled leaves the queue.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  struct Waiter {
    std::uint64_t id;
    std::function<void(bool granted)> wake;
  };
  void unlock();
  Task<bool> wait_turn();

  std::mutex state_;
  bool locked_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace pixmoor::runtime
