#pragma once
// Where the iCloud download stage joins the backup run: the account's readiness, the
// stage's call, and what the run keeps of its answer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "icloud/manager.hpp"
#include "progress/payload.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::backup {

struct IcloudStageInput {
  std::filesystem::path staging;
  std::filesystem::path photoRoot;
  std::filesystem::path videoRoot;
  bool withPhone = false;  // the request's includeLocal
  std::optional<std::uint64_t> expectedBytes;
  bool skipLiveClips = true;
  bool preferZh = true;
};

struct IcloudStageResult {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> totalSeen;
  std::uint64_t seededFromLocal = 0;
  // Archived originals the engine wrote into through their seeded links, each an error
  // of the stage, and the text that names them (none when there are none).
  std::uint64_t errors = 0;
  std::optional<std::string> errorText;
};

// Signed in and the download engine present.
[[nodiscard]] runtime::Task<bool> icloud_account_ready(icloud::ICloudManager manager);

// Downloads the cloud-only originals into the staging folder's iCloud_Sync, reporting
// "backup-progress" in the stage's band (42..74 after the phone stage, 12..72 without
// it). Errors are user-facing texts, passed on unchanged.
[[nodiscard]] runtime::Task<std::expected<IcloudStageResult, std::string>> sync_icloud_originals(
    icloud::ICloudManager manager, IcloudStageInput input, progress::ProgressSink events);

}  // namespace pixmoor::backup
