#include "driver/child_io.hpp"

#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace pixmoor::driver {

void LineSplitter::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      line_done();
    } else if (pending_.size() <= max_line_) {
      // One byte past the limit is kept, so a CR just before the LF is still seen.
      pending_ += c;
    }
  }
}

void LineSplitter::line_done() {
  if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  if (pending_.size() > max_line_) pending_.resize(max_line_);
  sink_(pending_);
  pending_.clear();
}

void LineSplitter::finish() {
  if (!pending_.empty()) line_done();
}

runtime::Task<void> read_to_end(platform::UniqueFd pipe,
                                std::function<void(std::string_view bytes)> on_bytes) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::array<char, 4096> buffer;
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(
        asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    if (n > 0) on_bytes(std::string_view(buffer.data(), n));
    if (error) co_return;
  }
}

runtime::Task<std::expected<platform::ExitStatus, std::string>> wait_for_exit(
    platform::Child& child) {
  const int exit_fd = child.exit_fd() >= 0 ? ::dup(child.exit_fd()) : -1;
  if (exit_fd >= 0) {
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, exit_fd);
    auto [error] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw std::system_error(error);
  }
  // Without a process descriptor, or should it wake early: look again in short steps.
  for (;;) {
    auto status = child.try_wait();
    if (!status) co_return std::unexpected(status.error());
    if (*status) co_return **status;
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pixmoor::driver
