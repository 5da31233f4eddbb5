#pragma once
// The place and album views: entries that are hard links of archived originals, or
// verified copies where the volume has no hard links.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "geo/pack.hpp"
#include "organizer/digest.hpp"

namespace pixmoor::organizer {

// The place folder of a position in "zh" or "en", looked up in `pack` (one snapshot per
// run); none for an unusable position or an unknown place.
std::optional<std::string> location_folder_name(const geo::GeoPack& pack, double latitude,
                                                double longitude, std::string_view lang);
// The same with a snapshot of the active pack.
std::optional<std::string> location_folder_name(double latitude, double longitude,
                                                std::string_view lang);

// An album title as one folder name within 255 bytes; empty when nothing usable is left.
std::string album_folder_name(std::string_view title);

enum class ViewEntry {
  made,     // a new link or verified copy
  present,  // the folder already holds this content under this name or a numbered one
  failed,   // the folder or the entry could not be made
};

// Puts `archived` into `folder` as `name`, or `stem_n.ext` when that is held by other
// content; never replaces or deletes anything. A dry run answers `made` and touches
// nothing.
ViewEntry add_view_entry(const std::filesystem::path& archived, const ContentDigest& digest,
                         const std::filesystem::path& folder, const std::string& name,
                         bool dry_run);

// True exactly when a new entry was made.
bool link_into_view(const std::filesystem::path& archived, const ContentDigest& digest,
                    const std::filesystem::path& folder, const std::string& name, bool dry_run);

}  // namespace pixmoor::organizer
