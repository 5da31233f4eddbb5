#pragma once
// Installing the Apple Devices app through winget, reporting every step as
// "driver-install-progress" (progress::kDriverInstallProgressEvent).

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/status.hpp"
#include "driver/timing.hpp"
#include "progress/events.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::driver {

// Field order is the JSON key order.
struct DriverInstallProgress {
  std::string stage;
  std::uint8_t percent = 0;
  std::string componentName;
  std::string publisher;
  std::string purpose;
  std::string message;
  bool operator==(const DriverInstallProgress&) const = default;
};

nlohmann::ordered_json to_json(const DriverInstallProgress& progress);

// Fills the component, publisher and purpose with the fixed texts of the language.
DriverInstallProgress make_driver_install_progress(std::string_view stage, std::uint8_t percent,
                                                   bool preferZh, std::string_view message);

// winget's nine arguments.
std::vector<std::string> winget_install_args();

struct PhraseHit {
  std::string_view stage;
  std::uint8_t percent = 0;
  bool operator==(const PhraseHit&) const = default;
};

// The first row of the phrase table that one trimmed line of winget's output hits.
std::optional<PhraseHit> classify_winget_line(std::string_view line);

// winget's spinner: nothing but "-", "\", "|", "/" and spaces.
bool is_spinner_line(std::string_view line);

// The ticker's percent after `seconds` whole seconds: 25 + min(s * 57 / 150, 57).
std::uint8_t ticker_percent(std::uint64_t seconds);

// Where the events go; a failure to deliver is the sink's own business.
using ProgressSink = std::function<void(const DriverInstallProgress&)>;

// The whole install: the status when it is done (the service may still wait for the
// user's Agree), else the error text, which the last "error" event carried too.
runtime::Task<std::expected<DriverSetupStatus, std::string>> install_apple_driver(
    bool preferZh, ProgressSink sink, DriverTiming timing = kDriverTiming);

}  // namespace pixmoor::driver
