#pragma once
// The health probe: the one producer of connected phone snapshots.

#include <filesystem>

#include "iphone/records.hpp"
#include "iphone/timing.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::iphone {

// Finds the phone to show by the connection preference and the selected phone, reads
// its values, refreshes its photo-library copy under `cache_root` and reads it. Never
// fails: trouble comes back in `errorMessage`. The caller holds the HealthCoordinator
// lock; the probe neither stores nor sends its snapshot.
runtime::Task<PhoneHealth> probe_phone_health(std::filesystem::path cache_root,
                                              DeviceTiming timing = kDeviceTiming);

// "Apple Device (…" + the UDID's last four characters + ")", or "Apple Device".
std::string fallback_device_name(std::string_view udid);

}  // namespace pixmoor::iphone
