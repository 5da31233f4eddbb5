#pragma once
// Z85, the printable encoding of the per-launch key: every 4 bytes, read as a
// big-endian number, become 5 characters of an 85-letter alphabet.

#include <cstdint>
#include <span>
#include <string>

namespace pixmoor::shell {

// bytes.size() must be a multiple of 4; a shorter tail is a programming error
// and throws std::logic_error.
std::string z85_encode(std::span<const std::uint8_t> bytes);

}  // namespace pixmoor::shell
