#pragma once
// The one-command backup: the phone's and the cloud's new originals into the staging
// folder, filed into the archive, then checked against the phone's own index.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "backup/reconcile.hpp"
#include "icloud/manager.hpp"
#include "organizer/options.hpp"
#include "organizer/organize.hpp"
#include "progress/payload.hpp"
#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::backup {

struct FullBackupRequest {
  std::string destRoot;                   // used as given, not trimmed
  std::optional<std::string> stagingDir;  // blank means the archive's default
  bool skipLiveClips = true;
  bool includeLocal = false;
  bool includeIcloud = false;
  bool preferZh = true;
  std::optional<organizer::OrganizeOptions> organizeOptions;
  std::optional<std::uint64_t> expectedIcloudBytes;
  std::optional<std::string> deviceUdid;
};

struct FullBackupResult {
  std::uint64_t localSaved = 0;
  std::uint64_t localSkipped = 0;
  std::uint64_t icloudDownloaded = 0;
  organizer::OrganizeResult organize;
  std::optional<ReconcileReport> reconcile;
  std::optional<std::string> localConnectionType;
  bool includedLocal = false;
  bool includedIcloud = false;
  std::optional<std::uint64_t> icloudTotalSeen;
  std::uint64_t icloudSeededFromLocal = 0;
  std::uint64_t phoneTotalSeen = 0;
  std::uint64_t localErrors = 0;
  std::uint64_t icloudErrors = 0;              // archived originals the cloud stage saw changed
  std::optional<std::string> icloudErrorText;  // names them; null when there are none
};

// All fourteen keys, in field order; absent values are null.
nlohmann::ordered_json to_json(const FullBackupResult& result);

// Holds the busy flag for the whole run and reports every "backup-progress" record to
// `events`, from the run's task and from the organize pass's thread, one at a time.
// Errors are the user-facing texts.
runtime::Task<std::expected<FullBackupResult, std::string>> run_full_safe_backup(
    FullBackupRequest request, icloud::ICloudManager icloud, state::BackupActivityState activity,
    progress::ProgressSink events);

}  // namespace pixmoor::backup
