/*
 * Pairs a label with the stream it owns and reads an exact number of bytes from it, reporting a
 * missing stream or a stream failure as a DeviceLinkError instead of a partial buffer.
 */
#include "phonewire/connection.hpp"

namespace phonewire {

DeviceConnection device_connection_new(std::unique_ptr<DeviceStream> stream, std::string label) {
  return DeviceConnection{std::move(label), std::nullopt, std::move(stream)};
}

asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> device_read_exact(
    DeviceConnection& connection, std::size_t count) {
  if (!connection.stream) co_return std::unexpected(DeviceLinkError::no_connection());
  std::vector<std::uint8_t> buffer(count);
  if (auto error = co_await stream_read_exact(*connection.stream, buffer)) {
    co_return std::unexpected(DeviceLinkError::io(error));
  }
  co_return buffer;
}

}  // namespace phonewire
