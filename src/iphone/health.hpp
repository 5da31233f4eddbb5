#pragma once
// Numbering, building, writing and sending phone snapshots.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "iphone/records.hpp"
#include "shell/app.hpp"

namespace pixmoor::iphone {

inline constexpr std::string_view kDeviceHealthEvent = "device-health-changed";
inline constexpr std::string_view kConnectPhoneHint =
    "请用数据线连接 iPhone，或在已配对的同一 Wi-Fi 下唤醒手机。";
inline constexpr std::string_view kDriverMissingHint =
    "未检测到苹果官方驱动服务（请安装微软商店免费版「Apple 设备」）。";

// The next snapshot number: one sequentially consistent fetch-and-add, the value
// before the add (0 for the run's first snapshot).
std::uint64_t next_health_seq();

// The snapshot when there is no phone to probe, with a fresh number and the hint
// for a running or a missing device service.
PhoneHealth disconnected_health(bool driver_running);

// All 22 keys in record order; `errorMessage` is null when absent. Text that is
// not valid UTF-8 (it comes from the phone) is written with U+FFFD in its place.
nlohmann::ordered_json phone_health_json(const PhoneHealth& health);
// The compact form: no whitespace.
std::string phone_health_json_text(const PhoneHealth& health);

// Sends "device-health-changed" to every listener. Callers ignore the failure.
std::expected<void, std::string> emit_device_health_changed(shell::AppHandle& app,
                                                            PhoneHealth health);

}  // namespace pixmoor::iphone
