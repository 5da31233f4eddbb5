/*
 * Translates between the backup run's stage types and those of the iCloud sync. The input's fields
 * move into one sync request, the sync is awaited, and its answer is folded into counts and an
 * optional text. A failed sync ends the stage with its error, whereas altered originals are
 * reported inside a successful result.
 */
#include "backup/icloud_stage.hpp"

#include <fmt/format.h>

#include "icloud/account.hpp"
#include "icloud/sync.hpp"
#include "platform/text.hpp"

namespace pixmoor::backup {
namespace {

std::optional<std::string> changed_originals_text(const std::vector<std::filesystem::path>& changed,
                                                  bool zh) {
  // No changes means no text at all, not one with a zero count.
  if (changed.empty()) return std::nullopt;
  std::vector<std::string> names;
  // The conversion is lossy so that a path that is not valid text is still listed and counted.
  for (const std::filesystem::path& original : changed)
    names.push_back(platform::path_to_text_lossy(original));
  return zh ? fmt::format("iCloud 同步引擎改写了 {} 个已归档的原片（大小或修改时间已变）：{}",
                          names.size(), fmt::join(names, "、"))
            : fmt::format(
                  "The iCloud engine changed {} archived originals (size or modification time "
                  "differs): {}",
                  names.size(), fmt::join(names, ", "));
}

}  // namespace

runtime::Task<bool> icloud_account_ready(icloud::ICloudManager manager) {
  // Both answers are taken from one snapshot rather than from two separate queries.
  const icloud::ICloudStatus status = co_await icloud::icloud_status_snapshot(std::move(manager));
  co_return status.logged_in&& status.engine_available;
}

runtime::Task<std::expected<IcloudStageResult, std::string>> sync_icloud_originals(
    icloud::ICloudManager manager, IcloudStageInput input, progress::ProgressSink events) {
  const bool zh = input.preferZh;
  icloud::SyncRequest request{.staging = std::move(input.staging),
                              .photo_root = std::move(input.photoRoot),
                              .video_root = std::move(input.videoRoot),
                              .skip_live_clips = input.skipLiveClips,
                              .expected_bytes = input.expectedBytes,
                              .prefer_zh = input.preferZh,
                              .phone_included = input.withPhone};
  auto synced = co_await icloud::sync_icloud_originals(std::move(manager), std::move(request),
                                                       std::move(events));
  if (!synced) co_return std::unexpected(synced.error());
  // Changed originals do not fail the stage: with two of them, errors is 2, errorText lists both,
  // and downloaded still holds the sync's own count.
  co_return IcloudStageResult{.downloaded = synced->downloaded,
                              .totalSeen = synced->cloud_total,
                              .seededFromLocal = synced->seeded,
                              .errors = synced->changed_originals.size(),
                              .errorText = changed_originals_text(synced->changed_originals, zh)};
}

}  // namespace pixmoor::backup
