/*
 * Orders the multiplexer's entries by connection kind and preference, remembers the selected UDID,
 * and builds the device listing. Candidates and listing both take their ranks from
 * connection_rank, but only the candidate order moves a wanted phone forward. The listing
 * coroutine reads the preference, fetches the entries and hands both to a plain builder, turning a
 * failure into an empty listing.
 */
#include "iphone/devices.hpp"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "iphone/device_steps.hpp"
#include "platform/text.hpp"

namespace pixmoor::iphone {
namespace {

using Form = MuxConnectionKind::Form;

// Guards the selected UDID. Reads return a copy made under the lock, so no caller holds a
// reference into it.
std::mutex selected_mutex;
std::optional<std::string> selected_device_udid;

}  // namespace

std::optional<std::string> nonblank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(platform::trim_unicode_whitespace(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string connection_type_label(const MuxConnectionKind& kind) {
  switch (kind.form) {
    case Form::usb:
      return std::string(kUsbLabel);
    case Form::network:
      return std::string(kWifiLabel);
    case Form::other:
      break;
  }
  return kind.text;
}

bool is_network(const MuxConnectionKind& kind) { return kind.form == Form::network; }

std::uint8_t connection_rank(const MuxConnectionKind& kind, ConnectionPreference preference) {
  const bool usb = kind.form == Form::usb;
  const bool network = kind.form == Form::network;
  switch (preference) {
    case ConnectionPreference::usb:
      return usb ? 0 : 255;
    case ConnectionPreference::wifi:
      // USB stays a fallback here: a network entry gets 0 and a USB entry 1, the reverse of the
      // automatic order.
      return network ? 0 : usb ? 1 : 2;
    case ConnectionPreference::automatic:
      break;
  }
  return usb ? 0 : network ? 1 : 2;
}

std::vector<MuxDevice> rank_device_candidates(std::vector<MuxDevice> devices,
                                              ConnectionPreference preference,
                                              const std::optional<std::string>& wanted_udid) {
  // Rank 255 alone would only sort these entries last; erasing them keeps them from being tried at
  // all.
  if (preference == ConnectionPreference::usb)
    std::erase_if(devices, [](const MuxDevice& d) { return d.connection.form != Form::usb; });
  // Under the automatic preference, Wi-Fi "A", USB "B" and USB "A" rank 1, 0 and 0, and come out
  // as USB "A", USB "B", Wi-Fi "A".
  std::stable_sort(devices.begin(), devices.end(), [&](const MuxDevice& a, const MuxDevice& b) {
    return std::tuple(connection_rank(a.connection, preference), std::string_view(a.udid),
                      a.device_id) < std::tuple(connection_rank(b.connection, preference),
                                                std::string_view(b.udid), b.device_id);
  });
  // The stable partition keeps the rank order inside both groups. With "B" wanted, the example
  // above becomes USB "B", USB "A", Wi-Fi "A"; a wanted phone that is not listed changes nothing.
  if (auto wanted = nonblank_trimmed(wanted_udid))
    std::stable_partition(devices.begin(), devices.end(),
                          [&](const MuxDevice& d) { return d.udid == *wanted; });
  return devices;
}

std::vector<MuxDevice> pin_device_candidates(std::vector<MuxDevice> devices,
                                             ConnectionPreference preference,
                                             const std::optional<std::string>& wanted_udid,
                                             bool strict) {
  // A blank UDID drops nothing even when strict, since trimming leaves no phone to pin to.
  if (auto wanted = nonblank_trimmed(wanted_udid); strict && wanted)
    std::erase_if(devices, [&](const MuxDevice& d) { return d.udid != *wanted; });
  return rank_device_candidates(std::move(devices), preference, wanted_udid);
}

std::optional<std::string> read_selected_udid() {
  std::lock_guard lock(selected_mutex);
  return selected_device_udid;
}

void write_selected_udid(std::optional<std::string> udid) {
  std::lock_guard lock(selected_mutex);
  selected_device_udid = std::move(udid);
}

DeviceListing make_device_listing(const std::vector<MuxDevice>& entries,
                                  ConnectionPreference preference) {
  // Having entries at all means the multiplexer answered, so the flag is true even when the
  // preference filters out every one.
  DeviceListing listing{{}, true};
  for (const MuxDevice& entry : entries) {
    if (preference == ConnectionPreference::usb && entry.connection.form != Form::usb) continue;
    listing.devices.push_back({entry.udid, connection_type_label(entry.connection), entry.device_id,
                               connection_rank(entry.connection, preference)});
  }
  std::stable_sort(listing.devices.begin(), listing.devices.end(),
                   [](const ListedDevice& a, const ListedDevice& b) {
                     return std::tie(a.rank, a.udid, a.deviceId, a.connectionType) <
                            std::tie(b.rank, b.udid, b.deviceId, b.connectionType);
                   });
  return listing;
}

runtime::Task<DeviceListing> list_available_devices(DeviceTiming timing) {
  const ConnectionPreference preference = load_connection_preference();
  auto entries = co_await list_mux_entries(timing.list_connect, timing.list_request);
  // The list stage is reached only over an accepted connection, so a failed connect alone reports
  // the driver as unreachable.
  if (!entries)
    co_return DeviceListing{{}, entries.error().stage != MuxListingError::Stage::connect};
  co_return make_device_listing(*entries, preference);
}

}  // namespace pixmoor::iphone
