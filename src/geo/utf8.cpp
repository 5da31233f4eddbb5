/*
 * Adds up UTF-16 units character by character, two for code points above U+FFFF and one otherwise,
 * and stops before the character that would pass the limit.
 */
#include "geo/utf8.hpp"

#include <cstdint>

#include "platform/text.hpp"

namespace pixmoor::geo {

std::string_view utf16_prefix(std::string_view text, std::size_t maxUnits) {
  std::size_t units = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const platform::Utf8Char next = platform::decode_utf8_char(text.substr(end));
    const std::size_t needed = next.code_point && *next.code_point > 0xFFFF ? 2 : 1;
    if (units + needed > maxUnits) break;
    units += needed;
    end += next.length;
  }
  return text.substr(0, end);
}

}  // namespace pixmoor::geo
