#pragma once
// Gathering the facts of the diagnostics report, writing it beside the user's other
// files and showing it in the file manager.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "diagnostics/report.hpp"
#include "iphone/coordinator.hpp"
#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::diagnostics {

inline constexpr std::string_view kBusyNote = "备份或整理任务正在进行，本次导出未重新检测手机。";
inline constexpr std::string_view kWriteFailure = "写入诊断报告失败: ";

struct DiagnosticsExportResult {
  std::string savedPath;
  std::uint64_t bytesWritten = 0;
};

nlohmann::ordered_json to_json(const DiagnosticsExportResult& result);

// Everything the export reads from the system, replaceable for tests.
struct ExportEnv {
  driver::DriverTiming timing = driver::kDriverTiming;
  std::string appVersion;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::optional<std::filesystem::path>()> desktop, documents, profile;
  std::function<std::optional<std::filesystem::path>()> own_executable;
  std::function<std::filesystem::path()> app_data_root;
  std::function<geopack::GeoPackInfo()> geo_pack;
  // Shows the written file; its failure is ignored.
  std::function<void(const std::filesystem::path&)> reveal;
};

// The program's own view of the system.
ExportEnv system_export_env(std::string appVersion);

// Desktop, else Documents, else the profile, else ".". Neither created nor tested.
std::filesystem::path report_folder(const ExportEnv& env);

// The phone snapshot for the report: the cached one while reusable; while a long job
// holds the busy flag the cached one whatever its age (or a not-connected summary with
// a note), so that the export never reaches for the phone during a backup; otherwise a
// fresh probe stored in the coordinator.
runtime::Task<iphone::PhoneHealth> report_phone_snapshot(const iphone::HealthCoordinator& health,
                                                         const state::BackupActivityState& busy,
                                                         bool driver_running);

// The whole export. `icloud` is the cloud library's status as the command layer has it.
runtime::Task<std::expected<DiagnosticsExportResult, std::string>> export_diagnostics(
    std::string destRoot, ICloudFacts icloud, iphone::HealthCoordinator health,
    state::BackupActivityState busy, ExportEnv env);

}  // namespace pixmoor::diagnostics
