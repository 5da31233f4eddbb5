/*
 * Checks how albums and positions from a cached phone photo library reach locally organized files.
 * An index is built from the library's assets, and a group of files is looked up in it by name.
 * One test does this on hand-made assets, one through a whole organize run, and one while a pull
 * is still writing the cached copy. In that last test, the folder's lock decides when the reader
 * may start.
 */
#include "organizer/library_index.hpp"

#include <gtest/gtest.h>

#include <future>

#include "../platform/scoped_env.hpp"
#include "iphone/device_cache.hpp"
#include "runtime/runtime.hpp"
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

// The first album title serves as a label that tells which asset a lookup ended at.
TEST(LibraryAssetIndex, FindsAGroupsAssetByNameOrByNameWithoutItsCollisionNumber) {
  // The order matters. The second asset's file name equals the first one's apart from case and
  // replaces it. The third has that same name only as its original name, which may fill a gap but
  // not replace an entry, so it is found as "photo.jpg" alone.
  const std::vector<iphone::PhotosAsset> assets = {
      asset("IMG_0001.HEIC", "Paris.HEIC", {"Trip"}, iphone::GpsPosition{48.8566, 2.3522}),
      asset("img_0001.heic", std::nullopt, {"Later wins"}),
      asset("photo.jpg", "IMG_0001.HEIC", {"Original never replaces"}),
      asset("img.heic", std::nullopt, {"Short"}),
      asset("", "only_original.mov", {"From original"}),
  };
  const LibraryAssetIndex index = build_library_asset_index(assets);
  // No album means that nothing may be found. A number is dropped only as "_" plus digits after a
  // non-empty stem: "Photo_3" becomes "photo", while "_3", "Photo_" and "Photo_3a" stay as they
  // are. Where the first path of a group finds nothing, a later one can still answer.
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
    // Fatal on a mismatch, because the next step reads an expected album that a "not found" case
    // doesn't have.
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
  // The run isn't told about this file. It finds it under the data folder, so the environment
  // variable has to point at `home` before the dispatcher is called.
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
  // The HEIC has no position of its own, so this link can come only from the cached library.
  EXPECT_EQ((*answer)["locationLinks"], 1);
  ASSERT_EQ((*answer)["locationsFound"].size(), 1u);
  // The folder name is taken from the answer, so the test doesn't depend on how the place is
  // spelled.
  const std::string paris = (*answer)["locationsFound"][0];
  EXPECT_TRUE(fs::exists(library / "按地域" / paris / "IMG_0001.HEIC"));
  EXPECT_EQ(
      names_in(file_tree(library / "按相簿")),
      (std::set<std::string>{"Family/IMG_0001.HEIC", "Trip/IMG_0001.HEIC", "Trip/IMG_0003_1.JPG"}));
}

// Compares indexes by their keys alone; albums and positions are left out.
std::set<std::string> names_known(const LibraryAssetIndex& index) {
  std::set<std::string> names;
  for (const auto& [name, info] : index.byName) names.insert(name);
  return names;
}

// A pull refreshing the cached copy holds the folder's lock until its last file is in
// place; the organizer's reader must wait for it rather than read the copy half-written.
TEST(LibraryAssetIndex, IsReadOnlyOnceAPullIntoTheCachedCopyHasFinished) {
  const fs::path fixture = fs::path(PIXMOOR_SOURCE_DIR) / "tests/fixtures/photos_db/main.sqlite";
  const auto complete = iphone::read_photos_library(fixture);
  ASSERT_TRUE(complete) << complete.error();
  const std::set<std::string> expected = names_known(build_library_asset_index(complete->assets));
  // Without this, a reader that failed and returned an empty index would match an empty
  // expectation and pass.
  ASSERT_FALSE(expected.empty());

  TempDir cache;
  const fs::path folder = iphone::device_cache_dir(cache.path(), "phone1");
  const fs::path copy = folder / iphone::kPhotosDbName;
  const std::string whole = read_bytes(fixture);
  // The lock must be held before the half file appears and before the reader starts, as in a real
  // pull.
  auto pull = runtime::block_on(iphone::lock_device_cache(folder));
  write_bytes(copy, whole.substr(0, whole.size() / 2));

  // `std::launch::async` forces a thread of its own. A deferred task would start only at `get()`,
  // and the wait below would report "deferred" instead of a timeout.
  auto reader = std::async(std::launch::async, [&] {
    return runtime::block_on(cached_library_asset_index(cache.path()));
  });
  // Ample time for a reader that ignored the lock to have read the half file.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The full bytes go in before the lock is released; the other way round, the reader could still
  // open the half file.
  write_bytes(copy, whole);
  pull.release();
  EXPECT_EQ(names_known(reader.get()), expected);
}

}  // namespace
}  // namespace pixmoor::organizer
