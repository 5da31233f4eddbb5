#pragma once
// Working through many files on every core: a bounded set of worker threads, one reused
// buffer each, the results handed back on the calling thread in the order of the list,
// so a run comes out the same whatever the number of threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pixmoor::organizer::detail {

// What one item's work gets from the pool.
class PoolWorker {
 public:
  PoolWorker(std::span<char> buffer, std::function<void(std::uint64_t)> on_progress)
      : buffer_(buffer), on_progress_(std::move(on_progress)) {}

  // The worker's own buffer: its bytes are the item's until the work returns.
  std::span<char> buffer() const { return buffer_; }
  // The bytes of the item handled so far: what the caller is shown while it waits.
  void progress(std::uint64_t bytes) { on_progress_(bytes); }

 private:
  std::span<char> buffer_;
  std::function<void(std::uint64_t)> on_progress_;
};

struct PoolWait {
  std::size_t index;            // the item the caller waits for
  std::uint64_t item_bytes;     // handled of it so far
  std::uint64_t bytes_pending;  // handled of items not yet handed back, this one included
};

// The number of threads worth having for file work: one per core, at least one.
unsigned default_pool_threads();

// The type-free half of run_in_order: `work` fills result slot `slot` for item `i`,
// `take` empties it and answers whether to go on.
void run_slots_in_order(
    std::size_t count, unsigned threads, std::size_t buffer_bytes, std::size_t slots,
    const std::function<void(std::size_t i, std::size_t slot, PoolWorker&)>& work,
    const std::function<bool(std::size_t i, std::size_t slot)>& take,
    const std::function<void(const PoolWait&)>& waiting);

// How many results may wait per thread: bounds the memory of a run.
inline constexpr std::size_t pool_ahead_per_thread = 8;
std::size_t pool_slots(unsigned threads);

// `work(i, worker)` runs for items 0..count-1 on up to `threads` threads (on the calling
// thread itself with one). `done(i, result)` runs on the calling thread for 0, 1, 2, ...
// in that order and answers whether to go on: after a false no further item is started,
// and those already under way are still handed back (what is answered for them no
// longer matters). `waiting` runs on the calling thread about ten
// times a second while the next result is not ready (with one thread: after every
// `progress` of the work).
template <class Result>
void run_in_order(std::size_t count, unsigned threads, std::size_t buffer_bytes,
                  const std::function<Result(std::size_t, PoolWorker&)>& work,
                  const std::function<bool(std::size_t, Result)>& done,
                  const std::function<void(const PoolWait&)>& waiting = {}) {
  std::vector<std::optional<Result>> results(pool_slots(threads));
  run_slots_in_order(
      count, threads, buffer_bytes, results.size(),
      [&](std::size_t i, std::size_t slot, PoolWorker& worker) {
        results[slot].emplace(work(i, worker));
      },
      [&](std::size_t i, std::size_t slot) {
        Result result = std::move(*results[slot]);
        results[slot].reset();
        return done(i, std::move(result));
      },
      waiting);
}

}  // namespace pixmoor::organizer::detail
