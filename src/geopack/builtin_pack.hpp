#pragma once

#include <cstdint>
#include <span>

namespace pixmoor::geopack {

// The pack compiled into the program, in the program's own memory image.
std::span<const std::uint8_t> builtin_geo_pack_bytes();

}  // namespace pixmoor::geopack
