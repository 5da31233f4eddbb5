#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pixmoor::geo {

// The longest prefix of valid UTF-8 `text` that needs at most `maxUnits` UTF-16 code
// units, cut only between characters.
std::string_view utf16_prefix(std::string_view text, std::size_t maxUnits);

}  // namespace pixmoor::geo
