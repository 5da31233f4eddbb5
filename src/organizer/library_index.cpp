/*
 * Maps file names to the albums and position a phone's photo database records for them, and looks
 * local files up in that map. Building and lookup both lower-case ASCII letters, and they must
 * keep doing so alike or names stop matching. Loading finds a cached database, locks its folder,
 * then reads it. A failure to find or read it yields an empty index, so callers simply get no
 * matches.
 */
#include "organizer/library_index.hpp"

#include <algorithm>

#include "iphone/device_cache.hpp"
#include "organizer/layout.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer {
namespace {

namespace fs = std::filesystem;

// "img_1234_1.heic" → "img_1234.heic"; none unless the stem ends in "_" and digits, with
// something before the "_".
std::optional<std::string> without_collision_suffix(const std::string& key) {
  const fs::path as_path(key);
  const std::string stem = as_path.stem().native();
  const std::size_t underscore = stem.rfind('_');
  if (underscore == std::string::npos || underscore == 0 || underscore + 1 == stem.size())
    return std::nullopt;
  if (!std::all_of(stem.begin() + underscore + 1, stem.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::string candidate = stem.substr(0, underscore);
  const std::string extension = as_path.extension().native();
  // A lone dot counts as no extension: "a_1." becomes "a".
  if (extension.size() > 1) candidate += extension;
  return candidate;
}

}  // namespace

LibraryAssetIndex build_library_asset_index(std::span<const iphone::PhotosAsset> assets) {
  LibraryAssetIndex index;
  for (const iphone::PhotosAsset& asset : assets) {
    std::optional<metadata::GpsPosition> gps;
    if (asset.gps) gps = metadata::GpsPosition{asset.gps->latitude, asset.gps->longitude};
    const LibraryAssetInfo info{gps, asset.albumTitles};
    // Assignment also replaces an entry that an earlier asset added through its original name, so
    // a current file name beats an original one whatever the asset order.
    if (!asset.filename.empty()) index.byName[platform::ascii_lower(asset.filename)] = info;
    if (asset.originalFilename && !asset.originalFilename->empty())
      index.byName.try_emplace(platform::ascii_lower(*asset.originalFilename), info);
  }
  return index;
}

runtime::Task<LibraryAssetIndex> cached_library_asset_index(fs::path cache_root) {
  // Named jobs, not temporaries of the co_await expressions: GCC 12 destroys such
  // temporaries twice.
  auto find = [cache_root] { return iphone::find_cached_photos_db(cache_root, std::nullopt); };
  auto found = co_await runtime::spawn_blocking(std::move(find));
  if (!found || !*found) co_return LibraryAssetIndex{};
  const fs::path database = std::move(**found);

  // A pull replaces the copy's files one by one while it holds this lock.
  auto cache_lock = co_await iphone::lock_device_cache(database.parent_path());
  auto read = [database] {
    auto library = iphone::read_photos_library(database);
    if (!library) return LibraryAssetIndex{};
    return build_library_asset_index(library->assets);
  };
  // cache_lock is a local of this coroutine, so it outlives the job and covers both reading the
  // database and building the index.
  auto index = co_await runtime::spawn_blocking(std::move(read));
  if (!index) co_return LibraryAssetIndex{};
  co_return std::move(*index);
}

// The result points into the index, which must outlive it. Each path is tried in full and then
// shortened before the next path, so a shortened match on the first path beats an exact match on
// the second.
const LibraryAssetInfo* find_library_asset(std::span<const fs::path> group,
                                           const LibraryAssetIndex& index) {
  if (index.byName.empty()) return nullptr;
  for (const fs::path& path : group) {
    const auto name = unicode_file_name(path);
    if (!name) continue;
    const std::string key = platform::ascii_lower(*name);
    if (auto it = index.byName.find(key); it != index.byName.end()) return &it->second;
    // The full key goes first because an ordinary camera name also looks numbered: "img_1234.heic"
    // would shorten to "img.heic".
    if (auto shorter = without_collision_suffix(key)) {
      if (auto it = index.byName.find(*shorter); it != index.byName.end()) return &it->second;
    }
  }
  return nullptr;
}

}  // namespace pixmoor::organizer
