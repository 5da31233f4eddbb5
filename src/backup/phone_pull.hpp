#pragma once
// The backup's phone stage: the phone's new originals into <staging>/iPhone_Local, each
// streamed through a part file of its own with its SHA-256, never longer than the phone
// declared, length-checked and given a free name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/events.hpp"
#include "iphone/photos_library.hpp"
#include "iphone/timing.hpp"
#include "progress/backup_stages.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::backup {

inline constexpr std::string_view kPhoneFolder = "iPhone_Local";
inline constexpr std::string_view kPartFolder = ".pixmoor_tmp";

// Every limit of the stage; tests shorten them, the program keeps these.
struct PullLimits {
  iphone::Millis fileInfo{10000};
  iphone::Millis retryPause{1500};
  iphone::DeviceTiming device = iphone::kDeviceTiming;
};

struct PullInput {
  std::optional<std::string> deviceUdid;  // strict when not blank
  std::filesystem::path staging;          // exists; the caller holds its lock
  std::filesystem::path cache;            // app data + "cache"
  progress::StageBand band = progress::kBackupPhoneAlone.band;  // the stage's percent band
  bool preferZh = true;
};

struct LocalPullResult {
  std::string connectionType;
  std::vector<iphone::PhotosAsset> assets;  // the whole list, iCloud-only ones included
  std::uint64_t saved = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
};

struct PullJob {
  iphone::PhotosAsset asset;
  std::uint64_t size = 0;  // as the phone's file information reports it
};

PullJob build_pull_job(const iphone::PhotosAsset& asset, std::uint64_t size);

// Fails with the text that ends the stage (connection, device cache, database or staging
// folder); a single original that cannot be saved only counts as an error.
runtime::Task<std::expected<LocalPullResult, std::string>> pull_iphone_originals(
    PullInput input, progress::ProgressSink events, PullLimits limits = {});

}  // namespace pixmoor::backup
