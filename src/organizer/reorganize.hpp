#pragma once
// Re-applying the filing rules to everything already in the archive, by renames only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "organizer/options.hpp"
#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::organizer {

struct ReorganizeResult {
  std::uint64_t scanned = 0;
  std::uint64_t moved = 0;
  std::uint64_t alreadyInPlace = 0;
  std::uint64_t emptyDirsRemoved = 0;
  std::uint64_t errors = 0;
};

nlohmann::ordered_json to_json(const ReorganizeResult& result);

// The blocking body; the caller holds the guard and the archive lock.
ReorganizeResult reorganize_archive_blocking(const std::filesystem::path& library_root,
                                             const OrganizeOptions& options);

// The command: guard, root check, lock, the job on the blocking pool.
runtime::Task<std::expected<ReorganizeResult, std::string>> reorganize_existing_archive(
    std::string dest_root, OrganizeOptions options, state::BackupActivityState activity);

}  // namespace pixmoor::organizer
