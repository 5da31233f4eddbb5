#pragma once

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

// GCC 12 pairs the delete that frees a finished coroutine's frame with the wrong
// allocation and reports a mismatch at the closing brace of the coroutine; the frame
// is allocated and freed by the same pair in the awaitable's promise. The warning
// is reported in the file of each coroutine, so it is turned off for every file
// that reaches the library's streams through this header.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace phonewire {

using IoResult = std::expected<std::size_t, std::error_code>;

// An owned asynchronous byte stream: a socket, or TLS over another stream.
// A read of 0 bytes means the peer closed it.
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  virtual asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) = 0;
  virtual asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes) = 0;
  virtual asio::awaitable<std::error_code> flush() = 0;
};

// A connected socket (TCP or UNIX) as a device stream.
std::unique_ptr<DeviceStream> make_socket_stream(asio::generic::stream_protocol::socket socket);

// The error of a stream that ended before a wanted count of bytes ("early eof").
std::error_code early_eof_error();

// Fills `buffer` completely; an empty buffer does not touch the stream.
// Interrupted reads are repeated.
asio::awaitable<std::error_code> stream_read_exact(DeviceStream& stream,
                                                   std::span<std::uint8_t> buffer);
// Writes every byte, repeating partial writes.
asio::awaitable<std::error_code> stream_write_all(DeviceStream& stream,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace phonewire
