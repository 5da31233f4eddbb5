#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "phonewire/connection.hpp"
#include "phonewire/pairing.hpp"
#include "phonewire/plist.hpp"
#include "phonewire/provider.hpp"

namespace phonewire {

inline constexpr std::uint16_t lockdown_port = 62078;
// Received frames above this are refused before their body is read.
inline constexpr std::uint32_t lockdown_max_frame_length = 4 * 1024 * 1024;

struct LockdownSession {
  DeviceConnection connection;
  std::optional<std::string> session_id;
};

struct StartedService {
  std::uint16_t port = 0;
  bool enable_service_ssl = false;
};

// The frame (4-byte big-endian length, then the XML text) as written.
DeviceResult<std::vector<std::uint8_t>> encode_plist_frame(const plist::Dict& message);
asio::awaitable<DeviceResult<void>> send_plist(DeviceConnection& connection,
                                               const plist::Dict& message);
// Replies carrying `Error` come back as their error.
asio::awaitable<DeviceResult<plist::Dict>> read_plist(DeviceConnection& connection);

std::optional<DeviceLinkError> lockdown_error_kind(std::string_view error_text,
                                                   const plist::Dict& reply);
// The error of a reply that carries `Error`, or nothing when it carries none.
std::optional<DeviceLinkError> lockdown_reply_error(const plist::Dict& reply);

plist::Dict lockdown_get_value_request(const std::string& label,
                                       const std::optional<std::string>& key,
                                       const std::optional<std::string>& domain);

asio::awaitable<DeviceResult<LockdownSession>> lockdown_connect(const ConnectionProvider& provider);
asio::awaitable<DeviceResult<plist::Value>> lockdown_get_value(LockdownSession& session,
                                                               std::optional<std::string> key,
                                                               std::optional<std::string> domain);
asio::awaitable<DeviceResult<void>> lockdown_start_session(LockdownSession& session,
                                                           const PairingRecord& record);
asio::awaitable<DeviceResult<StartedService>> lockdown_start_service(LockdownSession& session,
                                                                     std::string service);

}  // namespace phonewire
