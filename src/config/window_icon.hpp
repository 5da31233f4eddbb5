#pragma once
// Turns the program's icon, as a colour bitmap and a mask bitmap, into the RGBA
// image the window host expects.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/context.hpp"

namespace pixmoor::config {

// A bitmap read as 32-bit pixels: 4 bytes a pixel, rows top to bottom. Colour
// bitmaps are in blue-green-red-alpha byte order; a mask pixel is either all zero
// (the icon shows there) or not.
struct IconBitmap {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

struct IconBitmaps {
  std::optional<IconBitmap> colour;  // absent for a monochrome icon
  std::optional<IconBitmap> mask;
};

inline constexpr char kMonochromeIconText[] = "monochrome icons are not supported";

// Icons drawn without an alpha channel take their transparency from the mask.
std::expected<shell::RgbaIcon, std::string> icon_to_rgba(const IconBitmaps& icon);

// The embedded 32 x 32 rendering of the program's icon, or nothing when it cannot
// be converted: the window then simply keeps the host's icon.
std::optional<shell::RgbaIcon> default_window_icon();

// The embedded rendering itself: 32 x 32 pixels, blue-green-red-alpha.
std::span<const std::uint8_t> embedded_window_icon_bgra();

}  // namespace pixmoor::config
