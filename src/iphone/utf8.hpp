#pragma once
// Text from the phone and from its database is checked before it is trusted as UTF-8.

#include <string>
#include <string_view>

namespace pixmoor::iphone {

bool is_valid_utf8(std::string_view text);
// Each invalid sequence replaced by U+FFFD.
std::string valid_utf8_lossy(std::string_view text);

}  // namespace pixmoor::iphone
