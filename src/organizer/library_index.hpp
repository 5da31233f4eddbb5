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
#include "runtime/runtime.hpp"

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
[[nodiscard]] LibraryAssetIndex build_library_asset_index(
    std::span<const iphone::PhotosAsset> assets);

// The index of the copy of a phone's photo database find_cached_photos_db picks under
// `cache_root` (iphone::cache_root() in the program); empty when there is none or it
// cannot be read. The copy is read under its folder's device-cache lock, so a pull that
// is refreshing it is waited for and never read half-way. The file work runs on the
// blocking pool.
[[nodiscard]] runtime::Task<LibraryAssetIndex> cached_library_asset_index(
    std::filesystem::path cache_root);

// The first path of the group (canonical first) whose name, or whose name without a
// trailing "_<digits>" of its stem, the index knows.
[[nodiscard]] const LibraryAssetInfo* find_library_asset(
    std::span<const std::filesystem::path> group, const LibraryAssetIndex& index);

}  // namespace pixmoor::organizer
