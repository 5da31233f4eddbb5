#pragma once
// The organize tab's command: file a local folder into the archive.

#include <expected>
#include <filesystem>
#include <string>

#include "organizer/options.hpp"
#include "organizer/organize.hpp"
#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::shell {
class AppHandle;
}

namespace pixmoor::organizer {

// Takes the busy flag, checks both folders (creating the library root when missing),
// locks the archive, reports a start event, runs the organize on the blocking pool and
// reports the final event. Errors are the user-facing texts.
runtime::Task<std::expected<OrganizeResult, std::string>> run_local_organize(
    shell::AppHandle& app, std::string source_dir, std::string dest_root, OrganizeOptions options,
    state::BackupActivityState activity);

// The blocking body: the library index from the cached photo database when grouping is
// on, then the organize reporting "organize-progress".
std::expected<OrganizeResult, std::string> organize_folder_blocking(
    const std::filesystem::path& source, const std::filesystem::path& library_root,
    const OrganizeOptions& options, bool preferZh, shell::AppHandle& app);

}  // namespace pixmoor::organizer
