#pragma once

#include <asio/awaitable.hpp>

#include "phonewire/connection.hpp"
#include "phonewire/pairing.hpp"

namespace phonewire {

inline constexpr std::string_view device_tls_server_name = "Device";

// Replaces the connection's plain stream by a TLS client stream authenticated
// with the record's host identity. Failures before the handshake leave the
// connection plain and usable; a failed handshake leaves it without a stream.
asio::awaitable<DeviceResult<void>> device_connection_start_tls(DeviceConnection& connection,
                                                                const PairingRecord& record);

}  // namespace phonewire
