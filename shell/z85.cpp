/*
 * Turns binary data into printable text, five characters for every four bytes; empty input gives
 * an empty string.
 */
#include "shell/z85.hpp"

#include <stdexcept>

namespace pixmoor::shell {

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  if (bytes.size() % 4 != 0) throw std::logic_error("z85 encodes whole groups of 4 bytes");
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | bytes[at + i];
    char group[5];
    // Digits come out lowest first, so the group is filled from the back: bytes 0, 0, 0, 86 make
    // 86 = 1 * 85 + 1, written "00011".
    for (int i = 4; i >= 0; --i, value /= 85) group[i] = kAlphabet[value % 85];
    out.append(group, 5);
  }
  return out;
}

}  // namespace pixmoor::shell
