#pragma once
// Filing a folder of originals into the archive: content de-duplication, date folders,
// naming rules, and the place and album views.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "metadata/media.hpp"
#include "organizer/library_index.hpp"
#include "organizer/options.hpp"
#include "organizer/progress.hpp"

namespace pixmoor::organizer {

struct OrganizeResult {
  bool dryRun = false;
  std::uint64_t totalScanned = 0;
  std::uint64_t newPhotos = 0;
  std::uint64_t newVideos = 0;
  std::uint64_t skippedDuplicates = 0;
  std::uint64_t skippedLiveClips = 0;
  std::uint64_t errors = 0;
  std::string photoDir;
  std::string videoDir;
  std::uint64_t locationLinks = 0;
  std::uint64_t albumLinks = 0;
  std::vector<std::string> locationsFound;  // distinct, byte order
};

[[nodiscard]] nlohmann::ordered_json to_json(const OrganizeResult& result);

// The organize core's raw ticks, before they become a caller's progress records.
using TickSink = std::function<void(const OrganizeProgressTick&)>;

// Every problem that concerns one file is counted in `errors` and the run goes on; a
// full destination (no space, or the quota used up) stops the run at once and fails it
// with "目标磁盘空间不足，已停止整理: " and the system's text, keeping what was archived.
// Never changes a source file and never replaces anything in the archive. The caller
// holds the exclusive-task guard and the archive lock for the whole run.
[[nodiscard]] std::expected<OrganizeResult, std::string> organize_with_progress(
    const std::filesystem::path& source, const std::filesystem::path& library_root,
    const OrganizeOptions& options, const LibraryAssetIndex& index, const TickSink& report);

// Reporting the local organize's records (5..95) in the language of `preferZh`; the
// caller sends them as "organize-progress".
[[nodiscard]] std::expected<OrganizeResult, std::string> organize_into_archive(
    const std::filesystem::path& source, const std::filesystem::path& library_root,
    const OrganizeOptions& options, const LibraryAssetIndex& index, bool preferZh,
    const progress::ProgressSink& progress);

// The backup's organize stage: the same pass, reporting its records (76..94) in the
// options' language; the caller sends them as "backup-progress".
[[nodiscard]] std::expected<OrganizeResult, std::string> organize_into_archive_for_backup(
    const std::filesystem::path& source, const std::filesystem::path& library_root,
    const OrganizeOptions& options, const LibraryAssetIndex& index,
    const progress::ProgressSink& progress);

// The capture time as the modification time a file gets (whole seconds); none where the
// date came from the file's own modification time or lies before 1970.
std::optional<std::chrono::system_clock::time_point> capture_mtime(
    const metadata::MediaMetadata& md);

}  // namespace pixmoor::organizer
