#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "geo/reverse_geocode.hpp"

namespace pixmoor::geo {

// A text from outside data (a place or album name) made safe as one folder name:
// trimmed, characters that folder names cannot hold replaced by "_", "_", "." and " "
// stripped from both ends, a device name such as "CON" or "com1.txt" given a "_" after
// its stem, and cut to 255 UTF-16 units. May answer the empty text: no usable name.
std::string sanitize_folder_name(std::string_view text);

// One name of a place folder: trimmed, spaces turned into "_" unless `keepSpaces`,
// then sanitised.
std::string place_folder_component(std::string_view name, bool keepSpaces);

// Whether place names in `lang` keep their spaces (Chinese, Japanese, Korean).
bool keeps_spaces(std::string_view lang);

// The place view's folder name of a lookup answer: "中国-烟台", "United_States-New_York",
// the country alone for a city-state or when the city adds nothing, and nothing when
// there is no place or no usable country name.
std::optional<std::string> place_folder_name(const std::optional<ResolvedPlace>& place,
                                             std::string_view lang);

}  // namespace pixmoor::geo
