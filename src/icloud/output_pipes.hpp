#pragma once
// The engine's standard output and standard error, read at the same time so that it
// never blocks on a full pipe, together with a watch on the engine's exit.

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::icloud {

enum class Stream { out = 0, err = 1 };

struct Piece {
  Stream stream;
  std::string bytes;  // as read, not decoded
};

struct Turn {
  std::vector<Piece> pieces;
  bool engine_exited = false;  // the exit watch fired during this turn
};

// Must be created and used on one strand: the waits of the pipes and of the exit watch
// wake the turn's timer from their handlers.
class OutputPipes {
 public:
  // `exit_fd` (may be -1) is the engine's process descriptor; it is duplicated.
  OutputPipes(const asio::any_io_executor& strand, platform::UniqueFd out, platform::UniqueFd err,
              int exit_fd);
  ~OutputPipes();
  OutputPipes(const OutputPipes&) = delete;
  OutputPipes& operator=(const OutputPipes&) = delete;

  bool open(Stream stream) const;
  bool any_open() const { return open(Stream::out) || open(Stream::err); }

  // Waits until an open pipe has data or has ended, the engine exits, or `until` passes;
  // then takes one read of at most `chunk` bytes from each pipe that is ready, starting
  // at a randomly chosen one. A read of nothing, or a failed one, ends that pipe.
  runtime::Task<Turn> next(std::chrono::steady_clock::time_point until, std::size_t chunk);

  // Our end of a pipe back, e.g. to park it with a waiting sign-in.
  platform::UniqueFd release(Stream stream);
  void close();

 private:
  struct Shared;
  void arm(std::size_t index);

  std::shared_ptr<Shared> shared_;
  std::minstd_rand order_{std::random_device{}()};
};

// The most one read takes from a pipe of the engine.
inline constexpr std::size_t kEngineReadChunk = 2048;

struct NeverStopped {
  bool operator()() const { return false; }
};

// Reads until both pipes end, the deadline passes, the engine has been gone for `grace`
// (a helper it left may hold the pipes), or `stopped` answers true (asked at least every
// `poll`). Each piece goes to `on_piece`, a task that answers false to stop reading.
// True when the deadline passed.
template <class OnPiece, class Stopped = NeverStopped>
runtime::Task<bool> read_until_end(OutputPipes& pipes,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::chrono::milliseconds grace, OnPiece on_piece,
                                   Stopped stopped = {},
                                   std::chrono::milliseconds poll = std::chrono::hours(1)) {
  std::optional<std::chrono::steady_clock::time_point> gone_at;
  while (pipes.any_open() && !stopped()) {
    const auto now = std::chrono::steady_clock::now();
    const auto until = gone_at ? std::min(deadline, *gone_at + grace) : deadline;
    if (now >= until) {
      pipes.close();
      co_return !gone_at || deadline <= *gone_at + grace;
    }
    Turn turn = co_await pipes.next(std::min(until, now + poll), kEngineReadChunk);
    if (turn.engine_exited) gone_at = std::chrono::steady_clock::now();
    for (Piece& piece : turn.pieces)
      if (!co_await on_piece(piece)) co_return false;
  }
  co_return false;
}

}  // namespace pixmoor::icloud
