#pragma once
// Reading a local copy of the phone's photo-library database (Photos.sqlite).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "iphone/records.hpp"
#include "iphone/timing.hpp"

namespace pixmoor::iphone {

struct GpsPosition {
  double latitude = 0;
  double longitude = 0;
  bool operator==(const GpsPosition&) const = default;
};

// One active asset.
struct PhotosAsset {
  std::int64_t pk = 0;
  std::string directory;   // without leading and trailing "/"
  std::string filename;    // trimmed of Unicode white space
  std::string devicePath;  // "/" + directory + "/" + filename, or "" when either is empty
  std::optional<std::string> originalFilename;
  std::string mediaKind;  // "photo" or "video"
  std::optional<std::int64_t> createdUnix;
  std::optional<GpsPosition> gps;
  std::vector<std::string> albumTitles;  // once per membership row, in row order
  std::int64_t sizeBytes = 0;
  bool isLocal = false;
};

struct PhotosLibrary {
  LibraryCounts counts;
  std::vector<PhotosAsset> assets;  // newest first
};

// Opens the copy read-only (defensive, untrusted schema) and reads it in one pass per
// table. Fails with the user-facing text: "无法读取 Photos.sqlite: " + SQLite's message
// when the file does not open, SQLite's message alone when a required statement cannot
// be prepared or the database turns out damaged while being read. Blocking: run it off
// the UI thread and off the runtime's workers.
std::expected<PhotosLibrary, std::string> read_photos_library(
    const std::filesystem::path& path, const DeviceTiming& timing = kDeviceTiming);

}  // namespace pixmoor::iphone
