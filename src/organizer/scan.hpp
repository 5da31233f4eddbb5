#pragma once
// The organize tab's quick look at a folder before it is filed.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pixmoor::organizer {

struct FolderScanResult {
  std::string sourceDir;
  std::uint64_t totalMedia = 0;
  std::uint64_t photosCount = 0;
  std::uint64_t videosCount = 0;
  std::uint64_t liveClipsSkipped = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t gpsSampledChecked = 0;
  std::uint64_t gpsSampledHits = 0;
  std::vector<std::string> sampleFiles;
  // Entries below the folder the walk could not read: the counts leave out whatever
  // lies below them.
  std::uint64_t errors = 0;
};

inline constexpr std::uint64_t gps_sample_size = 30;
inline constexpr std::size_t sample_file_count = 4;

nlohmann::ordered_json to_json(const FolderScanResult& result);

// One read-only pass; a file stands for its folder. Errors are the user-facing texts.
std::expected<FolderScanResult, std::string> scan_local_folder(const std::string& source_dir,
                                                               bool skip_live_clips);

}  // namespace pixmoor::organizer
