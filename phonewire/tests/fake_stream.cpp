/*
 * Plays the device end of a DeviceStream from memory, with scripted chunks for reads and a record
 * of what is written. Both live in a FakeStreamState that the test shares through a shared_ptr, so
 * it can change the script between calls and inspect the result after the stream is destroyed. A
 * read checks the scripted interruptions first, then the stall, then the queued chunks.
 */
#include "fake_stream.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace phonewire::testing {

namespace {

class FakeStream final : public DeviceStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeStreamState> state) : state_(std::move(state)) {}
  ~FakeStream() override { state_->destroyed = true; }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    ++state_->reads_attempted;
    if (state_->interrupted_reads > 0) {
      --state_->interrupted_reads;
      co_return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    if (state_->stall_reads) {
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 asio::steady_timer::duration::max());
      std::error_code error;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, error));
      co_return std::unexpected(error ? error
                                      : std::make_error_code(std::errc::operation_canceled));
    }
    // An exhausted script reads as zero bytes, which is how a test ends the stream.
    if (state_->reads.empty()) co_return 0;
    auto& chunk = state_->reads.front();
    // A chunk longer than the buffer is handed out in parts: 10 bytes through a 4-byte buffer come
    // as 4, 4 and 2.
    const std::size_t count = std::min(chunk.size(), buffer.size());
    std::memcpy(buffer.data(), chunk.data(), count);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    if (chunk.empty()) state_->reads.pop_front();
    co_return count;
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes) override {
    std::size_t count = bytes.size();
    if (state_->fail_writes_after) {
      // With a limit of 10 and 8 bytes written, a 5-byte write accepts 2 and the next one fails.
      // The min keeps the subtraction from wrapping.
      const std::size_t room =
          *state_->fail_writes_after - std::min(*state_->fail_writes_after, state_->written.size());
      if (room == 0) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
      count = std::min(count, room);
    }
    // Records the size asked for, not the size accepted.
    state_->write_pieces.push_back(bytes.size());
    state_->written.insert(state_->written.end(), bytes.begin(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(count));
    co_return count;
  }

  asio::awaitable<std::error_code> flush() override {
    ++state_->flushes;
    if (state_->fail_flush) co_return std::make_error_code(std::errc::io_error);
    co_return std::error_code();
  }

 private:
  std::shared_ptr<FakeStreamState> state_;
};

}  // namespace

std::unique_ptr<DeviceStream> make_fake_stream(std::shared_ptr<FakeStreamState> state) {
  return std::make_unique<FakeStream>(std::move(state));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace phonewire::testing
