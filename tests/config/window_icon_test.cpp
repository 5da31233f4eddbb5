/*
 * Checks the conversion of an icon's colour and mask bitmaps into RGBA pixels, and the default
 * icon. Input pixels are four bytes in the order blue, green, red, alpha. Alpha comes from the
 * colour bitmap if it has any there, otherwise from the mask.
 */
#include "config/window_icon.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pixmoor::config {
namespace {

using Bytes = std::vector<std::uint8_t>;

IconBitmap bitmap(std::uint32_t width, std::uint32_t height, Bytes pixels) {
  return IconBitmap{width, height, std::move(pixels)};
}

TEST(WindowIcon, ColourWithAlphaKeepsItsAlphaAndBecomesRgb) {
  // The mask is not consulted once the colour bitmap carries alpha: its non-zero
  // pixels would otherwise make both pixels transparent.
  const IconBitmaps icon{.colour = bitmap(2, 1, {10, 20, 30, 0, 40, 50, 60, 128}),
                         .mask = bitmap(2, 1, Bytes(8, 0xff))};
  const auto rgba = icon_to_rgba(icon);
  ASSERT_TRUE(rgba.has_value()) << rgba.error();
  EXPECT_EQ(rgba->width, 2u);
  EXPECT_EQ(rgba->height, 1u);
  // Red and blue change places. The first pixel keeps its alpha of 0: one non-zero alpha in the
  // bitmap is enough for all its values to be taken as they are.
  EXPECT_EQ(rgba->rgba, (Bytes{30, 20, 10, 0, 60, 50, 40, 128}));
}

TEST(WindowIcon, ColourWithoutAlphaTakesItFromTheMask) {
  const IconBitmaps icon{.colour = bitmap(3, 1, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}),
                         .mask = bitmap(3, 1, {0, 0, 0, 0, 0xff, 0xff, 0xff, 0, 0, 0, 0, 1})};
  const auto rgba = icon_to_rgba(icon);
  ASSERT_TRUE(rgba.has_value()) << rgba.error();
  EXPECT_EQ(rgba->rgba, (Bytes{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 0}));
}

// The colour bitmap is judged first: rows two and three lack a mask too, yet the error names the
// colour. A 2 by 2 bitmap needs 16 bytes and gets 12; a 0 by 0 one matches its length but is
// refused all the same.
TEST(WindowIcon, UnusableBitmapsAreRefused) {
  struct Case {
    const char* name;
    IconBitmaps icon;
    std::string error;
  };
  const Case cases[] = {
      {"no colour bitmap",
       {.colour = std::nullopt, .mask = bitmap(1, 1, Bytes(4, 0))},
       "monochrome icons are not supported"},
      {"colour shorter than its size",
       {.colour = bitmap(2, 2, Bytes(12, 1)), .mask = {}},
       "the icon's colour bitmap is unreadable"},
      {"empty colour",
       {.colour = bitmap(0, 0, {}), .mask = {}},
       "the icon's colour bitmap is unreadable"},
      {"no alpha and no mask",
       {.colour = bitmap(1, 1, {1, 2, 3, 0}), .mask = std::nullopt},
       "the icon's mask bitmap is unreadable"},
      {"mask of another size",
       {.colour = bitmap(1, 1, {1, 2, 3, 0}), .mask = bitmap(2, 1, Bytes(8, 0))},
       "the icon's mask bitmap is unreadable"},
  };
  for (const auto& c : cases) {
    const auto rgba = icon_to_rgba(c.icon);
    ASSERT_FALSE(rgba.has_value()) << c.name;
    EXPECT_EQ(rgba.error(), c.error) << c.name;
  }
}

TEST(WindowIcon, DefaultIconIsTheEmbeddedRenderingInRgbaOrder) {
  const auto icon = default_window_icon();
  ASSERT_TRUE(icon.has_value());
  ASSERT_EQ(icon->width, 32u);
  ASSERT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  // Four bytes a pixel, row by row: (16, 3) starts at (3 * 32 + 16) * 4 = 448.
  auto pixel = [&](int x, int y) { return &icon->rgba[(y * 32 + x) * 4]; };
  // The icon is a blue rounded square: its corner is transparent, and its upper
  // edge is opaque blue, which only reads as blue once the channels are swapped.
  EXPECT_EQ(pixel(0, 0)[3], 0);
  const std::uint8_t* top = pixel(16, 3);
  EXPECT_EQ(top[3], 255);
  // Index 2 is blue and index 0 red; with the channels unswapped the difference would be negative.
  EXPECT_GT(top[2], top[0] + 100);
}

}  // namespace
}  // namespace pixmoor::config
