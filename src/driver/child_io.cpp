/*
 * Reads a pipe asynchronously and passes each piece to a callback until the end or an error.
 */
#include "driver/child_io.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace pixmoor::driver {

runtime::Task<void> read_to_end(platform::UniqueFd pipe,
                                std::function<void(std::string_view bytes)> on_bytes) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::array<char, 4096> buffer;
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(
        asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    // The view points into the reused buffer, so the callback must copy what it keeps.
    if (n > 0) on_bytes(std::string_view(buffer.data(), n));
    if (error) co_return;
  }
}

}  // namespace pixmoor::driver
