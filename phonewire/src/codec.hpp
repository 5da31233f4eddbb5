#pragma once

// Small encoders shared by the property-list module and the pairing record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace phonewire::detail {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard alphabet with "=" padding; ASCII white space is skipped, anything
// else is refused.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// UTF-8 as the Unicode standard defines it. This library stands on its own, so it keeps
// its own decoder; the rule for replacing bad bytes is the standard's recommended one,
// which the program around it uses as well: one U+FFFD per maximal subpart of an
// ill-formed sequence (the longest prefix that could still have begun a valid one).
struct Utf8Step {
  bool valid;
  std::size_t length;  // the sequence's bytes, or the maximal subpart's (at least 1)
};
// The sequence at the start of `text` (not empty).
Utf8Step utf8_step(std::string_view text);
bool is_valid_utf8(std::string_view text);
std::string lossy_utf8(std::string_view bytes);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days);

inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// The little-endian number held by all of `bytes` (at most 8).
inline std::uint64_t read_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace phonewire::detail
