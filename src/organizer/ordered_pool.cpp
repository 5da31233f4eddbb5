#include "organizer/ordered_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace pixmoor::organizer::detail {
namespace {

// More threads than this only wait for the disk and hold buffers.
constexpr unsigned max_threads = 16;

unsigned usable_threads(unsigned threads) { return std::clamp<unsigned>(threads, 1, max_threads); }

// What the caller sees of one worker while it waits.
struct Lane {
  std::atomic<std::size_t> index{SIZE_MAX};
  std::atomic<std::uint64_t> bytes{0};
};

}  // namespace

unsigned default_pool_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, max_threads);
}

std::size_t pool_slots(unsigned threads) {
  return std::size_t{usable_threads(threads)} * pool_ahead_per_thread;
}

void run_slots_in_order(std::size_t count, unsigned threads, std::size_t buffer_bytes,
                        std::size_t slots,
                        const std::function<void(std::size_t, std::size_t, PoolWorker&)>& work,
                        const std::function<bool(std::size_t, std::size_t)>& take,
                        const std::function<void(const PoolWait&)>& waiting) {
  threads = usable_threads(threads);
  if (threads == 1 || count < 2) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_bytes);
    for (std::size_t i = 0; i < count; ++i) {
      PoolWorker worker({buffer.get(), buffer_bytes}, [&](std::uint64_t bytes) {
        if (waiting) waiting({i, bytes, bytes});
      });
      work(i, 0, worker);
      if (!take(i, 0)) return;
    }
    return;
  }

  std::mutex mutex;
  std::condition_variable ready_changed;
  std::condition_variable taken_changed;
  // Per slot: the item whose result is in it, and the bytes its work handled.
  std::vector<std::optional<std::pair<std::size_t, std::uint64_t>>> ready(slots);
  std::size_t taken = 0;                        // results handed back so far
  std::size_t next = 0;                         // the next item a worker claims
  bool abandoned = false;                       // the caller left: the workers end
  std::size_t end = count;                      // the items that are handed back
  unsigned sleeping = 0;                        // workers waiting for free slots
  std::atomic<std::uint64_t> bytes_handled{0};  // of every item so far
  std::uint64_t bytes_taken = 0;                // of the items handed back
  std::vector<Lane> lanes(threads);

  const auto run_worker = [&](Lane& lane) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_bytes);
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex);
        // Item i goes into slot i % slots, which item i - slots has left by then. A worker
        // that finds every slot taken sleeps until half of them are free again: waking it
        // for each single one costs more than the work of a small item.
        if (!abandoned && next < end && next >= taken + slots) {
          ++sleeping;
          taken_changed.wait(
              lock, [&] { return abandoned || next >= end || next + slots / 2 <= taken + slots; });
          --sleeping;
        }
        if (abandoned || next >= end) return;
        i = next++;
      }
      lane.bytes = 0;
      lane.index = i;
      std::uint64_t counted = 0;
      PoolWorker worker({buffer.get(), buffer_bytes}, [&](std::uint64_t bytes) {
        bytes_handled += bytes - counted;
        counted = bytes;
        lane.bytes = bytes;
      });
      work(i, i % slots, worker);
      std::lock_guard lock(mutex);
      ready[i % slots].emplace(i, counted);
      ready_changed.notify_one();  // only the caller waits for results
    }
  };
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  // Destroyed before the workers are joined, also when `take` or `waiting` throws.
  struct StopOnExit {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& abandoned;
    ~StopOnExit() {
      {
        std::lock_guard lock(mutex);
        abandoned = true;
      }
      changed.notify_all();
    }
  } stop_on_exit{mutex, taken_changed, abandoned};
  for (Lane& lane : lanes) workers.emplace_back(run_worker, std::ref(lane));

  for (std::size_t i = 0; i < end; ++i) {
    std::unique_lock lock(mutex);
    auto& slot = ready[i % slots];
    while (!slot || slot->first != i) {
      if (ready_changed.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
          waiting) {
        std::uint64_t item_bytes = 0;
        for (const Lane& lane : lanes)
          if (lane.index == i) item_bytes = lane.bytes;
        lock.unlock();
        waiting({i, item_bytes, bytes_handled.load() - bytes_taken});
        lock.lock();
      }
    }
    bytes_taken += slot->second;
    slot.reset();
    lock.unlock();
    // The slot is free for item i + slots only once its result is out of it.
    const bool go_on = take(i, i % slots);
    lock.lock();
    ++taken;
    if (!go_on && end == count) {
      // What is under way still comes back; nothing new is started.
      end = next;
      taken_changed.notify_all();
    } else if (sleeping > 0 && next + slots / 2 <= taken + slots) {
      taken_changed.notify_all();
    }
  }
}

}  // namespace pixmoor::organizer::detail
