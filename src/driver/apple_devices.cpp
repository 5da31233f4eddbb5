/*
 * Opens the Apple Devices app or its Store page by passing a target to `cmd`. Both ways go through
 * start_through_cmd, which does not wait, so success means only that `cmd` started, not that a
 * window appeared.
 */
#include "driver/apple_devices.hpp"

#include "driver/status.hpp"
#include "platform/process.hpp"
#include "platform/reveal.hpp"

namespace pixmoor::driver {

std::string apple_devices_target(std::string_view family) {
  return "shell:AppsFolder\\" + std::string(family) + "!App";
}

std::vector<std::string> cmd_start_args(std::string_view target) {
  // `start` takes a first quoted argument as a window title, so an empty title keeps the target
  // from being read as one.
  return {"/C", "start", "", std::string(target)};
}

std::expected<void, std::string> start_through_cmd(std::string_view target) {
  return platform::start_detached("cmd", cmd_start_args(target));
}

runtime::Task<std::expected<void, std::string>> open_apple_devices_app(const DriverTiming& timing) {
  const std::optional<std::string> family = co_await query_apple_devices_package(timing);
  auto started =
      start_through_cmd(apple_devices_target(family.value_or(std::string(kFallbackPackageFamily))));
  if (!started) co_return std::unexpected("无法打开「Apple 设备」应用: " + started.error());
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> open_microsoft_store_apple_devices() {
  if (start_through_cmd(kStoreProductPage)) return {};
  auto web = platform::open_web_page(std::string(kStoreWebPage));
  if (!web) return std::unexpected("无法打开微软应用商店: " + web.error());
  return {};
}

}  // namespace pixmoor::driver
