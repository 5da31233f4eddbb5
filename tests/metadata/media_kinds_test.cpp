/*
 * Checks the rules that need no file content: how an extension makes a path a photo or a video,
 * how make and model become a device label, and which coordinates count as a position. The
 * functions are called directly on strings and numbers, and the paths need not exist. The tests
 * share no state, and the table rows are traced so that a failure names its input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metadata/media.hpp"

namespace pixmoor::metadata {
namespace {

TEST(MediaKinds, ExtensionsAreComparedAfterAsciiLowerCasing) {
  struct Case {
    const char* path;
    const char* extension;
    bool photo;
    bool video;
  };
  // Only the last dot of the file name counts, so "IMG_0001.JPG.tmp" is a "tmp" and a dot in a
  // folder name is ignored. An empty extension is neither kind.
  const Case cases[] = {
      {"IMG_0001.JPG", "jpg", true, false},
      {"dir/clip.MoV", "mov", false, true},
      {"x.HEIF", "heif", true, false},
      {"raw.RW2", "rw2", true, false},
      {"a.3GP", "3gp", false, true},
      {"IMG_0001.JPG.tmp", "tmp", false, false},
      {"no_extension", "", false, false},
      {".jpg", "", false, false},  // a hidden name, not an extension
      {"dir.jpg/notes.txt", "txt", false, false},
      {"ends_in_dot.", "", false, false},
      {"x.tif", "tif", false, false},
      {"x.tiff", "tiff", false, false},
      {"x.bmp", "bmp", false, false},
      {"x.mpg", "mpg", false, false},
      {"x.wmv", "wmv", false, false},
      {".hidden.MP4", "mp4", false, true},
      {"x.J\xC3\x89G", "j\xC3\x89g", false, false},  // only A-Z change case
      {"x.jp\xFF", "", false, false},                // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lowercase_extension(c.path), c.extension);
    EXPECT_EQ(is_photo_file(c.path), c.photo);
    EXPECT_EQ(is_video_file(c.path), c.video);
  }
}

// This also guards the lists themselves: an entry in both lists fails, and so does one with
// capitals, because a path's extension is lower-cased before the comparison.
TEST(MediaKinds, EveryListedExtensionIsItsKind) {
  for (const auto ext : photo_extensions) {
    EXPECT_TRUE(is_photo_file("a." + std::string(ext)));
    EXPECT_FALSE(is_video_file("a." + std::string(ext)));
  }
  for (const auto ext : video_extensions) {
    EXPECT_TRUE(is_video_file("A." + std::string(ext)));
    EXPECT_FALSE(is_photo_file("A." + std::string(ext)));
  }
}

TEST(DeviceLabel, CleansChoosesAndMakesFileNameSafe) {
  struct Case {
    // Views rather than C strings, so that rows can hold NUL bytes.
    std::string_view make, model, label;
  };
  using namespace std::string_view_literals;
  // The make is left out when the model already starts with it, ignoring case: "Canon EOS R5"
  // does, while "NIKON D850" does not start with "NIKON CORPORATION" and keeps both. Unsuitable
  // characters become one underscore each, without merging, and underscores at the ends are
  // trimmed, so "/" and "?" leave nothing.
  const Case cases[] = {
      {"Apple", "iPhone 15 Pro", "Apple_iPhone_15_Pro"},
      {"Canon", "Canon EOS R5", "Canon_EOS_R5"},
      {"SONY", "", "SONY"},
      {"", "Pixel 8", "Pixel_8"},
      {"/", "?", "UnknownDevice"},
      {" Apple\0"sv, "iPhone 15", "Apple_iPhone_15"},
      {"Apple", "apple iPhone", "apple_iPhone"},
      {"", "", "UnknownDevice"},
      {"  \0"sv, "\0"sv, "UnknownDevice"},
      {"A:B", "", "A_B"},
      {"_Leica_", "", "Leica"},
      {"NIKON CORPORATION", "NIKON D850", "NIKON_CORPORATION_NIKON_D850"},
      {"Ma\x01ke",
       "Mo\xC2\x85"
       "del",
       "Ma_ke_Mo_del"},  // C0 and C1 controls
      {"Caf\xC3\xA9", "X", "Caf\xC3\xA9_X"},
      {"a\"*<>|\\b", "", "a______b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.make) + "|" + std::string(c.model));
    EXPECT_EQ(device_label(c.make, c.model), c.label);
  }
}

TEST(DeviceLabel, IsCappedAtSixtyFourBytesOnACharacterBoundary) {
  // The model is 63 + 2 + 2 = 67 bytes, and a cut at 64 would split the first two-byte character.
  const std::string long_model = std::string(63, 'x') + "\xC3\xA9\xC3\xA9";
  const std::string label = device_label("", long_model);
  EXPECT_EQ(label, std::string(63, 'x'));  // the two-byte character does not fit whole

  const std::string label2 = device_label(std::string(100, 'M'), "");
  EXPECT_EQ(label2, std::string(64, 'M'));
  // Cutting may leave a separator at the end, which is trimmed like any other.
  EXPECT_EQ(device_label(std::string(63, 'M'), "Model"), std::string(63, 'M'));
}

TEST(ValidGps, AcceptsOnlyUsablePositions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lat, lon;
    bool valid;
  };
  // Both values near zero mean no position, but a single zero is fine. The longitude limits are
  // not symmetric: 180 and -178.5 pass, while -179, -179.5 and -180 are refused. NaN needs its own
  // rows because every ordered comparison with it is false.
  const Case cases[] = {
      {0, 0, false},
      {0.0000004, -0.0000009, false},
      {0, 0.5, true},
      {-90, -178.5, true},
      {45, -179, false},
      {45, -179.5, false},
      {45, -180, false},
      {45, 180, true},
      {-178.9, 0, false},  // beyond 90 anyway
      {90.0000001, 0, false},
      {90, 0, true},
      {0, 180.0000001, false},
      {nan, 1, false},
      {1, nan, false},
      {inf, 1, false},
      {35.6895, 139.6917, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << ", " << c.lon);
    const auto position = valid_gps(c.lat, c.lon);
    ASSERT_EQ(position.has_value(), c.valid);
    if (position) {
      // An accepted position comes back unchanged, without rounding.
      EXPECT_EQ(*position, (GpsPosition{c.lat, c.lon}));
    }
  }
}

}  // namespace
}  // namespace pixmoor::metadata
