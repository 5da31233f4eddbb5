/*
 * Abstracts how a session gets a connection to a device port and the device's pairing record, with
 * one implementation for devices reached through the multiplexer. Code that needs either one takes
 * the abstract type and awaits its two coroutine operations. The implementation keeps the address,
 * tag, udid, device id and label it was constructed with, and a factory function builds it from a
 * listed device.
 */
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "phonewire/connection.hpp"
#include "phonewire/mux_address.hpp"
#include "phonewire/pairing.hpp"
#include "phonewire/usbmuxd.hpp"

namespace phonewire {

// How sessions reach a phone's ports and its pairing record. The awaitables it
// returns hold copies of what they need, so the provider may go away while
// they run.
class ConnectionProvider {
 public:
  virtual ~ConnectionProvider() = default;
  virtual std::string debug_text() const = 0;
  virtual asio::awaitable<DeviceResult<DeviceConnection>> provider_connect(
      std::uint16_t port) const = 0;
  virtual std::string provider_label() const = 0;
  virtual asio::awaitable<DeviceResult<PairingRecord>> provider_get_pairing_record() const = 0;
};

class UsbmuxdProvider final : public ConnectionProvider {
 public:
  UsbmuxdProvider(MuxAddress addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                  std::string label);

  std::string debug_text() const override;
  asio::awaitable<DeviceResult<DeviceConnection>> provider_connect(
      std::uint16_t port) const override;
  std::string provider_label() const override { return label_; }
  asio::awaitable<DeviceResult<PairingRecord>> provider_get_pairing_record() const override;

  // The returned reference lives only as long as the provider, so a coroutine that may outlast it
  // needs its own copy.
  const MuxAddress& addr() const { return addr_; }
  std::uint32_t tag() const { return tag_; }
  const std::string& udid() const { return udid_; }
  std::uint32_t device_id() const { return device_id_; }

 private:
  MuxAddress addr_;
  std::uint32_t tag_;
  std::string udid_;
  std::uint32_t device_id_;
  std::string label_;
};

inline constexpr std::string_view provider_default_label = "Pixmoor";

UsbmuxdProvider mux_device_to_provider(const MuxDevice& device, MuxAddress addr);

}  // namespace phonewire
