#pragma once
// The organize tab's command: file a local folder into the archive.

#include <expected>
#include <filesystem>
#include <string>

#include "organizer/options.hpp"
#include "organizer/organize.hpp"
#include "organizer/progress.hpp"
#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::organizer {

// Takes the busy flag, checks both folders (creating the library root when missing),
// locks the archive, reports a start record, reads the library index from the cached
// photo database when grouping is on, runs the organize on the blocking pool and
// reports the final record; the caller sends the records as "organize-progress".
// Errors are the user-facing texts.
[[nodiscard]] runtime::Task<std::expected<OrganizeResult, std::string>> run_local_organize(
    progress::ProgressSink progress, std::string source_dir, std::string dest_root,
    OrganizeOptions options, state::BackupActivityState activity);

}  // namespace pixmoor::organizer
