#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace pixmoor::platform {

// The program's per-user data folder: the local application-data folder joined with
// "Pixmoor", or "./Pixmoor" when the system names no such folder. Computed afresh on
// each call and not created here.
std::filesystem::path app_data_root();

// Creates `folder` and any missing parents with mode 0700; folders that already exist
// are left as they are. Fails when an existing part is not a folder.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& folder);

// Creates a new file with mode 0600 for writing; fails if anything exists at `file`.
std::expected<UniqueFd, std::string> create_private_file(const std::filesystem::path& file);

// Replaces `file` with `contents` as one step: the bytes go to a new 0600 file beside it,
// are flushed to disk and then renamed over `file`, so a reader sees the old or the new
// contents, never a part.
std::expected<void, std::string> write_private_file(const std::filesystem::path& file,
                                                    std::string_view contents);

}  // namespace pixmoor::platform
