#pragma once
// The identity of an original: SHA-256 of its whole content as 64 lower-case hex digits.

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sha256.hpp"

namespace pixmoor::organizer {

using platform::ContentDigest;

// Only regular files are read (no links followed, no devices or pipes). Errors:
// "无法读取 {}: {}" when the file cannot be opened, the system's text for a read error.
std::expected<ContentDigest, std::string> sha256_file_hex(const std::filesystem::path& file);

// The same digest as its 32 bytes: what a run keeps for each of many files.
using BinaryDigest = std::array<std::uint8_t, 32>;

struct BinaryDigestHash {
  std::size_t operator()(const BinaryDigest& digest) const {
    std::size_t h;
    std::memcpy(&h, digest.data(), sizeof h);  // the bytes of a digest are spread already
    return h;
  }
};

// None unless `hex` is 64 lower-case hexadecimal digits.
std::optional<BinaryDigest> binary_digest(std::string_view hex);
ContentDigest hex_digest(const BinaryDigest& binary);

}  // namespace pixmoor::organizer
