#pragma once
// The events the long jobs' records leave the program as.

#include <string_view>

namespace pixmoor::progress {

inline constexpr std::string_view kOrganizeProgressEvent = "organize-progress";
inline constexpr std::string_view kBackupProgressEvent = "backup-progress";
inline constexpr std::string_view kDriverInstallProgressEvent = "driver-install-progress";

}  // namespace pixmoor::progress
