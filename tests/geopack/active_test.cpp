/*
 * Takes a geodata pack slot through its life: choosing between built-in and installed pack at the
 * start, importing, resetting, and comparing an archive's view folder with the active pack. The
 * fixture gives each test its own app data and download folders, and every pack is signed with the
 * key of the test run. A new slot over the same app data folder stands for a program start.
 * Failure tests compare both the active pack and the disk with their earlier state, because a
 * refused operation must change neither.
 */
#include "geopack/active.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../platform/temp_dir.hpp"
#include "geo/view_state.hpp"
#include "pack_builder.hpp"

namespace pixmoor::geopack {
namespace {

namespace fs = std::filesystem;
using platform::test_support::TempDir;
using testing::Bytes;
using testing::run_key;
using testing::TestSigningKey;

// One importable pack per version, signed with the run's key.
const Bytes& pack_of_version(const std::string& version) {
  // Each version is built and signed once, and later calls return the same bytes, so tests can
  // compare files with them. The references stay valid while the map grows, because std::map does
  // not move its elements.
  static std::map<std::string, Bytes> made;
  auto [at, added] = made.try_emplace(version);
  // try_emplace adds an empty entry for a version not seen yet, and that entry is filled here.
  if (added) at->second = testing::signed_pack(testing::importable_pack(), run_key(), version);
  return at->second;
}

void write_file(const fs::path& file, const Bytes& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ActivePack : public ::testing::Test {
 protected:
  // Makes a slot whose built-in pack is always version 2026.12.0. The folder is captured by value,
  // so the slot does not depend on the fixture for it. Calling this again in one test acts as a
  // restart with whatever is installed by then.
  GeoPackSlot make_slot() {
    return GeoPackSlot(GeoPackEnv{pack_of_version("2026.12.0"), run_key().public_key_hex(),
                                  [root = appData_.path()] { return root; }});
  }
  fs::path installed() const { return appData_ / "geodata" / "active.clgp"; }
  // Puts a pack in the download folder, apart from the app data folder, as a file for the user to
  // import.
  fs::path pack_file(const std::string& version) {
    const fs::path file = downloads_ / ("pack-" + version + ".clgp");
    write_file(file, pack_of_version(version));
    return file;
  }

  TempDir appData_;
  TempDir downloads_;
};

TEST_F(ActivePack, FirstUseWithoutInstalledPackIsBuiltIn) {
  GeoPackSlot slot = make_slot();
  const GeoPackInfo info = slot.active_info();
  EXPECT_EQ(info.source, "builtin");
  EXPECT_EQ(info.version, "2026.12.0");
  EXPECT_EQ(info.builtinVersion, info.version);
  // 150 countries and 5000 cities are also the least an import accepts: the cases below with 149
  // and 4999 are refused.
  EXPECT_EQ(info.countryCount, 150u);
  EXPECT_EQ(info.admin1Count, 2u);
  EXPECT_EQ(info.cityCount, 5000u);
  EXPECT_EQ(info.sizeBytes, pack_of_version("2026.12.0").size());
  // The path names where an installed pack would be, even though no file is there yet.
  EXPECT_EQ(slot.active_pack_path(), installed());
}

TEST_F(ActivePack, InstalledPackIsUsedUnlessOlderThanBuiltIn) {
  // An equal version keeps the installed pack. "2026.12" is older than "2026.12.0" because it has
  // fewer components, while "2026.x.13" counts as 2026, 13 and so is newer than 2026, 12, 0.
  const std::pair<std::string, const char*> cases[] = {
      {"2026.12.0", "external"}, {"2026.12", "builtin"},    {"2027.1", "external"},
      {"2026.11.9", "builtin"},  {"2026.x.13", "external"},
  };
  for (const auto& [version, source] : cases) {
    write_file(installed(), pack_of_version(version));
    // Made anew for each version, after the file is written, so that the choice is made again from
    // the disk.
    GeoPackSlot slot = make_slot();
    EXPECT_EQ(slot.active_info().source, source) << version;
  }
}

TEST_F(ActivePack, DamagedInstalledPackIsIgnoredAndKept) {
  Bytes damaged = pack_of_version("2027.1");
  // Flips one bit of the last byte. The version alone would make this pack win, so the built-in
  // answer shows that it was rejected as damaged.
  damaged.back() ^= 0x40;
  write_file(installed(), damaged);
  GeoPackSlot slot = make_slot();
  EXPECT_EQ(slot.active_info().source, "builtin");
  EXPECT_EQ(read_file(installed()), damaged);
}

TEST(GeoPackVersions, ComponentsAndOrder) {
  EXPECT_EQ(version_components("2026.x.13"), (std::vector<std::uint64_t>{2026, 13}));
  // Parts that are not a plain unsigned 64-bit number are skipped: "-2" for its sign, " 3" for its
  // leading blank, and the last part because it is one above the maximum. A plus sign is accepted.
  EXPECT_EQ(version_components("+1.-2. 3.18446744073709551615.18446744073709551616"),
            (std::vector<std::uint64_t>{1, 18446744073709551615u}));
  EXPECT_LT(compare_geo_pack_versions("2026.12", "2026.12.0"), 0);
  EXPECT_GT(compare_geo_pack_versions("2026.x.13", "2026.12.0"), 0);
  EXPECT_LT(compare_geo_pack_versions("2026.11.9", "2026.12.0"), 0);
  EXPECT_EQ(compare_geo_pack_versions("2026.12.0", "2026.12.0"), 0);
  // Neither "0b" nor "0a" is a number, so both versions reduce to 2026, 12 and the text decides.
  EXPECT_GT(compare_geo_pack_versions("2026.12.0b", "2026.12.0a"), 0);
  EXPECT_GT(compare_geo_pack_versions("1.0", "+1.0"), 0);  // equal numbers, then bytes
}

TEST_F(ActivePack, ImportInstallsAndActivates) {
  GeoPackSlot slot = make_slot();
  // Taken before the import to show that a holder of the old pack goes on using it after the
  // switch.
  const auto before = slot.current();
  // The blank and the line break around the path must be trimmed before the file is opened.
  const auto info = slot.import_pack(" " + pack_file("2025.1").string() + "\n");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->source, "external");
  EXPECT_EQ(info->version, "2025.1");  // an older pack is taken as it is
  EXPECT_EQ(info->builtinVersion, "2026.12.0");
  EXPECT_EQ(slot.active_info(), *info);
  EXPECT_EQ(before->header.version, "2026.12.0") << "a snapshot keeps its pack";
  EXPECT_EQ(read_file(installed()), pack_of_version("2025.1"));
  EXPECT_FALSE(fs::exists(installed().string() + ".tmp"));
  EXPECT_FALSE(fs::exists(appData_ / "geodata" / "active.clgp.tmp"));

  // At the next start the older installed pack gives way to the built-in one.
  EXPECT_EQ(make_slot().active_info().source, "builtin");
}

TEST_F(ActivePack, FirstImportMakesThePrivateAppDataFolder) {
  // Two levels are missing here besides geodata, and all three must be made with private rights.
  const fs::path root = appData_ / "fresh" / "Pixmoor";
  GeoPackSlot slot(GeoPackEnv{pack_of_version("2026.12.0"), run_key().public_key_hex(),
                              [root] { return root; }});
  // With this mask a folder made with default rights would get 0755, so 0700 can only come from
  // the import code. The old mask is put back before the first assertion, because a failing one
  // would leave the test early.
  const mode_t umask_before = ::umask(022);
  const auto info = slot.import_pack(pack_file("2027.1").string());
  ::umask(umask_before);
  ASSERT_TRUE(info.has_value()) << info.error();
  for (const fs::path& folder : {appData_ / "fresh", root, root / "geodata"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

// One way an import can fail. prepare sets up the files and returns the path to import, which may
// be a folder, a pipe or nothing at all.
struct ImportFailure {
  const char* name;
  std::function<fs::path(const fs::path& downloads, const fs::path& appData)> prepare;
  std::string error;  // a trailing "*" matches any rest
};

// Lets GoogleTest print a case by its name; otherwise it would show the raw bytes of the
// structure.
void PrintTo(const ImportFailure& c, std::ostream* out) { *out << c.name; }

// The cases follow the course of an import: reading the file, checking its format and its counts,
// a trial lookup that must give 烟台, and then the installation. Each one passes the steps before
// its own, so its message shows where it stopped.
const ImportFailure kImportFailures[] = {
    {"Missing", [](auto& d, auto&) { return d / "absent.clgp"; },
     "读取地理包文件失败: No such file or directory (os error 2)"},
    {"Folder", [](auto& d, auto&) { return d; },
     "读取地理包文件失败: Is a directory (os error 21)"},
    {"NotAPack",
     [](auto& d, auto&) {
       write_file(d / "x.clgp", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
       return d / "x.clgp";
     },
     "geopack: invalid CLGP file magic"},
    {"HugeFileRefusedFromItsHeader",
     [](auto& d, auto&) {
       const Bytes& pack = pack_of_version("2027.1");
       write_file(d / "huge.clgp", pack);
       // Extends a real pack to 2,000,000,000 bytes. The added part is a hole, so the test neither
       // writes that much data nor needs the disk space.
       fs::resize_file(d / "huge.clgp", 2'000'000'000);  // sparse
       return d / "huge.clgp";
     },
     "geopack: compressed payload exceeds safety limit"},
    {"TooFewCountries",
     [](auto& d, auto&) {
       // One country below the limit of 150; the number of cities is left at its default.
       write_file(d / "p.clgp", testing::signed_pack(testing::importable_pack(149), run_key()));
       return d / "p.clgp";
     },
     "地理包内容不完整（国家或城市数量过少）"},
    {"TooFewCities",
     [](auto& d, auto&) {
       write_file(d / "p.clgp",
                  testing::signed_pack(testing::importable_pack(150, 4999), run_key()));
       return d / "p.clgp";
     },
     "地理包内容不完整（国家或城市数量过少）"},
    {"YantaiWithoutChineseName",
     [](auto& d, auto&) {
       // The counts are sufficient here, so the pack reaches the trial lookup. An empty Chinese
       // name counts as no name, and the city comes out as None.
       write_file(d / "p.clgp",
                  testing::signed_pack(testing::importable_pack(150, 5000, ""), run_key()));
       return d / "p.clgp";
     },
     "geopack smoke failed: expected 烟台, got ResolvedPlace { cc: \"CN\", country: \"中国\", "
     "city: None }"},
    {"YantaiNamedOtherwise",
     [](auto& d, auto&) {
       // The name must match exactly: 烟台市 begins with the expected name and is still refused.
       write_file(d / "p.clgp",
                  testing::signed_pack(testing::importable_pack(150, 5000, "烟台市"), run_key()));
       return d / "p.clgp";
     },
     "geopack smoke failed: expected 烟台, got ResolvedPlace { cc: \"CN\", country: \"中国\", "
     "city: "
     "Some(\"烟台市\") }"},
    {"PackIsAPipe",  // never opened for reading: nobody may ever write to it
     [](auto& d, auto&) {
       // Opening a pipe for reading would wait for a writer, and the test would hang instead of
       // failing.
       EXPECT_EQ(::mkfifo((d / "pipe.clgp").c_str(), 0600), 0);
       return d / "pipe.clgp";
     },
     "读取地理包文件失败: Invalid argument (os error 22)"},
    {"DataFolderIsAFile",
     [](auto& d, auto& a) {
       // A plain file stands where the folder has to be made.
       write_file(a / "geodata", Bytes{1});
       write_file(d / "p.clgp", pack_of_version("2027.1"));
       return d / "p.clgp";
     },
     "创建地理包目录失败: *"},
    {"TemporaryIsAFolder",
     [](auto& d, auto& a) {
       // The new pack is first written under this name, so a folder there stops the import before
       // the installed file is touched.
       fs::create_directories(a / "geodata" / "active.clgp.tmp");
       write_file(d / "p.clgp", pack_of_version("2027.1"));
       return d / "p.clgp";
     },
     "写入临时地理包失败: Is a directory (os error 21)"},
    {"InstalledIsAFolder",
     [](auto& d, auto& a) {
       // The temporary file can be written here, but it cannot be renamed over a folder. The
       // import must then remove it again, since the disk is compared afterwards.
       write_file(a / "geodata" / "active.clgp" / "inside", Bytes{1});
       write_file(d / "p.clgp", pack_of_version("2027.1"));
       return d / "p.clgp";
     },
     "切换离线地理包失败: Is a directory (os error 21)"},
};

// Joins the folders and helpers of ActivePack with one failure case per test.
class ImportRefused : public ActivePack, public ::testing::WithParamInterface<ImportFailure> {};

// Maps every path below the root to its content, with folders as empty entries. A temporary file
// or even an empty geodata folder left behind by a failed import therefore shows up as a
// difference.
std::map<fs::path, Bytes> files_below(const fs::path& root) {
  std::map<fs::path, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    files[entry.path()] = entry.is_regular_file() ? read_file(entry.path()) : Bytes{};
  return files;
}

TEST_P(ImportRefused, LeavesSlotAndDiskAsTheyWere) {
  GeoPackSlot slot = make_slot();
  const fs::path pack = GetParam().prepare(downloads_.path(), appData_.path());
  // Both records are taken after prepare, so the obstacles it puts in the data folder belong to
  // the expected state.
  const GeoPackInfo activeBefore = slot.active_info();
  const auto diskBefore = files_below(appData_.path());

  const auto result = slot.import_pack(pack.string());
  ASSERT_FALSE(result.has_value());
  const std::string& expected = GetParam().error;
  // A trailing star asks for a matching beginning only, for the case whose system error text is
  // left open.
  if (expected.ends_with('*'))
    EXPECT_TRUE(result.error().starts_with(expected.substr(0, expected.size() - 1)))
        << result.error();
  else
    EXPECT_EQ(result.error(), expected);
  EXPECT_EQ(slot.active_info(), activeBefore);
  EXPECT_EQ(files_below(appData_.path()), diskBefore);
}

// The last argument names each test after its case, so the names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Import, ImportRefused, ::testing::ValuesIn(kImportFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActivePack, ImportReplacesAnInstalledPack) {
  write_file(installed(), pack_of_version("2027.1"));
  GeoPackSlot slot = make_slot();
  // Makes sure that the installed pack was in use, so that the import really replaces it.
  ASSERT_EQ(slot.active_info().version, "2027.1");
  ASSERT_TRUE(slot.import_pack(pack_file("2028.2").string()).has_value());
  EXPECT_EQ(slot.active_info().version, "2028.2");
  EXPECT_EQ(read_file(installed()), pack_of_version("2028.2"));
}

TEST_F(ActivePack, ResetRemovesInstalledPack) {
  write_file(installed(), pack_of_version("2027.1"));
  GeoPackSlot slot = make_slot();
  // Without this check the test would also pass if the installed pack had never been taken.
  ASSERT_EQ(slot.active_info().source, "external");
  const auto info = slot.reset();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->source, "builtin");
  EXPECT_EQ(slot.active_info(), *info);
  EXPECT_FALSE(fs::exists(installed()));
  // A second reset finds nothing to remove and answers the same.
  EXPECT_EQ(slot.reset().value(), *info);
}

TEST_F(ActivePack, FailedResetChangesNothing) {
  GeoPackSlot slot = make_slot();
  ASSERT_TRUE(slot.import_pack(pack_file("2027.1").string()).has_value());
  // Puts a folder with content where the installed file was, so removing it as a file fails. The
  // slot must go on with version 2027.1, whose file is gone by now, and leave the folder alone.
  fs::remove(installed());
  write_file(installed() / "inside", Bytes{1});
  const auto result = slot.reset();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "移除外部地理包失败: Is a directory (os error 21)");
  EXPECT_EQ(slot.active_info().version, "2027.1");
  EXPECT_TRUE(fs::exists(installed() / "inside"));
}

TEST(GeoPackJson, KeysInOrder) {
  GeoPackStatus status;
  // The values follow the order of the structure's fields, and each is different, so a swapped
  // pair would show in the text.
  status.activePack = {"v", "b", "a", "builtin", {"en", "zh"}, 1, 2, 3, 4, "v0"};
  status.locationDirExists = true;
  status.archiveLang = "zh";
  // archiveGeoVersion was never set and must appear as null instead of being left out.
  EXPECT_EQ(to_json(status).dump(),
            R"({"locationDirExists":true,"archiveGeoVersion":null,"archiveLang":"zh",)"
            R"("activePack":{"version":"v","builtAt":"b","attribution":"a","source":"builtin",)"
            R"("langs":["en","zh"],"countryCount":1,"admin1Count":2,"cityCount":3,"sizeBytes":4,)"
            R"("builtinVersion":"v0"},"needsRefresh":false})");
}

// One archive and the status expected for it. preferZh selects which view is looked at, 按地域 or
// By_Location.
struct StatusCase {
  const char* name;
  bool preferZh;
  std::function<void(const fs::path& archive)> prepare;
  bool locationDirExists;
  std::optional<std::string> version;
  std::optional<std::string> lang;
  bool needsRefresh;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

// Writes all four fields, because the reader rejects a state file that lacks one.
void write_state(const fs::path& view, std::string_view version, std::string_view lang) {
  fs::create_directories(view);
  std::ofstream(view / ".pixmoor_geo_state.json")
      << R"({"geoPackVersion":")" << version << R"(","lang":")" << lang
      << R"(","updatedAt":"2026-12-02T17:10:59+00:00","linkedCount":3})";
}

// A view counts as present only when it holds a visible photo or video, so the cases that expect a
// view add this one.
void add_photo(const fs::path& view) { write_file(view / "中国-烟台" / "IMG_1.HEIC", Bytes{1}); }

// The active pack is the built-in 2026.12.0 in every case. A view that counts needs a refresh
// unless its state names exactly that version and the preferred language; without such a view no
// refresh is asked for, and version and language stay empty.
const StatusCase kStatusCases[] = {
    {"NoView", false, [](auto&) {}, false, {}, {}, false},
    {"EmptyViewWithState",
     false,
     [](auto& a) { write_state(a / "By_Location", "2026.12.0", "en"); },
     false,
     {},
     {},
     false},
    {"OnlyHiddenPhotos",
     false,
     [](auto& a) {
       // The state is current, but both photos are hidden, one by its own name and one by its
       // folder, so the view counts as absent.
       write_state(a / "By_Location", "2026.12.0", "en");
       write_file(a / "By_Location" / ".hidden.jpg", Bytes{1});
       write_file(a / "By_Location" / ".cache" / "a.jpg", Bytes{1});
     },
     false,
     {},
     {},
     false},
    {"ChineseViewUpToDate", true,
     [](auto& a) {
       write_state(a / "按地域", "2026.12.0", "zh");
       add_photo(a / "按地域");
     },
     true, "2026.12.0", "zh", false},
    {"ChineseViewBuiltInEnglish", true,
     [](auto& a) {
       write_state(a / "按地域", "2026.12.0", "en");
       add_photo(a / "按地域");
     },
     true, "2026.12.0", "en", true},
    {"OlderPack", true,
     [](auto& a) {
       write_state(a / "按地域", "2026.11.0", "zh");
       add_photo(a / "按地域");
     },
     true, "2026.11.0", "zh", true},
    {"UpperCaseLang", true,
     [](auto& a) {
       // The language is compared as written, so "ZH" is not "zh" and is reported back unchanged.
       write_state(a / "按地域", "2026.12.0", "ZH");
       add_photo(a / "按地域");
     },
     true, "2026.12.0", "ZH", true},
    {"RegionalLang", true,
     [](auto& a) {
       write_state(a / "按地域", "2026.12.0", "zh-CN");
       add_photo(a / "按地域");
     },
     true, "2026.12.0", "zh-CN", true},
    {"NoState", false, [](auto& a) { add_photo(a / "By_Location"); }, true, {}, {}, true},
    {"OtherLanguageViewIgnored",
     false,
     [](auto& a) {
       // A complete Chinese view, but the case prefers English, and then only By_Location matters.
       write_state(a / "按地域", "2026.12.0", "zh");
       add_photo(a / "按地域");
     },
     false,
     {},
     {},
     false},
};

class Status : public ActivePack, public ::testing::WithParamInterface<StatusCase> {};

TEST_F(ActivePack, StatusWithoutArchiveRootLooksAtNoFolder) {
  TempDir cwd;
  // A blank root joined with the view's name would be a path relative to the current folder. The
  // photo makes such a lookup visible.
  add_photo(cwd / "By_Location");
  const fs::path previous = fs::current_path();
  fs::current_path(cwd.path());
  GeoPackSlot slot = make_slot();
  const GeoPackStatus status = slot.status(" ", false);
  // Restored before cwd goes out of scope and removes the folder the process would still be in.
  fs::current_path(previous);
  EXPECT_FALSE(status.locationDirExists);
  EXPECT_FALSE(status.needsRefresh);
  EXPECT_EQ(status.activePack.source, "builtin");
}

TEST_P(Status, ComparesViewWithActivePack) {
  TempDir archive;
  GetParam().prepare(archive.path());
  GeoPackSlot slot = make_slot();
  // The added blank checks that the archive path is trimmed; with it kept, no view would be found.
  const GeoPackStatus status = slot.status(archive.path().string() + " ", GetParam().preferZh);
  EXPECT_EQ(status.locationDirExists, GetParam().locationDirExists);
  EXPECT_EQ(status.archiveGeoVersion, GetParam().version);
  EXPECT_EQ(status.archiveLang, GetParam().lang);
  EXPECT_EQ(status.needsRefresh, GetParam().needsRefresh);
  EXPECT_EQ(status.activePack, slot.active_info());
}

INSTANTIATE_TEST_SUITE_P(GeoPack, Status, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixmoor::geopack
