#pragma once
// The filing rules every organizing job receives.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace pixmoor::organizer {

struct OrganizeOptions {
  bool preferZh = true;
  std::string dateLayout = "ym";
  std::string namingMode = "date_device";
  bool skipLiveClips = true;
  bool dryRun = false;
  bool groupByLocation = false;
  bool groupByAlbum = false;
  // Threads that read and write files (hashing, copying), 0 for one per core. Not part
  // of the options record: the archive comes out the same either way.
  unsigned fileThreads = 0;
};

std::string default_date_layout();
std::string default_naming_mode();

// "ymd" only byte for byte; every other text files by month.
bool uses_day_folders(const OrganizeOptions& options);
// "keep_original" only byte for byte; every other text gives date-and-device names.
bool keeps_original_names(const OrganizeOptions& options);

// An object (exact keys, unknown keys skipped, missing keys defaulted) or an array of at
// most seven values in field order. The error is the cause for the argument refusal.
std::expected<OrganizeOptions, std::string> read_organize_options(const nlohmann::json& value);

}  // namespace pixmoor::organizer
