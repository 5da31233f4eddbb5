/*
 * Decides from a file's name whether it is a photo or a video, builds the camera label used in
 * file names, and filters out unusable GPS positions. The two kind tests share one lookup of the
 * lower-cased extension and never look at the file's content. The label goes through fixed stages:
 * clean make and model, join them, replace unsafe characters, cut to length, trim underscores.
 */
#include <algorithm>
#include <cmath>

#include "metadata/media.hpp"
#include "metadata/text.hpp"
#include "platform/text.hpp"

namespace pixmoor::metadata {
namespace {

// Long camera strings must never make a file name too long to create.
constexpr std::size_t max_device_label_bytes = 64;

template <std::size_t N>
bool has_listed_extension(const std::filesystem::path& path,
                          const std::array<std::string_view, N>& extensions) {
  const std::string extension = lowercase_extension(path);
  return !extension.empty() && std::ranges::find(extensions, extension) != extensions.end();
}

std::string clean_camera_name(std::string_view name) {
  std::string cleaned(trim_chars(platform::trim_unicode_whitespace(name), '\0'));
  std::ranges::replace(cleaned, ' ', '_');
  return cleaned;
}

bool unsafe_in_file_name(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
         std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

// Each character that cannot stand in a file name becomes "_". Bytes that are not UTF-8
// cannot either.
std::string replace_unsafe_characters(std::string_view text) {
  std::string out;
  const std::string valid = platform::to_utf8_lossy(text);
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<std::uint8_t>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Masks the length bits off the lead byte, then adds six bits per following byte: C2 85 gives
    // 2, then 2 << 6 | 5 = 0x85, a control character. The inner loop has no bounds check, so it
    // relies on `valid` holding complete sequences.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
      c = c << 6 | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
    if (unsafe_in_file_name(c)) {
      out += '_';
    } else {
      out.append(valid, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "." || name == "..") return "";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!platform::is_valid_utf8(extension)) return "";
  return platform::ascii_lower(extension);
}

bool is_photo_file(const std::filesystem::path& path) {
  return has_listed_extension(path, photo_extensions);
}

bool is_video_file(const std::filesystem::path& path) {
  return has_listed_extension(path, video_extensions);
}

std::string device_label(std::string_view make, std::string_view model) {
  const std::string clean_make = clean_camera_name(make);
  const std::string clean_model = clean_camera_name(model);
  std::string label;
  if (clean_make.empty() && clean_model.empty()) return std::string(unknown_device);
  // A model that already starts with the make, in any ASCII letter case, stands alone: "Acme" and
  // "ACME X 100" give "ACME_X_100", not "Acme_ACME_X_100".
  if (clean_make.empty()) {
    label = clean_model;
  } else if (platform::ascii_lower(clean_model).starts_with(platform::ascii_lower(clean_make))) {
    label = clean_model;
  } else if (clean_model.empty()) {
    label = clean_make;
  } else {
    label = clean_make + "_" + clean_model;
  }
  const std::string safe = replace_unsafe_characters(label);
  const std::string_view trimmed = trim_chars(truncate_utf8(safe, max_device_label_bytes), '_');
  return trimmed.empty() ? std::string(unknown_device) : std::string(trimmed);
}

std::optional<GpsPosition> valid_gps(double latitude, double longitude) {
  // NaN compares false with every number, so it would slip through the range tests below.
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return std::nullopt;
  if (std::abs(latitude) > 90 || std::abs(longitude) > 180) return std::nullopt;
  if (latitude <= -179 || longitude <= -179) return std::nullopt;
  // Both must be near zero: latitude 0 with longitude 9.5 is a real place and is kept.
  if (std::abs(latitude) < 0.000001 && std::abs(longitude) < 0.000001) return std::nullopt;
  return GpsPosition{latitude, longitude};
}

}  // namespace pixmoor::metadata
