#pragma once
// Text helpers for values read out of media files.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pixmoor::metadata {

// Removes every `c` from both ends.
std::string_view trim_chars(std::string_view text, char c);

// The bytes as they are when they form valid UTF-8, else each byte as the Latin-1
// character of that value: camera strings in old encodings stay readable.
std::string utf8_or_latin1(std::string_view bytes);

// At most `max_bytes` bytes of valid UTF-8 text, cut before a character, never inside one.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace pixmoor::metadata
