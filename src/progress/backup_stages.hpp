#pragma once
// The backup run's stage plan on its one percent scale: for each stage the record that
// opens it and the band its own records move in. The run, the phone stage and the cloud
// stage all read it here, so the scale cannot come apart between them.

#include <cstdint>
#include <string_view>

#include "progress/payload.hpp"

namespace pixmoor::progress {

// A stage's own records move from base to base + span.
struct StageBand {
  int base = 0;
  int span = 0;
};

struct BackupStage {
  std::string_view stage;
  std::uint8_t startPercent = 0;
  std::uint64_t startCurrent = 0;  // of a total of 1
  StageBand band;
  std::string_view startTextZh;
  std::string_view startTextEn;
};

// The phone stage's share of the scale follows whether the cloud stage was asked for,
// the cloud stage's band whether the phone stage was; the last three texts exist only
// in Chinese.
inline constexpr BackupStage kBackupPhoneBesideCloud{
    .stage = "local",
    .startPercent = 8,
    .band = {8, 32},
    .startTextZh = "正在通过 USB / Wi-Fi 读取并备份手机本地原片…",
    .startTextEn = "Pulling originals directly from your iPhone…"};
inline constexpr BackupStage kBackupPhoneAlone{.stage = "local",
                                               .startPercent = 8,
                                               .band = {8, 64},
                                               .startTextZh = kBackupPhoneBesideCloud.startTextZh,
                                               .startTextEn = kBackupPhoneBesideCloud.startTextEn};
inline constexpr BackupStage kBackupCloudAfterPhone{
    .stage = "icloud",
    .startPercent = 42,
    .band = {42, 32},
    .startTextZh = "正在比对本地已拉取原片，仅从 iCloud 补下云端独有文件…",
    .startTextEn = "Comparing with local originals and downloading cloud-only items…"};
inline constexpr BackupStage kBackupCloudAlone{
    .stage = "icloud",
    .startPercent = 10,
    .band = {12, 60},
    .startTextZh = "正在连接 iCloud 云端并获取原片清单…",
    .startTextEn = "Connecting to iCloud and fetching cloud originals…"};
inline constexpr BackupStage kBackupOrganize{.stage = "organize",
                                             .startPercent = 76,
                                             .band = {76, 18},
                                             .startTextZh = "正在按真实拍摄日期整理并去重…",
                                             .startTextEn = "正在按真实拍摄日期整理并去重…"};
inline constexpr BackupStage kBackupReconcile{.stage = "reconcile",
                                              .startPercent = 96,
                                              .startCurrent = 1,
                                              .band = {96, 0},
                                              .startTextZh = "正在逐项核对文件完整性…",
                                              .startTextEn = "正在逐项核对文件完整性…"};
inline constexpr BackupStage kBackupDone{.stage = "done",
                                         .startPercent = 100,
                                         .startCurrent = 1,
                                         .band = {100, 0},
                                         .startTextZh = "全部备份与整理完成",
                                         .startTextEn = "全部备份与整理完成"};

[[nodiscard]] constexpr const BackupStage& backup_phone_stage(bool cloud_requested) {
  return cloud_requested ? kBackupPhoneBesideCloud : kBackupPhoneAlone;
}
[[nodiscard]] constexpr const BackupStage& backup_cloud_stage(bool phone_requested) {
  return phone_requested ? kBackupCloudAfterPhone : kBackupCloudAlone;
}

// The record that opens the stage, in the run's language.
[[nodiscard]] ProgressPayload stage_start_payload(const BackupStage& stage, bool preferZh);

}  // namespace pixmoor::progress
