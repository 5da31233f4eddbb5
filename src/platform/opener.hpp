#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pixmoor::platform {

// Shows `folder` in the user's file manager through `xdg-open` and returns without
// waiting for it. The folder must exist; it is passed as one absolute argument, so it
// can never be taken for an option or a URL. A failure is the system's error text,
// e.g. "No such file or directory (os error 2)" when no `xdg-open` is installed.
std::expected<void, std::string> reveal_folder(const std::filesystem::path& folder);

}  // namespace pixmoor::platform
