#pragma once
// The identity of an original: SHA-256 of its whole content as 64 lower-case hex digits.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/sha256.hpp"

namespace pixmoor::organizer {

using platform::ContentDigest;

// Only regular files are read (no links followed, no devices or pipes). Errors:
// "无法读取 {}: {}" when the file cannot be opened, the system's text for a read error.
std::expected<ContentDigest, std::string> sha256_file_hex(const std::filesystem::path& file);

}  // namespace pixmoor::organizer
