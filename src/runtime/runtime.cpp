/*
 * Owns the single runtime of the process, created on first use: an io_context run by detached
 * workers and a separate pool for blocking jobs. The free functions hand out its parts, start
 * tasks on it and turn escaped exceptions into text. AsyncMutex either takes a free lock at once
 * or queues a waiter; unlock hands ownership to the first waiter through a posted completion, so
 * that waiter resumes as the owner without competing for the lock again.
 */
#include "runtime/runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>

#include "platform/thread.hpp"
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace pixmoor::runtime {
namespace {

class Runtime {
 public:
  // The work guard keeps io_.run() from returning while no task is queued; without it the workers
  // would end as soon as they ran dry.
  Runtime() : work_(asio::make_work_guard(io_)), blocking_(kBlockingThreads) {
    // hardware_concurrency may answer 0 when the count is unknown, so two workers are the minimum.
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      std::thread worker([this] {
        platform::set_current_thread_name("pixmoor-worker");
        io_.run();
      });
      // The runtime lives as long as the process: workers are never joined.
      worker.detach();
    }
  }
  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

 private:
  // Organize, rebuild and the backup's file work can run side by side with
  // short blocking jobs; a generous pool keeps one from starving the others.
  static constexpr std::size_t kBlockingThreads = 16;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
};

Runtime& instance() {
  // Leaked on purpose: detached workers may still run while static objects
  // are destroyed at exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

std::string demangled_current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  int status = 0;
  // The demangler allocates the name with malloc, so it must be released with free, not delete.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? name.get() : type->name();
}

}  // namespace

asio::io_context& io_context() { return instance().io(); }
asio::any_io_executor executor() { return instance().io().get_executor(); }
asio::thread_pool& blocking_pool() { return instance().blocking(); }

std::string describe_failure(std::exception_ptr error) {
  try {
    // Rethrowing is the way to get at the exception's type, so error must not be null here.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task panicked with message \"") + e.what() + "\"";
  } catch (...) {
    return "task panicked with an exception of type " + demangled_current_exception_type();
  }
}

void spawn_detached(Task<void> task) {
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr error) {
    if (error) std::fprintf(stderr, "background %s\n", describe_failure(error).c_str());
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Completes with true when the lock was handed over, false when cancelled.
Task<bool> AsyncMutex::wait_turn() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, bool)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler, runtime::executor());
        // std::function needs a copyable target, but the completion handler may be move-only; the
        // shared pointer makes the wake callback copyable.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::uint64_t id;
        {
          std::lock_guard lock(state_);
          id = next_id_++;
          waiters_.push_back(
              {id, [shared, executor](bool granted) {
                 // Posting resumes the waiter on its own executor instead of inside the unlock or
                 // cancellation call that woke it.
                 asio::post(executor, [shared, granted]() mutable { (*shared)(nullptr, granted); });
               }});
        }
        if (slot.is_connected()) {
          slot.assign([this, id](asio::cancellation_type) {
            std::function<void(bool)> wake;
            {
              std::lock_guard lock(state_);
              auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                     [id](const Waiter& w) { return w.id == id; });
              // Whoever removes the waiter under state_ is the one to wake it, so it completes
              // once. If it is gone, unlock has already granted it the lock and the cancellation
              // comes too late.
              if (it == waiters_.end()) return;
              wake = std::move(it->wake);
              waiters_.erase(it);
            }
            wake(false);
          });
        }
      },
      asio::use_awaitable);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lock(state_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  if (!co_await wait_turn()) throw std::system_error(asio::error::operation_aborted);
  // unlock left locked_ true on behalf of this waiter, so the guard only has to take over the duty
  // to release.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::function<void(bool)> wake;
  {
    std::lock_guard lock(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter; locked_ stays true.
    wake = std::move(waiters_.front().wake);
    waiters_.pop_front();
  }
  // Called after state_ is released, so the callback never runs under that lock.
  wake(true);
}

}  // namespace pixmoor::runtime
