#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pixmoor::geo {

// What a place view folder records about how its folder names were made.
struct GeoViewState {
  std::string geoPackVersion;
  std::string lang;  // "zh" or "en" when written by this program
  std::string updatedAt;
  std::uint64_t linkedCount = 0;

  bool operator==(const GeoViewState&) const = default;
};

inline constexpr std::string_view kGeoViewStateFile = ".pixmoor_geo_state.json";
// Written by earlier releases; read when the current name gives nothing, never written.
inline constexpr std::string_view kLegacyGeoViewStateFile = ".clipmoor_geo_state.json";

// The state of the view folder `viewDir`, from the current file name or else the
// legacy one. Anything unreadable or malformed reads as no state.
std::optional<GeoViewState> read_geo_view_state(const std::filesystem::path& viewDir);

// Records that the view in `viewDir` (which must exist) now matches the pack
// `geoPackVersion` in Chinese (`preferZh`) or English. The file is replaced whole
// through a temporary file and a rename, so readers never see a part. The error is
// the system's description of the failure.
std::expected<void, std::string> write_geo_view_state(const std::filesystem::path& viewDir,
                                                      std::string_view geoPackVersion,
                                                      bool preferZh, std::uint64_t linkedCount);

// The file's text: pretty JSON, two-space indent, no line break at the end.
std::string geo_view_state_text(const GeoViewState& state);

// RFC 3339 in UTC with "+00:00"; the fraction of the second only when not zero, in
// 3, 6 or 9 digits, the fewest that hold it exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// Whether the tree below `folder` holds a photo or video file. Entries whose names
// begin with "." are skipped and not entered; links are not followed; anything
// unreadable counts as holding nothing.
bool dir_has_media(const std::filesystem::path& folder);

}  // namespace pixmoor::geo
