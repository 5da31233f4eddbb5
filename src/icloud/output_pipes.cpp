/*
 * Merges two pipes and a process descriptor into turns for one reader. Each asynchronous wait sets
 * a flag in a shared state and cancels a timer, which wakes the coroutine sleeping on it; the
 * coroutine then reads what is ready and clears the flags. The flags have no lock, so handlers and
 * callers must run on the same strand.
 */
#include "icloud/output_pipes.hpp"

#include <fcntl.h>

#include <asio/experimental/as_tuple.hpp>

namespace pixmoor::icloud {

using asio::posix::descriptor_base;

// Index 0 and 1 are the two pipes, 2 the exit watch. Handlers hold the state alive, so a
// wait still pending when the reader goes away finds it intact.
struct OutputPipes::Shared {
  explicit Shared(const asio::any_io_executor& strand)
      : ends{asio::posix::stream_descriptor(strand), asio::posix::stream_descriptor(strand),
             asio::posix::stream_descriptor(strand)},
        wake(strand) {}
  asio::posix::stream_descriptor ends[3];
  // True while an async_wait is outstanding; ready then keeps its result until next consumes it,
  // so arm never starts a second wait on the same end.
  bool waiting[3] = {false, false, false};
  bool ready[3] = {false, false, false};
  asio::steady_timer wake;
};

OutputPipes::OutputPipes(const asio::any_io_executor& strand, platform::UniqueFd out,
                         platform::UniqueFd err, int exit_fd)
    : shared_(std::make_shared<Shared>(strand)) {
  platform::UniqueFd fds[3] = {
      std::move(out), std::move(err),
      platform::UniqueFd(exit_fd >= 0 ? ::fcntl(exit_fd, F_DUPFD_CLOEXEC, 0) : -1)};
  for (std::size_t i = 0; i < 3; ++i) {
    // An end without a descriptor stays closed, so arm passes over it and open answers false.
    if (!fds[i]) continue;
    shared_->ends[i].assign(fds[i].release());
    if (i < 2) shared_->ends[i].non_blocking(true);
  }
}

OutputPipes::~OutputPipes() { close(); }

bool OutputPipes::open(Stream stream) const {
  return shared_->ends[static_cast<std::size_t>(stream)].is_open();
}

void OutputPipes::arm(std::size_t index) {
  Shared& s = *shared_;
  if (!s.ends[index].is_open() || s.waiting[index] || s.ready[index]) return;
  s.waiting[index] = true;
  s.ends[index].async_wait(descriptor_base::wait_read,
                           [shared = shared_, index](std::error_code error) {
                             shared->waiting[index] = false;
                             if (error == asio::error::operation_aborted) return;
                             shared->ready[index] = true;
                             shared->wake.cancel();
                           });
}

runtime::Task<Turn> OutputPipes::next(std::chrono::steady_clock::time_point until,
                                      std::size_t chunk) {
  Shared& s = *shared_;
  Turn turn;
  for (std::size_t i = 0; i < 3; ++i) arm(i);
  // A flag may be left from a handler that ran between turns. Its cancel found no sleeper, so
  // sleeping now would miss that event.
  if (!s.ready[0] && !s.ready[1] && !s.ready[2]) {
    s.wake.expires_at(until);
    co_await s.wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (s.ready[2]) {
    // Closed after its first report: an ended process keeps its descriptor readable, which would
    // cut every later sleep short.
    s.ready[2] = false;
    std::error_code ignored;
    s.ends[2].close(ignored);
    turn.engine_exited = true;
  }
  // With first = 1, index 1 is read first, then (1 + 1) % 2 = 0.
  const std::size_t first = order_() % 2;
  for (std::size_t step = 0; step < 2; ++step) {
    const std::size_t i = (first + step) % 2;
    if (!s.ready[i]) continue;
    s.ready[i] = false;
    std::string bytes(chunk, '\0');
    std::error_code error;
    const std::size_t got = s.ends[i].read_some(asio::buffer(bytes), error);
    // Readiness without data leaves the pipe open, and the next turn arms it again.
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error || got == 0) {
      std::error_code ignored;
      s.ends[i].close(ignored);
      continue;
    }
    bytes.resize(got);
    turn.pieces.push_back({static_cast<Stream>(i), std::move(bytes)});
  }
  co_return turn;
}

platform::UniqueFd OutputPipes::release(Stream stream) {
  auto& end = shared_->ends[static_cast<std::size_t>(stream)];
  if (!end.is_open()) return {};
  // A wait still pending ends as aborted, and its handler then leaves ready unset.
  end.cancel();
  return platform::UniqueFd(end.release());
}

void OutputPipes::close() {
  for (auto& end : shared_->ends) {
    std::error_code ignored;
    end.close(ignored);
  }
}

}  // namespace pixmoor::icloud
