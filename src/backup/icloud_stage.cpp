#include "backup/icloud_stage.hpp"

#include "icloud/account.hpp"
#include "icloud/sync.hpp"

namespace pixmoor::backup {

runtime::Task<bool> icloud_account_ready(icloud::ICloudManager manager) {
  const icloud::ICloudStatus status = co_await icloud::icloud_status_snapshot(std::move(manager));
  co_return status.logged_in&& status.engine_available;
}

runtime::Task<std::expected<IcloudStageResult, std::string>> sync_icloud_originals(
    icloud::ICloudManager manager, IcloudStageInput input, organizer::ProgressSink events) {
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
  co_return IcloudStageResult{.downloaded = synced->downloaded,
                              .totalSeen = synced->cloud_total,
                              .seededFromLocal = synced->seeded};
}

}  // namespace pixmoor::backup
