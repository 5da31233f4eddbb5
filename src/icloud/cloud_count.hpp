#pragma once
// How many items the signed-in account holds in the cloud: the engine's dry run into a
// throw-away folder, stopped at the first count it announces.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "icloud/engine.hpp"
#include "icloud/manager.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::icloud {

struct CloudCountResult {
  std::optional<std::uint64_t> total_items;
  bool queried = false;
  std::optional<std::string> error;
  bool operator==(const CloudCountResult&) const = default;
};

nlohmann::ordered_json to_json(const CloudCountResult& result);

// The throw-away folder's name for this process at `nanos` since 1970.
std::string probe_folder_name(std::uint64_t nanos);

runtime::Task<std::expected<CloudCountResult, std::string>> query_icloud_cloud_count(
    ICloudManager manager, bool force, bool skip_live_clips, EngineLimits limits = kEngineLimits);

}  // namespace pixmoor::icloud
