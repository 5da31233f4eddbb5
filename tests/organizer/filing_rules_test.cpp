/*
 * Checks the rules that decide where a media file goes and what it is called, mostly through
 * tables of inputs and expected results. Options are decoded from JSON first; their language and
 * layout then select the root and date folders, and their naming mode selects how the file name is
 * formed. The naming test keeps a plan of names across its calls, so the order of those calls
 * matters. Root and naming cases use temporary folders, because what is already on disk changes
 * the answer.
 */
#include <gtest/gtest.h>

#include "metadata/capture_date.hpp"
#include "organizer/layout.hpp"
#include "organizer/options.hpp"
#include "support.hpp"

namespace pixmoor::organizer {
namespace {

using nlohmann::json;
using namespace test_support;

// An object is matched by key, with unknown keys ignored, while an array is matched by position
// and may be shorter than the list of options. Whatever isn't given keeps its default.
TEST(OrganizeOptions, ReadsObjectsAndArraysWithDefaultsAndRefusesWhatDoesNotFit) {
  struct Case {
    json value;
    std::string error;  // empty: decodes
    OrganizeOptions expected;
  };
  OrganizeOptions defaults;
  OrganizeOptions ymd_only;
  ymd_only.dateLayout = "ymd";
  OrganizeOptions english;
  english.preferZh = false;
  // The values are positional, as in the JSON array that has to decode to this. "YMD" is accepted
  // although it isn't a known layout: decoding checks types, not wording.
  OrganizeOptions full{false, "YMD", "keep_original", false, true, true, true};
  const Case cases[] = {
      {json::object(), "", defaults},
      {json::array(), "", defaults},
      {{{"dateLayout", "ymd"}, {"unknownKey", {1, 2}}}, "", ymd_only},
      {{{"DateLayout", "ymd"}}, "", defaults},  // keys are case-sensitive
      {json::array({false}), "", english},
      {json::array({false, "YMD", "keep_original", false, true, true, true}), "", full},
      {json::array({true, "ym", "date_device", true, false, false, false, true}),
       "invalid length 8, expected struct OrganizeOptions with 7 elements",
       {}},
      {{{"dryRun", nullptr}}, "invalid type: null, expected a boolean", {}},
      {{{"dryRun", 1}}, "invalid type: integer `1`, expected a boolean", {}},
      {{{"namingMode", false}}, "invalid type: boolean `false`, expected a string", {}},
      {json::array({"yes"}), "invalid type: string \"yes\", expected a boolean", {}},
      {json("ym"), "invalid type: string \"ym\", expected struct OrganizeOptions", {}},
      {json(nullptr), "invalid type: null, expected struct OrganizeOptions", {}},
  };
  for (const Case& c : cases) {
    auto read = read_organize_options(c.value);
    // A refused value carries only an error, so the field comparison below must not be reached for
    // it.
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.value;
      EXPECT_EQ(read.error(), c.error) << c.value;
      continue;
    }
    ASSERT_TRUE(read) << c.value << ": " << read.error();
    const OrganizeOptions& o = *read;
    const OrganizeOptions& e = c.expected;
    // Only the fields tied here are compared; a new option has to be added to both sides or a
    // wrong value goes unnoticed.
    EXPECT_EQ(std::tie(o.preferZh, o.dateLayout, o.namingMode, o.skipLiveClips, o.dryRun,
                       o.groupByLocation, o.groupByAlbum),
              std::tie(e.preferZh, e.dateLayout, e.namingMode, e.skipLiveClips, e.dryRun,
                       e.groupByLocation, e.groupByAlbum))
        << c.value;
  }
  EXPECT_EQ(default_date_layout(), "ym");
  EXPECT_EQ(default_naming_mode(), "date_device");
  EXPECT_FALSE(uses_day_folders(full)) << "only \"ymd\" byte for byte means day folders";
  EXPECT_TRUE(keeps_original_names(full));
}

// Either name of a pair settles both roots: a lone "视频" gives "照片" as the photo root even with
// `preferZh` false. When both languages are present, the Chinese pair wins. The preference counts
// only if none of the names exists.
TEST(ArchiveRoots, ExistingRootsWinOverTheLanguage) {
  struct Case {
    std::vector<std::string> present;
    bool preferZh;
    std::string photo, video;
  } cases[] = {
      {{}, true, "照片", "视频"},
      {{}, false, "Photos", "Videos"},
      {{"视频"}, false, "照片", "视频"},
      {{"照片", "Photos"}, false, "照片", "视频"},
      {{"Videos"}, true, "Photos", "Videos"},
      {{"Photos/"}, true, "Photos", "Videos"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A trailing slash in the table asks for a folder and is cut off before creating it; other
    // names become empty files.
    for (const std::string& name : c.present) {
      // A file counts as much as a folder.
      if (name.ends_with("/"))
        fs::create_directory(dir / name.substr(0, name.size() - 1));
      else
        write_bytes(dir / name, "");
    }
    const ArchiveRoots roots = resolve_archive_roots(dir.path(), c.preferZh);
    EXPECT_EQ(roots.photo, dir / c.photo);
    EXPECT_EQ(roots.video, dir / c.video);
  }
  EXPECT_EQ(place_view_folder("/lib", true), fs::path("/lib/按地域"));
  EXPECT_EQ(album_view_folder("/lib", false), fs::path("/lib/By_Album"));
}

// Builds a capture date from wall-clock parts. The offset is stored beside the local time and not
// applied to it, so hour 23 with offset -5 stays 23:00 on the same day.
metadata::CaptureDate at(int y, unsigned m, unsigned d, int hour, int offset_hours) {
  using namespace std::chrono;
  const auto day = date::local_days{date::year{y} / m / d};
  return {date::local_time<nanoseconds>(day + hours(hour)), hours(offset_hours)};
}

TEST(DateFolders, PhotosGoOneLevelDeeperThanVideosAndFollowTheRecordedOffset) {
  // 23:00 at -05:00 is already the next day in UTC; the folder keeps the wall-clock day.
  const DateTexts late = date_texts(at(2023, 7, 14, 23, -5));
  EXPECT_EQ(late.compact, "20230714");
  // Videos get under "ymd" the month folder that photos already get under "ym". A layout that
  // isn't exactly "ymd", such as "YMD", files like "ym".
  struct Case {
    bool photo;
    std::string layout, expected;
  } cases[] = {
      {true, "ym", "/P/2023/2023-07"},  {true, "ymd", "/P/2023/2023-07/2023-07-14"},
      {false, "ym", "/V/2023"},         {false, "ymd", "/V/2023/2023-07"},
      {true, "YMD", "/P/2023/2023-07"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(date_folder_path("/P", "/V", c.photo, late, c.layout), fs::path(c.expected))
        << c.layout;
  EXPECT_EQ(date_texts(at(1990, 1, 2, 3, 0)).year, "1990");
}

TEST(FileNaming, TakesTheFirstFreeNameByRuleAndPlan) {
  TempDir dir;
  write_bytes(dir / "IMG_0001.JPG", "taken");
  write_bytes(dir / "20230714_Apple_iPhone_15_Pro_2.heic", "taken");
  // Holds the names already promised to earlier files but not yet written, which a look at the
  // disk alone would report as free.
  PlannedNames planned;
  const IsFree free = [&](const fs::path& p) { return nothing_on_disk(p) && !planned.contains(p); };
  // Each chosen path joins the plan before the lambda returns, so every call sees the results of
  // the earlier ones and reordering the checks below changes what they should expect.
  const auto choose = [&](bool keep, const std::string& source, const std::string& ext) {
    fs::path target = choose_archive_name(
        {keep, dir.path(), "/src/" + source, "20230714", "Apple_iPhone_15_Pro", ext}, free);
    planned.add(target);
    return target.filename().string();
  };
  // The first call finds _1 free and plans it. The second then meets _1 in the plan and _2 on
  // disk, and so takes _3.
  EXPECT_EQ(choose(false, "a.HEIC", "heic"), "20230714_Apple_iPhone_15_Pro_1.heic");
  EXPECT_EQ(choose(false, "b.heic", "heic"), "20230714_Apple_iPhone_15_Pro_3.heic")
      << "_2 is taken on disk by an unrelated file";
  // The original name is taken, so a number is added to its stem. The numbered name ends in the
  // extension passed in, which turns "JPG" into "jpg".
  EXPECT_EQ(choose(true, "IMG_0001.JPG", "jpg"), "IMG_0001_1.jpg");
  EXPECT_EQ(choose(true, "IMG_0001.JPG", "jpg"), "IMG_0001_2.jpg") << "the plan counts too";
  EXPECT_EQ(choose(true, "img_0002.jpg", "jpg"), "img_0002.jpg");
  EXPECT_EQ(choose(true, "IMG_0002.JPG", "jpg"), "IMG_0002_1.jpg")
      << "the plan ignores ASCII letter case";
  // These bytes aren't valid UTF-8, so the stem can't be kept and a fixed name stands in, even
  // though the extension is known.
  EXPECT_EQ(choose(true, "\xff\xfe.jpg", "jpg"), "media.bin");

  // Long names stay within one path component, cut between characters.
  const std::string long_stem = std::string(250, 'a') + "é";
  const std::string fitted = choose(true, long_stem + ".jpg", "jpg");
  EXPECT_EQ(fitted.size(), 255u);
  // The same source again needs a number, and that has to fit inside the limit as well: the stem
  // gives way, never the "_1" or the extension.
  const std::string numbered = choose(true, long_stem + ".jpg", "jpg");
  EXPECT_TRUE(numbered.ends_with("_1.jpg")) << numbered;
  EXPECT_LE(numbered.size(), 255u);
  // The euro sign takes three bytes in UTF-8. 253 + 3 + 2 is 258, so the whole sign goes and 255
  // bytes remain. With 252 the sum is 257, and dropping the sign leaves 254: one byte stays unused
  // rather than splitting a character.
  EXPECT_EQ(fit_file_name(std::string(253, 'b') + "€", ".x").size(), 255u);
  EXPECT_EQ(fit_file_name(std::string(252, 'b') + "€", ".x"), std::string(252, 'b') + ".x");
}

// The name has to end in "_HEVC.MOV", underscore included, though nothing need come before it. A
// name that isn't valid UTF-8 is never taken for a clip.
TEST(LivePhotoClips, AreKnownByTheirNameInAnyCase) {
  struct Case {
    std::string name;
    bool clip;
  } cases[] = {
      {"IMG_0001_HEVC.MOV", true}, {"img_0001_hevc.mov", true}, {"_HEVC.MOV", true},
      {"HEVC.MOV", false},         {"IMG_0001.MOV", false},     {"IMG_HEVC.MP4", false},
      {"\xff_HEVC.MOV", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_live_photo_clip("/x/" + c.name), c.clip) << c.name;
}

}  // namespace
}  // namespace pixmoor::organizer
