/*
 * Numbers phone snapshots from one process-wide counter, builds the snapshot for the case without
 * a phone, and writes a snapshot as JSON. The counter is the only state kept between calls. Text
 * values pass through a lossy UTF-8 conversion first, because the JSON library's default dump
 * throws on invalid UTF-8.
 */
#include "iphone/health.hpp"

#include <atomic>

#include "platform/text.hpp"

namespace pixmoor::iphone {
namespace {

// Atomic, so snapshots numbered on different threads never share a number.
std::atomic<std::uint64_t> health_seq{0};

}  // namespace

std::uint64_t next_health_seq() { return health_seq.fetch_add(1, std::memory_order_seq_cst); }

PhoneHealth disconnected_health(bool driver_running) {
  // Fields not set below keep the record's defaults.
  PhoneHealth health;
  health.seq = next_health_seq();
  health.driverRunning = driver_running;
  health.errorMessage = std::string(driver_running ? kConnectPhoneHint : kDriverMissingHint);
  return health;
}

nlohmann::ordered_json phone_health_json(const PhoneHealth& h) {
  using Json = nlohmann::ordered_json;
  const auto text = [](const std::string& s) { return platform::to_utf8_lossy(s); };
  // Started as an explicit array so that an empty list is written as [] and not as null.
  Json devices = Json::array();
  for (const AvailableDevice& d : h.availableDevices)
    devices.push_back({{"udid", text(d.udid)},
                       {"name", text(d.name)},
                       {"connectionType", text(d.connectionType)}});
  Json albums = Json::array();
  for (const AlbumCount& a : h.counts.albums)
    albums.push_back({{"title", text(a.title)},
                      {"total", a.total},
                      {"local", a.local},
                      {"icloudOnly", a.icloudOnly}});
  // ordered_json keeps insertion order, so the order of these pairs is the order of the output.
  // The counts are lifted from their nested record to the top level.
  Json json = {
      {"seq", h.seq},
      {"udid", text(h.udid)},
      {"availableDevices", std::move(devices)},
      {"driverRunning", h.driverRunning},
      {"connected", h.connected},
      {"deviceName", text(h.deviceName)},
      {"productType", text(h.productType)},
      {"iosVersion", text(h.iosVersion)},
      {"connectionType", text(h.connectionType)},
      {"totalDiskBytes", h.totalDiskBytes},
      {"realFreeBytes", h.realFreeBytes},
      {"icloudPhotosEnabled", h.icloudPhotosEnabled},
      {"activeTotal", h.counts.activeTotal},
      {"activePhotos", h.counts.activePhotos},
      {"activeVideos", h.counts.activeVideos},
      {"localOriginals", h.counts.localOriginals},
      {"localBytes", h.counts.localBytes},
      {"icloudOnlyOriginals", h.counts.icloudOnlyOriginals},
      {"icloudOnlyBytes", h.counts.icloudOnlyBytes},
      {"trashedCount", h.counts.trashedCount},
      {"albums", std::move(albums)},
      {"errorMessage", h.errorMessage ? Json(text(*h.errorMessage)) : Json(nullptr)},
  };
  return json;
}

std::string phone_health_json_text(const PhoneHealth& health) {
  return phone_health_json(health).dump();
}

}  // namespace pixmoor::iphone
