#pragma once
// Is every asset the phone's library lists now on the disk? Compared by name and size.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "iphone/photos_library.hpp"

namespace pixmoor::backup {

struct ReconcileReport {
  std::uint64_t totalActive = 0;
  std::uint64_t matchedCount = 0;
  std::uint64_t missingCount = 0;
  std::vector<std::string> missingFilenames;  // in the order of the asset list
};

nlohmann::ordered_json to_json(const ReconcileReport& report);

// Indexes the files under `folders` (staging, photo root, video root) and matches each
// asset by its file name as the phone stage saves it, then its original file name (ASCII
// case ignored), and size; a file "{stem}_{n}.{ext}" also answers to "{stem}.{ext}". A
// matched file is used up. Part and temporary files never count. Reads only; cannot fail.
ReconcileReport reconcile_backup(std::span<const iphone::PhotosAsset> assets,
                                 std::span<const std::filesystem::path> folders);

}  // namespace pixmoor::backup
