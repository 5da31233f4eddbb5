#pragma once

// An in-memory DeviceStream for cases a real socket cannot produce on demand:
// scripted reads, an interrupted read, a stalled read, failing writes and flushes.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phonewire/stream.hpp"

namespace phonewire::testing {

struct FakeStreamState {
  std::deque<std::vector<std::uint8_t>> reads;   // each read_some returns at most one chunk
  int interrupted_reads = 0;                     // answered with EINTR first
  bool stall_reads = false;                      // reads wait until cancelled
  std::optional<std::size_t> fail_writes_after;  // total bytes accepted before writes fail
  bool fail_flush = false;
  std::vector<std::size_t> write_pieces;
  std::vector<std::uint8_t> written;
  int flushes = 0;
  int reads_attempted = 0;
  bool destroyed = false;

  void push_read(std::vector<std::uint8_t> bytes) { reads.push_back(std::move(bytes)); }
};

std::unique_ptr<DeviceStream> make_fake_stream(std::shared_ptr<FakeStreamState> state);

// Runs one coroutine to completion on a fresh io_context.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace phonewire::testing
