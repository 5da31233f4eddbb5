#include "backup/reconcile.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../platform/temp_dir.hpp"

namespace pixmoor::backup {
namespace {

namespace fs = std::filesystem;
using platform::test_support::TempDir;

void write_file(const fs::path& file, std::size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

iphone::PhotosAsset asset(std::string name, std::int64_t size,
                          std::optional<std::string> original = std::nullopt) {
  iphone::PhotosAsset a;
  a.filename = std::move(name);
  a.sizeBytes = size;
  a.originalFilename = std::move(original);
  return a;
}

TEST(ReconcileTest, MatchesByNameThenOriginalNameAndUsesEachFileOnce) {
  TempDir dir;
  const fs::path staging = dir / "staging", photos = dir / "Photos", videos = dir / "Videos";
  write_file(staging / "iPhone_Local/IMG_0001.heic", 100);
  write_file(photos / "2024/2024-01/20240101_Cam.heic", 200);
  write_file(photos / "2024/2024-01/Paris.HEIC", 300);
  write_file(staging / "iPhone_Local/TWIN.JPG", 50);
  write_file(staging / "iPhone_Local/EMPTY.JPG", 0);
  write_file(staging / "iPhone_Local/ANY.JPG", 7);
  write_file(staging / ".pixmoor_tmp/pull_0_PART.JPG.part", 10);
  write_file(staging / "PART.JPG.part", 10);
  write_file(staging / "TEMP.JPG.TMP", 10);
  fs::create_directories(staging / "DIR.JPG");
  fs::create_symlink(staging / "iPhone_Local/TWIN.JPG", staging / "LINK.JPG");
  // videos is missing: skipped, the other folders still count.

  const std::vector<iphone::PhotosAsset> assets = {
      asset("IMG_0001.HEIC", 100),                // ASCII case does not matter
      asset("IMG_0002.HEIC", 300, "paris.heic"),  // through the original name
      asset("IMG_0003.HEIC", 999),                // no such file: missing
      asset("TWIN.JPG", 50),                      // two assets, one file
      asset("TWIN.JPG", 50),
      asset("EMPTY.JPG", 0),  // size 0 needs a non-empty file
      asset("ANY.JPG", 0),
      asset("PART.JPG", 10),  // part and temporary files never count
      asset("TEMP.JPG", 10),
      asset("DIR.JPG", 0),  // folders and links are no files
      asset("LINK.JPG", 50),
  };
  const fs::path folders[] = {staging, photos, videos};
  const ReconcileReport report = reconcile_backup(assets, folders);
  EXPECT_EQ(report.totalActive, 11u);
  EXPECT_EQ(report.missingFilenames,
            (std::vector<std::string>{"IMG_0003.HEIC", "TWIN.JPG", "EMPTY.JPG", "PART.JPG",
                                      "TEMP.JPG", "DIR.JPG", "LINK.JPG"}));
  EXPECT_EQ(report.missingCount, 7u);
  EXPECT_EQ(report.matchedCount, 4u);
  EXPECT_EQ(
      to_json(report).dump(),
      R"({"totalActive":11,"matchedCount":4,"missingCount":7,"missingFilenames":)"
      R"(["IMG_0003.HEIC","TWIN.JPG","EMPTY.JPG","PART.JPG","TEMP.JPG","DIR.JPG","LINK.JPG"]})");
}

TEST(ReconcileTest, AFolderInsideAnotherOneIsNotCountedTwice) {
  TempDir dir;
  write_file(dir / "lib/Photos/A.JPG", 5);
  const std::vector<iphone::PhotosAsset> assets = {asset("A.JPG", 5), asset("A.JPG", 5)};
  // The staging folder is the archive root itself, so the photo root lies inside it.
  const fs::path folders[] = {dir / "lib", dir / "lib/Photos", dir / "lib/Videos"};
  const ReconcileReport report = reconcile_backup(assets, folders);
  EXPECT_EQ(report.missingFilenames, std::vector<std::string>{"A.JPG"});
  // A staging folder chosen inside the photo root, and a root given twice.
  write_file(dir / "lib/Photos/staging/B.JPG", 6);
  const std::vector<iphone::PhotosAsset> twins = {asset("B.JPG", 6), asset("B.JPG", 6),
                                                  asset("A.JPG", 5), asset("A.JPG", 5)};
  const fs::path nested[] = {dir / "lib/Photos/staging", dir / "lib/Photos/", dir / "lib/Photos"};
  EXPECT_EQ(reconcile_backup(twins, nested).missingFilenames,
            (std::vector<std::string>{"B.JPG", "A.JPG"}));

  const ReconcileReport none = reconcile_backup({}, folders);
  EXPECT_EQ(to_json(none).dump(),
            R"({"totalActive":0,"matchedCount":0,"missingCount":0,"missingFilenames":[]})");
}

}  // namespace
}  // namespace pixmoor::backup
