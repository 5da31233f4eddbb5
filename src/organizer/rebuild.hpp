#pragma once
// Rebuilding the place view from the archive's originals with the active geo pack: built
// beside the old view, swapped in with renames that never replace, and every file only
// the old view held kept as a verified copy among the preserved orphans.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::organizer {

inline constexpr std::string_view rebuild_temp_name = ".pixmoor_loc_rebuild_tmp";
inline constexpr std::string_view parked_view_prefix = ".pixmoor_loc_old_";
inline constexpr std::string_view orphans_zh = "未归档保留";
inline constexpr std::string_view orphans_en = "Preserved_Orphans";

struct RebuildLocationResult {
  std::uint64_t scannedCanonical = 0;
  std::uint64_t linkedFiles = 0;
  std::uint64_t locationsCount = 0;
  std::uint64_t oldLinksCleaned = 0;
  std::uint64_t preservedOrphans = 0;
  std::uint64_t skippedNoGps = 0;
  std::string geoPackVersion;
};

nlohmann::ordered_json to_json(const RebuildLocationResult& result);

// The blocking body; the caller holds the guard and the archive lock. Errors are the
// user-facing texts; on every error before the swap the old view is as it was.
std::expected<RebuildLocationResult, std::string> rebuild_location_view_blocking(
    const std::filesystem::path& library_root, bool preferZh);

runtime::Task<std::expected<RebuildLocationResult, std::string>> rebuild_location_view(
    std::string dest_root, bool preferZh, state::BackupActivityState activity);

}  // namespace pixmoor::organizer
