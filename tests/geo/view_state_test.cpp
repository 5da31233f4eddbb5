/*
 * Checks the small JSON state file kept in a view folder, the time stamps written into it, and the
 * search for media files in a folder. Reading tries the current file first and falls back to the
 * legacy one when the current one is absent or faulty. Writing goes through a temporary file
 * beside the target, so the tests also check that a failure keeps the old state and that success
 * leaves nothing extra. Each test that touches the disk works in a temporary folder of its own.
 */
#include "geo/view_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "../platform/temp_dir.hpp"

namespace pixmoor::geo {
namespace {

namespace fs = std::filesystem;
using platform::test_support::TempDir;

// Makes the parent folders first, so a test can name a nested file directly. Binary mode keeps the
// bytes as given, which the case with invalid UTF-8 relies on.
void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Its values differ from those in the current files of the tests, so a result shows which of the
// two files was read.
constexpr std::string_view kLegacy =
    R"({"geoPackVersion":"2025.1.0","lang":"en","updatedAt":"t","linkedCount":1})";

TEST(GeoViewState, CurrentFileWinsOverLegacy) {
  TempDir view;
  write_text(view / kLegacyGeoViewStateFile, kLegacy);
  // The unknown key "extra" must not make the file faulty.
  write_text(
      view / kGeoViewStateFile,
      R"({"geoPackVersion":"2026.12.0","lang":"zh","updatedAt":"u","linkedCount":7,"extra":[1]})");
  EXPECT_EQ(read_geo_view_state(view.path()), (GeoViewState{"2026.12.0", "zh", "u", 7}));
}

TEST(GeoViewState, FaultyCurrentFileFallsBackToLegacy) {
  // In order: a missing field, a negative count, a fraction, a repeated key, text after the
  // object, a number where a string belongs, a byte that is not UTF-8, an array one element short,
  // a number too large for a double, and an empty file. One fault is enough to reject the whole
  // file, with no field kept from it.
  const char* faulty[] = {
      R"({"geoPackVersion":"v","lang":"zh","updatedAt":"u"})",
      R"({"geoPackVersion":"v","lang":"zh","updatedAt":"u","linkedCount":-1})",
      R"({"geoPackVersion":"v","lang":"zh","updatedAt":"u","linkedCount":2.5})",
      R"({"geoPackVersion":"v","lang":"zh","lang":"en","updatedAt":"u","linkedCount":2})",
      R"({"geoPackVersion":"v","lang":"zh","updatedAt":"u","linkedCount":2} x)",
      R"({"geoPackVersion":1,"lang":"zh","updatedAt":"u","linkedCount":2})",
      "{\"geoPackVersion\":\"\xFF\",\"lang\":\"zh\",\"updatedAt\":\"u\",\"linkedCount\":2}",
      R"(["v","zh","u"])",
      R"({"geoPackVersion":"v","lang":"zh","updatedAt":"u","linkedCount":1e999})",
      "",
  };
  for (const char* text : faulty) {
    TempDir view;
    write_text(view / kLegacyGeoViewStateFile, kLegacy);
    write_text(view / kGeoViewStateFile, text);
    EXPECT_EQ(read_geo_view_state(view.path()), (GeoViewState{"2025.1.0", "en", "t", 1})) << text;
  }
}

TEST(GeoViewState, AcceptedForms) {
  // The array form gives the fields by position, and its count is the largest 64-bit value, 2^64 -
  // 1. The object form takes its keys in any order and allows empty strings. A repeated unknown
  // key is accepted, although a repeated lang is not.
  const std::pair<const char*, GeoViewState> cases[] = {
      {R"( ["v","ZH","u",18446744073709551615] )", {"v", "ZH", "u", 18446744073709551615u}},
      {"\n{\"linkedCount\":0,\"updatedAt\":\"\",\"lang\":\"xx\",\"geoPackVersion\":\"\"}\n",
       {"", "xx", "", 0}},
      {R"({"lang":"zh","lang2":"en","lang2":"de","geoPackVersion":"v","updatedAt":"u","linkedCount":3})",
       {"v", "zh", "u", 3}},
  };
  for (const auto& [text, expected] : cases) {
    TempDir view;
    write_text(view / kGeoViewStateFile, text);
    EXPECT_EQ(read_geo_view_state(view.path()), expected) << text;
  }
}

TEST(GeoViewState, NothingReadable) {
  TempDir view;
  EXPECT_FALSE(read_geo_view_state(view.path()).has_value());
  EXPECT_FALSE(read_geo_view_state(view / "absent").has_value());
  fs::create_directories(view / kGeoViewStateFile);  // a folder where the file belongs
  EXPECT_FALSE(read_geo_view_state(view.path()).has_value());
}

TEST(GeoViewState, WriteReplacesWholeFileInPrettyForm) {
  TempDir view;
  // Longer than the new text, so writing over it without cutting the file would leave a tail of x
  // that the pattern below rejects.
  write_text(view / kGeoViewStateFile, std::string(500, 'x'));
  ASSERT_TRUE(write_geo_view_state(view.path(), "2026.12.0", false, 0).has_value());
  const std::string text = read_text(view / kGeoViewStateFile);
  // The pattern fixes the order of the keys and the indent of two spaces. The time varies from run
  // to run, so only its form is checked, with no fraction or one of 3, 6 or 9 digits.
  const std::regex form(
      "\\{\n  \"geoPackVersion\": \"2026\\.12\\.0\",\n  \"lang\": \"en\",\n"
      "  \"updatedAt\": "
      "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\",\n"
      "  \"linkedCount\": 0\n\\}");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  EXPECT_EQ(read_geo_view_state(view.path())->lang, "en");

  ASSERT_TRUE(write_geo_view_state(view.path(), "v2", true, 42).has_value());
  EXPECT_EQ(read_geo_view_state(view.path())->linkedCount, 42u);
  EXPECT_EQ(read_geo_view_state(view.path())->lang, "zh");
  // Counts the entries of the folder: the state file must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(view.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

TEST(GeoViewState, FailedWriteKeepsOldFile) {
  TempDir view;
  write_text(view / kGeoViewStateFile, kLegacy);
  // A folder under the temporary file's name makes opening that file fail, before the real state
  // file is touched.
  fs::create_directories(view / (std::string(kGeoViewStateFile) + ".tmp"));
  const auto written = write_geo_view_state(view.path(), "v", true, 1);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_text(view / kGeoViewStateFile), kLegacy);
  // Writing does not create a missing view folder.
  EXPECT_FALSE(write_geo_view_state(view / "missing", "v", true, 1).has_value());
}

TEST(Rfc3339Utc, FractionDigits) {
  using namespace std::chrono;
  const sys_days day = 2026y / December / 2;
  const auto at = [&](nanoseconds extra) {
    // The cast is needed because the clock's own duration may be coarser than nanoseconds. The 1ns
    // case relies on a clock that counts single nanoseconds.
    return rfc3339_utc(system_clock::time_point(
        duration_cast<system_clock::duration>(day.time_since_epoch() + 17h + 10min + 59s + extra)));
  };
  EXPECT_EQ(at(0ns), "2026-12-02T17:10:59+00:00");
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing, so half a second is
  // .500 and not .5.
  EXPECT_EQ(at(500ms), "2026-12-02T17:10:59.500+00:00");
  EXPECT_EQ(at(123456us), "2026-12-02T17:10:59.123456+00:00");
  EXPECT_EQ(at(1ns), "2026-12-02T17:10:59.000000001+00:00");
}

TEST(DirHasMedia, Cases) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    bool expected;
  };
  // Extensions are compared without regard to case, and a hidden folder rules out everything below
  // it, at any depth. In "x/jpg" the whole file name is jpg, so it has no extension.
  const Case cases[] = {
      {"empty", {}, false},
      {"upper-case extension in a place folder", {"中国-烟台/IMG_0001.HEIC"}, true},
      {"video", {"a/b/c/clip.mp4"}, true},
      {"hidden photo", {".IMG.jpg"}, false},
      {"photos in a hidden folder", {".rebuild/a.jpg", ".rebuild/x/b.png"}, false},
      {"other files only", {"notes.txt", ".pixmoor_geo_state.json", "x/jpg"}, false},
  };
  for (const Case& c : cases) {
    TempDir view;
    for (const char* file : c.files) write_text(view / file, "x");
    EXPECT_EQ(dir_has_media(view.path()), c.expected) << c.name;
  }
}

TEST(DirHasMedia, LinksAndNonFolders) {
  TempDir root;
  write_text(root / "outside" / "a.jpg", "x");
  fs::create_directories(root / "view");
  // Both links lead to a real photo, which the last check finds by its direct path. The false
  // result for the view therefore comes from the links alone.
  fs::create_directory_symlink(root / "outside", root / "view" / "linked");
  fs::create_symlink(root / "outside" / "a.jpg", root / "view" / "b.jpg");
  EXPECT_FALSE(dir_has_media(root / "view")) << "links are not followed";
  EXPECT_FALSE(dir_has_media(root / "outside" / "a.jpg")) << "a file";
  EXPECT_FALSE(dir_has_media(root / "absent"));
  EXPECT_TRUE(dir_has_media(root / "outside"));
}

}  // namespace
}  // namespace pixmoor::geo
