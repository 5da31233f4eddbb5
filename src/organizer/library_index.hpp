#pragma once
// What the phone's photo library knows about a file by its name: albums and a position.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "iphone/photos_library.hpp"
#include "metadata/media.hpp"

namespace pixmoor::organizer {

struct LibraryAssetInfo {
  std::optional<metadata::GpsPosition> gps;
  std::vector<std::string> albumTitles;
};

// Keys are file names with A-Z lower-cased.
struct LibraryAssetIndex {
  std::unordered_map<std::string, LibraryAssetInfo> byName;
};

// A later asset's file name wins; an original file name only fills a free key.
LibraryAssetIndex build_library_asset_index(std::span<const iphone::PhotosAsset> assets);

// The index of the newest cached copy of a phone's photo database in the app data
// folder; empty when there is none or it cannot be read.
LibraryAssetIndex cached_library_asset_index();

// The first path of the group (canonical first) whose name, or whose name without a
// trailing "_<digits>" of its stem, the index knows.
const LibraryAssetInfo* find_library_asset(std::span<const std::filesystem::path> group,
                                           const LibraryAssetIndex& index);

}  // namespace pixmoor::organizer
