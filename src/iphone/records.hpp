#pragma once
// The phone snapshot the UI sees, its entry records and the library counts it shows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pixmoor::iphone {

struct AlbumCount {
  std::string title;
  std::uint64_t total = 0;
  std::uint64_t local = 0;
  std::uint64_t icloudOnly = 0;
  bool operator==(const AlbumCount&) const = default;
};

struct AvailableDevice {
  std::string udid;
  std::string name;
  std::string connectionType;
  bool operator==(const AvailableDevice&) const = default;
};

// What the phone's photo library holds, as its copy was read. Field order is the JSON
// key order.
struct LibraryCounts {
  std::uint64_t activeTotal = 0;
  std::uint64_t activePhotos = 0;
  std::uint64_t activeVideos = 0;
  std::uint64_t localOriginals = 0;
  std::uint64_t localBytes = 0;
  std::uint64_t icloudOnlyOriginals = 0;
  std::uint64_t icloudOnlyBytes = 0;
  std::uint64_t trashedCount = 0;
  std::vector<AlbumCount> albums;  // largest total first; equal totals by title
  bool operator==(const LibraryCounts&) const = default;
};

// Field order is the JSON key order.
struct PhoneHealth {
  std::uint64_t seq = 0;
  std::string udid;
  std::vector<AvailableDevice> availableDevices;
  bool driverRunning = false;
  bool connected = false;
  std::string deviceName;
  std::string productType;
  std::string iosVersion;
  std::string connectionType;
  std::uint64_t totalDiskBytes = 0;
  std::uint64_t realFreeBytes = 0;
  bool icloudPhotosEnabled = false;
  LibraryCounts counts;
  std::optional<std::string> errorMessage;
  bool operator==(const PhoneHealth&) const = default;
};

}  // namespace pixmoor::iphone
