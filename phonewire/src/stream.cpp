/*
 * Puts an asio socket behind the DeviceStream interface and adds the two loops that turn partial
 * reads and writes into whole ones. Errors travel as values, and a read count of 0 stands for the
 * end of the stream. The exact-read loop turns that 0 into an early-eof error, which other code
 * can recognise by comparison.
 */
#include "phonewire/stream.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace phonewire {

namespace {

class EarlyEofCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "phonewire.stream"; }
  std::string message(int) const override { return "early eof"; }
};

class SocketStream final : public DeviceStream {
 public:
  explicit SocketStream(asio::generic::stream_protocol::socket socket)
      : socket_(std::move(socket)) {}

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    std::error_code error;
    const std::size_t count =
        co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                         asio::redirect_error(asio::use_awaitable, error));
    // Asio reports an orderly close as an error; a count of 0 lets readers take it as the end
    // instead of a failure.
    if (error == asio::error::eof) co_return 0;
    if (error) co_return std::unexpected(error);
    co_return count;
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes) override {
    // Asio sends with MSG_NOSIGNAL, so a closed peer is an error here, never SIGPIPE.
    std::error_code error;
    const std::size_t count = co_await socket_.async_write_some(
        asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected(error);
    co_return count;
  }

  // Every write goes straight to the socket.
  asio::awaitable<std::error_code> flush() override { co_return std::error_code(); }

 private:
  asio::generic::stream_protocol::socket socket_;
};

}  // namespace

std::unique_ptr<DeviceStream> make_socket_stream(asio::generic::stream_protocol::socket socket) {
  return std::make_unique<SocketStream>(std::move(socket));
}

std::error_code early_eof_error() {
  // An error_code keeps a pointer to its category, and categories compare by address, so one
  // lasting instance is needed. The value 1 matters as well, since 0 would test as success.
  static const EarlyEofCategory category;
  return {1, category};
}

asio::awaitable<std::error_code> stream_read_exact(DeviceStream& stream,
                                                   std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // Asks for no more than is still missing, so bytes of the next message stay in the stream. If
    // 16 bytes arrive as 10 and 6, the second call gets a 6-byte span.
    auto count = co_await stream.read_some(buffer.subspan(filled));
    if (!count) {
      if (count.error() == std::errc::interrupted) continue;
      co_return count.error();
    }
    if (*count == 0) co_return early_eof_error();
    filled += *count;
  }
  co_return std::error_code();
}

asio::awaitable<std::error_code> stream_write_all(DeviceStream& stream,
                                                  std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto count = co_await stream.write_some(bytes.subspan(written));
    if (!count) {
      if (count.error() == std::errc::interrupted) continue;
      co_return count.error();
    }
    // A write that takes nothing would make this loop spin without progress, so it ends as a
    // broken pipe.
    if (*count == 0) co_return std::make_error_code(std::errc::broken_pipe);
    written += *count;
  }
  co_return std::error_code();
}

}  // namespace phonewire
