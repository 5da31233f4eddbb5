#pragma once
// Whether Apple's device service answers, whether the Apple Devices app is installed,
// and whether winget is there to install it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/timing.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::driver {

inline constexpr std::string_view kAppleDevicesProductId = "9NP83LWLPZ9K";
inline constexpr std::string_view kFallbackPackageFamily = "AppleInc.AppleDevices_nzyj5cx40ttqa";

// Field order is the JSON key order.
struct DriverSetupStatus {
  std::string platform;
  bool driverRunning = false;
  bool appleDevicesInstalled = false;
  std::optional<std::string> packageFamilyName;
  bool wingetAvailable = false;
  bool operator==(const DriverSetupStatus&) const = default;
};

nlohmann::ordered_json to_json(const DriverSetupStatus& status);

// PowerShell's four arguments that print the installed package's family name.
std::vector<std::string> package_query_args();

// The query's output as an answer: decoded (invalid UTF-8 as U+FFFD) and trimmed, and
// only when it is "AppleInc.AppleDevices_" with 13 lower-case letters or digits.
std::optional<std::string> accepted_package_family(std::string_view output);

// The installed package's family name, from `powershell` found on PATH, within the
// query's limit. A call shares the answer of a query that started after it was made,
// never of one already running then, so it always sees what was installed before it.
runtime::Task<std::optional<std::string>> query_apple_devices_package(
    const DriverTiming& timing = kDriverTiming);

// Where winget is looked for: the environment's two values (none when unset or not
// UTF-8) and the test for an existing file (links followed, never a folder).
struct WingetSearch {
  std::optional<std::string> local_app_data;
  std::optional<std::string> path_list;
  bool (*is_file)(const std::filesystem::path&);
};

WingetSearch winget_search_from_environment();

// %LOCALAPPDATA%\Microsoft\WindowsApps\winget.exe, else the first PATH folder holding
// winget.exe; empty and relative PATH entries are skipped.
std::optional<std::filesystem::path> find_winget(
    const WingetSearch& search = winget_search_from_environment());

// The device listing's reachability flag, then the package query, then winget.
runtime::Task<DriverSetupStatus> collect_driver_setup_status(
    const DriverTiming& timing = kDriverTiming);

}  // namespace pixmoor::driver
