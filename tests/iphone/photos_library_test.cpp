/*
 * Runs read_photos_library on temporary copies of the fixture databases and compares the outcome
 * with JSON files stored beside them. copy_fixture lays the database and its SQLite companions out
 * under the name Photos.sqlite, reading turns either a library or an error into one JSON value,
 * and expected_reading loads the other side, so a single equality covers the whole result.
 * Separate tests pin what such a comparison cannot show: the part the WAL plays, the error texts,
 * and that reading neither creates nor alters a database file.
 */
#include "iphone/photos_library.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace pixmoor::iphone {
namespace {

namespace fs = std::filesystem;
using testing::photos_fixtures;
using testing::TempDir;

// Absent optionals become JSON null instead of being left out, so an expected file has to spell
// them out. Arrays compare in order, which makes the order of albums and assets part of the
// result.
nlohmann::json to_json(const PhotosLibrary& library) {
  nlohmann::json albums = nlohmann::json::array();
  for (const AlbumCount& a : library.counts.albums)
    albums.push_back(
        {{"title", a.title}, {"total", a.total}, {"local", a.local}, {"icloudOnly", a.icloudOnly}});
  nlohmann::json assets = nlohmann::json::array();
  for (const PhotosAsset& a : library.assets) {
    nlohmann::json gps = a.gps ? nlohmann::json::array({a.gps->latitude, a.gps->longitude})
                               : nlohmann::json(nullptr);
    assets.push_back(
        {{"pk", a.pk},
         {"directory", a.directory},
         {"filename", a.filename},
         {"devicePath", a.devicePath},
         {"originalFilename",
          a.originalFilename ? nlohmann::json(*a.originalFilename) : nlohmann::json(nullptr)},
         {"mediaKind", a.mediaKind},
         {"createdUnix", a.createdUnix ? nlohmann::json(*a.createdUnix) : nlohmann::json(nullptr)},
         {"gps", gps},
         {"albumTitles", a.albumTitles},
         {"sizeBytes", a.sizeBytes},
         {"isLocal", a.isLocal}});
  }
  return {{"albums", albums},
          {"activeTotal", library.counts.activeTotal},
          {"activePhotos", library.counts.activePhotos},
          {"activeVideos", library.counts.activeVideos},
          {"localOriginals", library.counts.localOriginals},
          {"localBytes", library.counts.localBytes},
          {"icloudOnlyOriginals", library.counts.icloudOnlyOriginals},
          {"icloudOnlyBytes", library.counts.icloudOnlyBytes},
          {"trashedCount", library.counts.trashedCount},
          {"assets", assets}};
}

// A failed read becomes an object with only an "error" key, so it can't equal a library reading
// and the mismatch printed by the test shows the message.
nlohmann::json reading(const std::expected<PhotosLibrary, std::string>& result) {
  if (!result) return {{"error", result.error()}};
  return to_json(*result);
}

// A missing or malformed expected file makes parse throw, which fails the test instead of
// comparing against nothing.
nlohmann::json expected_reading(const fs::path& expected_file) {
  std::ifstream in(expected_file);
  return nlohmann::json::parse(in);
}

// Copies a fixture with the companions it has (or only those named) into `dir`, so
// SQLite never touches the committed files.
fs::path copy_fixture(const fs::path& main_file, const fs::path& dir,
                      std::initializer_list<const char*> suffixes = {"-wal", "-shm"}) {
  // The copy has the same name whatever the fixture is called, and copy_file refuses to overwrite,
  // so each call needs a fresh folder.
  const fs::path target = dir / "Photos.sqlite";
  fs::copy_file(main_file, target);
  for (const char* suffix : suffixes) {
    fs::path companion = main_file;
    // Appends to the file name without a separator, giving "main.sqlite-wal", the name under which
    // SQLite looks for the WAL of "main.sqlite".
    companion += suffix;
    fs::path copy = target;
    copy += suffix;
    if (fs::exists(companion)) fs::copy_file(companion, copy);
  }
  return target;
}

TEST(PhotosLibraryTest, EveryFixtureGivesItsHandWrittenReading) {
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(photos_fixtures())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".expected.json")) continue;
    // "main.expected.json" has 18 characters; dropping the 14 of ".expected.json" leaves "main",
    // which gives "main.sqlite" in the same folder.
    const fs::path db =
        entry.path().parent_path() /
        (name.substr(0, name.size() - std::string(".expected.json").size()) + ".sqlite");
    SCOPED_TRACE(db.string());
    TempDir dir;
    EXPECT_EQ(reading(read_photos_library(copy_fixture(db, dir.path()))),
              expected_reading(entry.path()));
    ++checked;
  }
  // Without this, a wrong fixture path with no expected files in it would let the loop pass with
  // nothing compared.
  EXPECT_GT(checked, 0);
}

// The -shm file is only an index that SQLite can rebuild from the WAL, so "wal only" expects the
// same reading as both companions. With no WAL, the same database must read like the main fixture.
TEST(PhotosLibraryTest, WalRowsCountOnlyWhenTheWalIsThere) {
  const fs::path wal = photos_fixtures() / "wal" / "Photos.sqlite";
  struct Case {
    const char* name;
    std::initializer_list<const char*> companions;
    fs::path expected;
  };
  const Case cases[] = {
      {"wal and shm", {"-wal", "-shm"}, photos_fixtures() / "wal" / "Photos.expected.json"},
      {"wal only", {"-wal"}, photos_fixtures() / "wal" / "Photos.expected.json"},
      {"no wal", {}, photos_fixtures() / "main.expected.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EQ(reading(read_photos_library(copy_fixture(wal, dir.path(), c.companions))),
              expected_reading(c.expected));
  }
}

TEST(PhotosLibraryTest, MissingFileNamesThePath) {
  TempDir dir;
  const fs::path missing = dir / "Photos.sqlite";
  auto result = read_photos_library(missing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "无法读取 Photos.sqlite: unable to open database file: " + missing.string());
  EXPECT_FALSE(fs::exists(missing)) << "a read must never create the file";
}

TEST(PhotosLibraryTest, ReadLeavesTheCopyUnchanged) {
  TempDir dir;
  const fs::path db = copy_fixture(photos_fixtures() / "main.sqlite", dir.path());
  ASSERT_TRUE(read_photos_library(db));
  // The four-iterator form of std::equal also compares lengths, so a copy that grew or shrank
  // fails too.
  std::ifstream a(db, std::ios::binary), b(photos_fixtures() / "main.sqlite", std::ios::binary);
  EXPECT_TRUE(
      std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {}));
}

TEST(PhotosLibraryTest, TimeBudgetInterruptsInsteadOfReadingShort) {
  TempDir dir;
  const fs::path db = copy_fixture(photos_fixtures() / "main.sqlite", dir.path());
  DeviceTiming timing;
  // A budget of zero is used up at once. The read must then report SQLite's interruption as an
  // error and not return the rows gathered so far.
  timing.photos_read_budget = Millis{0};
  auto result = read_photos_library(db, timing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法读取 Photos.sqlite: interrupted");
}

}  // namespace
}  // namespace pixmoor::iphone
