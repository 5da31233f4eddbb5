#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pixmoor::geopack {

struct PackFileError {
  enum class Kind { system, format } kind;
  std::string text;  // the system's error text, or the reader's "geopack: ..." text
};

// Reads a whole pack file, but first only its container prefix and header: a file the
// reader would refuse on those alone (a huge one among them) is refused with the
// reader's text before the rest is read.
std::expected<std::vector<std::uint8_t>, PackFileError> read_pack_file(
    const std::filesystem::path& file);

}  // namespace pixmoor::geopack
