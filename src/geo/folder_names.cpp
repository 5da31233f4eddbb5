/*
 * Builds one folder name from a resolved place. Country and city are each cleaned on their own,
 * then joined with a hyphen and cleaned again, because two parts that fit the length limit can
 * exceed it together. Cleaning replaces forbidden characters, strips the edges, cuts to the limit
 * and last of all alters reserved device names.
 */
#include "geo/folder_names.hpp"

#include <algorithm>
#include <array>

#include "geo/utf8.hpp"
#include "platform/text.hpp"

namespace pixmoor::geo {
namespace {

constexpr std::size_t kMaxComponentUtf16Units = 255;

bool is_replaced(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// Marks inside the text stay: "_. St. Ives ." gives "St. Ives", and text made only of marks gives
// an empty view.
std::string_view strip_edge_marks(std::string_view text) {
  constexpr std::string_view kMarks = "_. ";
  const auto first = text.find_first_not_of(kMarks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kMarks) - first + 1);
}

// Windows opens these names as devices whatever their extension; the stem is the text
// before the first "." without trailing spaces.
std::size_t device_stem_length(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = platform::ascii_upper(stem);
  constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  const bool plain = std::ranges::find(kPlain, upper) != kPlain.end();
  const bool numbered = upper.size() == 4 &&
                        (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
                        upper[3] <= '9';
  // Zero means no device name; a match is at least three bytes long, so the two cannot be
  // confused.
  return plain || numbered ? stem.size() : 0;
}

std::string_view ascii_trimmed_lang_prefix(std::string_view lang) {
  return platform::trim_unicode_whitespace(lang).substr(0, 2);
}

}  // namespace

std::string sanitize_folder_name(std::string_view text) {
  std::string_view rest = platform::trim_unicode_whitespace(text);
  std::string replaced;
  while (!rest.empty()) {
    const platform::Utf8Char next = platform::decode_utf8_char(rest);
    // Each invalid sequence becomes U+FFFD, so the name is valid UTF-8 from here on.
    if (!next.code_point)
      replaced += "\xEF\xBF\xBD";
    else if (is_replaced(*next.code_point))
      replaced += '_';
    else
      replaced.append(rest.substr(0, next.length));
    rest.remove_prefix(next.length);
  }
  // A cut may leave a "." or " " at the end, which Windows would drop from the name.
  std::string name(
      strip_edge_marks(utf16_prefix(strip_edge_marks(replaced), kMaxComponentUtf16Units)));
  if (device_stem_length(name) > 0) {
    // One unit is kept free for the underscore, which goes right after the stem: "con.txt" becomes
    // "con_.txt". At the very end it would leave the stem reserved.
    name = strip_edge_marks(utf16_prefix(name, kMaxComponentUtf16Units - 1));
    name.insert(device_stem_length(name), "_");
  }
  return name;
}

std::string place_folder_component(std::string_view name, bool keepSpaces) {
  std::string trimmed(platform::trim_unicode_whitespace(name));
  if (!keepSpaces) std::ranges::replace(trimmed, ' ', '_');
  return sanitize_folder_name(trimmed);
}

bool keeps_spaces(std::string_view lang) {
  // Two letters decide, in either case, so "zh-CN" counts as "ZH".
  const std::string prefix = platform::ascii_upper(ascii_trimmed_lang_prefix(lang));
  return prefix == "ZH" || prefix == "JA" || prefix == "KO";
}

std::optional<std::string> place_folder_name(const std::optional<ResolvedPlace>& place,
                                             std::string_view lang) {
  if (!place) return std::nullopt;
  const bool keepSpaces = keeps_spaces(lang);
  std::string country = place_folder_component(place->country, keepSpaces);
  // Without a usable country there is no name, even if the city is known.
  if (country.empty()) return std::nullopt;
  if (!place->city) return country;
  const std::string city = place_folder_component(*place->city, keepSpaces);
  // Avoids doubling: Singapore in Singapore stays "Singapore", while France and Paris give
  // "France-Paris".
  if (city.empty() || country.ends_with(city)) return country;
  return sanitize_folder_name(country + "-" + city);
}

}  // namespace pixmoor::geo
