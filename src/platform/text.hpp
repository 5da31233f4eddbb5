#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pixmoor::platform {

struct Utf8Char {
  std::optional<char32_t> code_point;  // empty for an invalid sequence
  std::size_t length;                  // bytes taken, at least 1
};

// Decodes the sequence at the start of `text` (not empty). An invalid sequence takes its
// longest prefix that could still have begun a valid one, the usual unit for one
// replacement character.
Utf8Char decode_utf8_char(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Removes every leading and trailing character with the Unicode White_Space property.
// Bytes that are not valid UTF-8 are never white space, so trimming stops at them.
std::string_view trim_unicode_whitespace(std::string_view text);

// Only A-Z change; every other byte stays as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The path's bytes as UTF-8 text with to_utf8_lossy, so any path can be shown to the user.
std::string path_to_text_lossy(const std::filesystem::path& path);

}  // namespace pixmoor::platform
