#include "organizer/library_index.hpp"

#include <gtest/gtest.h>

#include "../platform/scoped_env.hpp"
#include "support.hpp"

namespace pixmoor::organizer {
namespace {

using namespace test_support;
using nlohmann::json;

iphone::PhotosAsset asset(std::string filename, std::optional<std::string> original,
                          std::vector<std::string> albums,
                          std::optional<iphone::GpsPosition> gps = std::nullopt) {
  iphone::PhotosAsset a;
  a.filename = std::move(filename);
  a.originalFilename = std::move(original);
  a.albumTitles = std::move(albums);
  a.gps = gps;
  return a;
}

TEST(LibraryAssetIndex, FindsAGroupsAssetByNameOrByNameWithoutItsCollisionNumber) {
  const std::vector<iphone::PhotosAsset> assets = {
      asset("IMG_0001.HEIC", "Paris.HEIC", {"Trip"}, iphone::GpsPosition{48.8566, 2.3522}),
      asset("img_0001.heic", std::nullopt, {"Later wins"}),
      asset("photo.jpg", "IMG_0001.HEIC", {"Original never replaces"}),
      asset("img.heic", std::nullopt, {"Short"}),
      asset("", "only_original.mov", {"From original"}),
  };
  const LibraryAssetIndex index = build_library_asset_index(assets);
  struct Case {
    std::vector<std::string> group;
    std::optional<std::string> album;
  } cases[] = {
      {{"/in/IMG_0001.HEIC"}, "Later wins"},
      {{"/in/paris.heic"}, "Trip"},
      {{"/in/Photo_3.JPG"}, "Original never replaces"},
      {{"/in/_3.JPG"}, std::nullopt},
      {{"/in/Photo_.JPG"}, std::nullopt},
      {{"/in/Photo_3a.JPG"}, std::nullopt},
      {{"/in/IMG_1234.HEIC"}, "Short"},  // its own stem ends in "_digits"
      {{"/in/\xff.mov", "/in/x/ONLY_ORIGINAL.MOV"}, "From original"},
      {{"/in/unknown.jpg", "/in/b/photo.jpg"}, "Original never replaces"},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> group(c.group.begin(), c.group.end());
    const LibraryAssetInfo* found = find_library_asset(group, index);
    ASSERT_EQ(found != nullptr, c.album.has_value()) << c.group[0];
    if (found) {
      EXPECT_EQ(found->albumTitles.front(), *c.album) << c.group[0];
    }
  }
  const std::vector<fs::path> any = {"/in/IMG_0001.HEIC"};
  EXPECT_EQ(find_library_asset(any, LibraryAssetIndex{}), nullptr);
}

TEST(LibraryAssetIndex, GivesAlbumsAndAFallbackPositionToALocalOrganize) {
  TempDir home;
  platform::test_support::ScopedEnv data_home("XDG_DATA_HOME", home.path().string());
  const fs::path cached = home / "Pixmoor" / "cache" / "ios_db" / "phone1" / "Photos.sqlite";
  fs::create_directories(cached.parent_path());
  fs::copy_file(fs::path(PIXMOOR_SOURCE_DIR) / "tests/fixtures/photos_db/main.sqlite", cached);

  TempDir work;
  place_media("heic_plain.heic", work / "in" / "IMG_0001.HEIC");  // no position of its own
  place_media("jpeg_plain.jpg", work / "in" / "IMG_0003_1.JPG");
  Dispatcher dispatcher;
  const fs::path library = work / "library";
  auto answer = dispatcher.call(
      "run_local_organize",
      {{"sourceDir", (work / "in").string()},
       {"destRoot", library.string()},
       {"options",
        {{"groupByAlbum", true}, {"groupByLocation", true}, {"namingMode", "keep_original"}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["albumLinks"], 3) << *answer;  // Trip and Family, then Trip for the JPEG
  EXPECT_EQ((*answer)["locationLinks"], 1);
  ASSERT_EQ((*answer)["locationsFound"].size(), 1u);
  const std::string paris = (*answer)["locationsFound"][0];
  EXPECT_TRUE(fs::exists(library / "按地域" / paris / "IMG_0001.HEIC"));
  EXPECT_EQ(
      names_in(file_tree(library / "按相簿")),
      (std::set<std::string>{"Family/IMG_0001.HEIC", "Trip/IMG_0001.HEIC", "Trip/IMG_0003_1.JPG"}));
}

}  // namespace
}  // namespace pixmoor::organizer
