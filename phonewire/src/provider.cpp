/*
 * Binds one device to the multiplexer address it is reached through, so that a caller has to name
 * nothing but a port. No socket is kept between calls: both requests hand the stored fields to the
 * usbmuxd functions, which open a fresh connection each time.
 */
#include "phonewire/provider.hpp"

namespace phonewire {

UsbmuxdProvider::UsbmuxdProvider(MuxAddress addr, std::uint32_t tag, std::string udid,
                                 std::uint32_t device_id, std::string label)
    : addr_(std::move(addr)),
      tag_(tag),
      udid_(std::move(udid)),
      device_id_(device_id),
      label_(std::move(label)) {}

std::string UsbmuxdProvider::debug_text() const {
  return "UsbmuxdProvider { addr: " + addr_.debug_text() + ", tag: " + std::to_string(tag_) +
         ", udid: \"" + udid_ + "\", device_id: " + std::to_string(device_id_) + ", label: \"" +
         label_ + "\" }";
}

asio::awaitable<DeviceResult<DeviceConnection>> UsbmuxdProvider::provider_connect(
    std::uint16_t port) const {
  return mux_connect_port(addr_, tag_, device_id_, label_, port);
}

asio::awaitable<DeviceResult<PairingRecord>> UsbmuxdProvider::provider_get_pairing_record() const {
  return mux_read_pair_record(addr_, tag_, udid_);
}

UsbmuxdProvider mux_device_to_provider(const MuxDevice& device, MuxAddress addr) {
  // The device id doubles as the packet tag, while the udid is what the pairing record is looked
  // up by.
  return UsbmuxdProvider(std::move(addr), device.device_id, device.udid, device.device_id,
                         std::string(provider_default_label));
}

}  // namespace phonewire
