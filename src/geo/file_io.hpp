#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pixmoor::geo {

// Creates or truncates `file`, writes `bytes` and flushes them to the disk. On failure
// answers the errno; a partly written file stays for the caller to remove.
std::expected<void, int> write_file_synced(const std::filesystem::path& file,
                                           std::string_view bytes);

// The whole content of a small file, or the errno of the failure.
std::expected<std::string, int> read_small_file(const std::filesystem::path& file);

}  // namespace pixmoor::geo
