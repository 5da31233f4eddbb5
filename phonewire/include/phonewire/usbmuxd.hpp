#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phonewire/connection.hpp"
#include "phonewire/error.hpp"
#include "phonewire/mux_address.hpp"
#include "phonewire/pairing.hpp"
#include "phonewire/plist.hpp"

namespace phonewire {

inline constexpr std::string_view mux_client_name = "Pixmoor";

// Received packets above this are refused before their payload is read.
inline constexpr std::uint32_t mux_max_packet_length = 16 + 4 * 1024 * 1024;

struct MuxClient {
  std::unique_ptr<DeviceStream> stream;
  std::uint32_t tag = 0;
};

struct MuxPacketHeader {
  std::uint32_t length;
  std::uint32_t version;
  std::uint32_t message;
  std::uint32_t tag;
};

struct MuxConnectionKind {
  enum class Form { usb, network, other };
  Form form = Form::usb;
  asio::ip::address address;  // network form
  std::string text;           // other form
  bool operator==(const MuxConnectionKind&) const = default;
};

struct MuxDevice {
  std::string udid;
  MuxConnectionKind connection;
  std::uint32_t device_id = 0;
  bool operator==(const MuxDevice&) const = default;
};

// One DeviceList entry once its types have been checked.
struct RawMuxDevice {
  std::uint32_t device_id = 0;
  std::string connection_type;
  std::string serial_number;
  std::optional<std::vector<std::uint8_t>> network_address;
};

// Tag 0, at the resolved multiplexer address.
asio::awaitable<DeviceResult<MuxClient>> mux_connect_default();
asio::awaitable<DeviceResult<MuxClient>> mux_connect_addr(MuxAddress address, std::uint32_t tag);

// The header and XML payload of one request, as written on the wire.
DeviceResult<std::vector<std::uint8_t>> mux_encode_packet(std::uint32_t tag,
                                                          const plist::Dict& request);
asio::awaitable<DeviceResult<void>> mux_send_packet(MuxClient& client, const plist::Dict& request);
asio::awaitable<DeviceResult<plist::Dict>> mux_read_packet(MuxClient& client);

plist::Dict mux_list_devices_request();
plist::Dict mux_connect_request(std::uint32_t device_id, std::uint16_t port);
plist::Dict mux_read_pair_record_request(const std::string& udid);

asio::awaitable<DeviceResult<std::vector<MuxDevice>>> mux_list_devices(MuxClient& client);
// The whole list fails on one entry that breaks the table.
DeviceResult<std::vector<RawMuxDevice>> mux_decode_device_list(const plist::Dict& reply);
DeviceResult<MuxDevice> mux_device_from_raw(const RawMuxDevice& raw);
// Entries that do not convert are left out.
std::vector<MuxDevice> mux_collect_devices(const std::vector<RawMuxDevice>& raw);

// The Connect reply's Number: success, a refusal, or an unexpected response.
DeviceResult<void> mux_connect_result(const plist::Dict& reply);
asio::awaitable<DeviceResult<DeviceConnection>> mux_connect_port(MuxAddress address,
                                                                 std::uint32_t tag,
                                                                 std::uint32_t device_id,
                                                                 std::string label,
                                                                 std::uint16_t port);

asio::awaitable<DeviceResult<PairingRecord>> mux_read_pair_record(MuxAddress address,
                                                                  std::uint32_t tag,
                                                                  std::string udid);

}  // namespace phonewire
