#include "backup/icloud_stage.hpp"

namespace pixmoor::backup {

runtime::Task<bool> icloud_account_ready(state::ICloudManager) {
  // No download engine is built in yet: no account can be used.
  co_return false;
}

runtime::Task<std::expected<IcloudStageResult, std::string>> sync_icloud_originals(
    state::ICloudManager, IcloudStageInput, organizer::ProgressSink) {
  // Reached only for a ready account, and none is ready without the engine.
  co_return std::unexpected(std::string("请先登录 iCloud 账户，或插上数据线备份手机本地原片。"));
}

std::uint8_t icloud_stage_percent(bool with_phone, double fraction) {
  return with_phone ? band_percent(42, 32, fraction) : band_percent(12, 60, fraction);
}

}  // namespace pixmoor::backup
