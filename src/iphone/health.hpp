#pragma once
// Numbering, building and writing phone snapshots, and where they are sent.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "iphone/records.hpp"

namespace pixmoor::iphone {

inline constexpr std::string_view kDeviceHealthEvent = "device-health-changed";
inline constexpr std::string_view kConnectPhoneHint =
    "请用数据线连接 iPhone，或在已配对的同一 Wi-Fi 下唤醒手机。";
inline constexpr std::string_view kDriverMissingHint =
    "未检测到苹果官方驱动服务（请安装微软商店免费版「Apple 设备」）。";

// The next snapshot number: one sequentially consistent fetch-and-add, the value
// before the add (0 for the run's first snapshot).
[[nodiscard]] std::uint64_t next_health_seq();

// The snapshot when there is no phone to probe, with a fresh number and the hint
// for a running or a missing device service.
[[nodiscard]] PhoneHealth disconnected_health(bool driver_running);

// All 22 keys in record order; `errorMessage` is null when absent. Text that is
// not valid UTF-8 (it comes from the phone) is written with U+FFFD in its place.
[[nodiscard]] nlohmann::ordered_json phone_health_json(const PhoneHealth& health);
// The compact form: no whitespace.
[[nodiscard]] std::string phone_health_json_text(const PhoneHealth& health);

// Where a new snapshot goes: sent as "device-health-changed" to every listener. A
// snapshot that cannot be delivered changes nothing, so the sink reports nothing back.
using HealthEventSink = std::function<void(const PhoneHealth&)>;

}  // namespace pixmoor::iphone
