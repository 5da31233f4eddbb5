/*
 * Trims, converts and shortens text taken from media files; the trimming and cutting functions
 * return views into the caller's text, which must outlive them.
 */
#include "metadata/text.hpp"

#include <cstdint>

#include "platform/text.hpp"

namespace pixmoor::metadata {

std::string_view trim_chars(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string utf8_or_latin1(std::string_view bytes) {
  if (platform::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // Two bytes carry the eight bits: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // `text[end]` is the first byte left out. While it is a continuation byte the cut is inside a
  // character, so it moves back: 61 C3 A9 cut to 2 bytes leaves just 61.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace pixmoor::metadata
