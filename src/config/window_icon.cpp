/*
 * Converts the embedded icon from blue-green-red-alpha to RGBA for the window. The colour bitmap
 * is checked before it is indexed, its alpha is taken from the mask if it has none, and the
 * channels are swapped last. A failed conversion becomes an empty icon for the default window.
 */
#include "config/window_icon.hpp"

#include <algorithm>
#include <ranges>
#include <utility>

namespace pixmoor::config {

namespace {

constexpr std::uint32_t kIconSize = 32;

// Widening to size_t comes first so the product is not cut to 32 bits; a 32 x 32 bitmap must hold
// exactly 4096 bytes. The pixel loops rely on this check for their bounds.
bool holds_its_pixels(const IconBitmap& bitmap) {
  return bitmap.width > 0 && bitmap.height > 0 &&
         bitmap.pixels.size() == std::size_t{bitmap.width} * bitmap.height * 4;
}

}  // namespace

std::expected<shell::RgbaIcon, std::string> icon_to_rgba(const IconBitmaps& icon) {
  if (!icon.colour) return std::unexpected(kMonochromeIconText);
  const IconBitmap& colour = *icon.colour;
  if (!holds_its_pixels(colour)) return std::unexpected("the icon's colour bitmap is unreadable");

  std::vector<std::uint8_t> rgba = colour.pixels;
  const std::size_t pixel_count = rgba.size() / 4;
  const bool has_alpha = std::ranges::any_of(std::views::iota(std::size_t{0}, pixel_count),
                                             [&](std::size_t i) { return rgba[i * 4 + 3]; });
  // Alpha that is zero throughout would make the icon invisible, so it counts as absent. A single
  // nonzero alpha byte keeps the bitmap's own alpha, and the mask is then not looked at.
  if (!has_alpha) {
    const bool mask_fits = icon.mask && holds_its_pixels(*icon.mask) &&
                           icon.mask->width == colour.width && icon.mask->height == colour.height;
    if (!mask_fits) return std::unexpected("the icon's mask bitmap is unreadable");
    const auto& mask = icon.mask->pixels;
    for (std::size_t i = 0; i < pixel_count; ++i) {
      const auto pixel = mask.begin() + static_cast<std::ptrdiff_t>(i * 4);
      const bool shown = std::all_of(pixel, pixel + 4, [](std::uint8_t b) { return b == 0; });
      rgba[i * 4 + 3] = shown ? 255 : 0;
    }
  }
  // Bytes 10, 20, 30, 255 become 30, 20, 10, 255; green and alpha stay in place.
  for (std::size_t i = 0; i < pixel_count; ++i) std::swap(rgba[i * 4], rgba[i * 4 + 2]);
  return shell::RgbaIcon{colour.width, colour.height, std::move(rgba)};
}

std::optional<shell::RgbaIcon> default_window_icon() {
  const auto pixels = embedded_window_icon_bgra();
  // The rendering carries its own alpha, so it needs no mask.
  IconBitmaps icon{.colour = IconBitmap{kIconSize, kIconSize, {pixels.begin(), pixels.end()}},
                   .mask = std::nullopt};
  auto converted = icon_to_rgba(icon);
  if (!converted) return std::nullopt;
  return std::move(*converted);
}

}  // namespace pixmoor::config
