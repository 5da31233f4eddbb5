#pragma once
// Signing in through the engine's authentication-only run, and the 6-digit code that
// run may wait for.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "icloud/engine.hpp"
#include "icloud/manager.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::icloud {

struct ICloudLoginResult {
  std::string status;  // "mfa_required", "authenticated" or "error"
  std::string message;
  bool operator==(const ICloudLoginResult&) const = default;
};

nlohmann::ordered_json to_json(const ICloudLoginResult& result);

// The password reaches the engine only as the first line of its standard input.
runtime::Task<std::expected<ICloudLoginResult, std::string>> icloud_login(
    ICloudManager manager, std::string username, std::string password, std::string domain,
    EngineLimits limits = kEngineLimits);

runtime::Task<std::expected<ICloudLoginResult, std::string>> icloud_submit_mfa(
    ICloudManager manager, std::string code, EngineLimits limits = kEngineLimits);

}  // namespace pixmoor::icloud
