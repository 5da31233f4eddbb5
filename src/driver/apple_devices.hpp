#pragma once
// Opening the Apple Devices app, and the Store's page of it, through the command
// interpreter's `start`.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "driver/timing.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::driver {

inline constexpr std::string_view kStoreProductPage =
    "ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K";
inline constexpr std::string_view kStoreWebPage = "https://apps.microsoft.com/detail/9NP83LWLPZ9K";

// "shell:AppsFolder\<family>!App".
std::string apple_devices_target(std::string_view family);

// `cmd`'s four arguments: /C start "" <target>.
std::vector<std::string> cmd_start_args(std::string_view target);

// Starts `cmd` found on PATH without waiting for it; the error is the system's text.
std::expected<void, std::string> start_through_cmd(std::string_view target);

// Asks for the installed package (else the fixed family) and starts the app.
runtime::Task<std::expected<void, std::string>> open_apple_devices_app(
    const DriverTiming& timing = kDriverTiming);

// The Store's own page; only when `cmd` cannot be started, the web page through the
// desktop's opener.
std::expected<void, std::string> open_microsoft_store_apple_devices();

}  // namespace pixmoor::driver
