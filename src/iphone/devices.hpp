#pragma once
// Turning the multiplexer's entries into ordered candidates, the selected phone, and
// the quick device listing.

#include <cstdint>
#include <optional>
#include <phonewire/usbmuxd.hpp>
#include <string>
#include <vector>

#include "iphone/preference.hpp"
#include "iphone/timing.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::iphone {

using phonewire::MuxConnectionKind;
using phonewire::MuxDevice;

inline constexpr std::string_view kUsbLabel = "USB";
inline constexpr std::string_view kWifiLabel = "Wi-Fi";

// "USB", "Wi-Fi", or the multiplexer's own text for any other kind.
std::string connection_type_label(const MuxConnectionKind& kind);
bool is_network(const MuxConnectionKind& kind);

// 0 is tried first; 255 means "not a candidate" (network and other under USB only).
std::uint8_t connection_rank(const MuxConnectionKind& kind, ConnectionPreference preference);

// Filters by the preference, sorts by (rank, UDID bytes, device number) and moves the
// wanted phone's entries to the front when it is listed.
std::vector<MuxDevice> rank_device_candidates(std::vector<MuxDevice> devices,
                                              ConnectionPreference preference,
                                              const std::optional<std::string>& wanted_udid);

// As rank_device_candidates; with `strict` and a non-blank wanted UDID only that
// phone's entries remain, possibly none.
std::vector<MuxDevice> pin_device_candidates(std::vector<MuxDevice> devices,
                                             ConnectionPreference preference,
                                             const std::optional<std::string>& wanted_udid,
                                             bool strict);

// The text without surrounding Unicode white space, or none when nothing is left.
std::optional<std::string> nonblank_trimmed(const std::optional<std::string>& text);

// The phone the user chose among several; empty at start, memory only.
std::optional<std::string> read_selected_udid();
void write_selected_udid(std::optional<std::string> udid);

struct ListedDevice {
  std::string udid;
  std::string connectionType;
  std::uint32_t deviceId = 0;
  std::uint8_t rank = 0;
  bool operator==(const ListedDevice&) const = default;
};

struct DeviceListing {
  std::vector<ListedDevice> devices;
  // Whether the multiplexer accepted a connection in time.
  bool driverReachable = false;
  bool operator==(const DeviceListing&) const = default;
};

// Builds the listing from the multiplexer's entries under a preference: USB only
// drops other kinds; sorted by (rank, udid, deviceId, connectionType).
DeviceListing make_device_listing(const std::vector<MuxDevice>& entries,
                                  ConnectionPreference preference);

// Never fails: an unreachable multiplexer gives {[], false}, a list request that
// fails or is late {[], true}.
runtime::Task<DeviceListing> list_available_devices(DeviceTiming timing = kDeviceTiming);

}  // namespace pixmoor::iphone
