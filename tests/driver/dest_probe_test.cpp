// The destination check on real folders, and on a stand-in volume that refuses hard
// links or new files; no probe file may stay behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/library_folder.hpp"

namespace pixmoor::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own empty folder, so counting its entries shows whether a probe left
// anything.
class DestProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pixmoor-dest-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }
  // Counts direct children, names with a leading dot included. Probe names start with a dot, so a
  // forgotten one is counted.
  std::size_t entries(const fs::path& folder) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
  }
  fs::path root;
};

// Text is trimmed of blanks, U+3000 too, but otherwise kept, even the slash after a/b/c/. Folders
// that do not exist yet are judged by one above them that does, and blank text gives an empty path
// with false and true.
TEST_F(DestProbe, AnExistingFolderAParentAFileAndBlankText) {
  fs::create_directories(root / "Photos");
  std::ofstream(root / "Photos" / "note.txt") << "x";
  struct Case {
    std::string text;
    DestFilesystemCheck expected;
  } cases[] = {
      {"  " + (root / "Photos" / "Library").string() + "\t\n",
       {(root / "Photos" / "Library").string(), true, true}},
      {(root / "Photos" / "note.txt").string(),
       {(root / "Photos" / "note.txt").string(), true, true}},
      {(root / "a/b/c/").string(), {(root / "a/b/c/").string(), true, true}},
      {" \u3000 ", {"", false, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_dest_filesystem(c.text), c.expected) << c.text;
  // Photos is still the single entry, so the check neither created a/b/c nor left a probe.
  EXPECT_EQ(entries(root), 1u);
  EXPECT_EQ(entries(root / "Photos"), 1u);
}

TEST_F(DestProbe, ARelativePathIsTestedAgainstTheCurrentFolderAndKeptAsGiven) {
  // The current folder belongs to the whole process, so it is put back before TearDown removes
  // root and before other tests run.
  const fs::path saved = fs::current_path();
  fs::current_path(root);
  // The empty path above a relative single name never exists.
  EXPECT_EQ(probe_dest_filesystem("Library/2024"),
            (DestFilesystemCheck{"Library/2024", false, false}));
  // Now the parent of 2024 exists and can be tested, though 2024 itself is still missing.
  fs::create_directory(root / "Library");
  EXPECT_EQ(probe_dest_filesystem("Library/2024"),
            (DestFilesystemCheck{"Library/2024", true, true}));
  fs::current_path(saved);
  EXPECT_EQ(entries(root / "Library"), 0u);
}

// A volume that takes files but no hard links, like FAT.
const DestProbeOps& no_link_volume() {
  // Built once, on the first call. Everything but the link step is the real operation, so probe
  // files are truly created and must be removed after the link fails.
  static const DestProbeOps ops = [] {
    DestProbeOps o = real_dest_probe_ops();
    o.hard_link = [](const fs::path&, const fs::path&) {
      return std::make_error_code(std::errc::operation_not_permitted);
    };
    return o;
  }();
  return ops;
}

TEST_F(DestProbe, AVolumeWithoutHardLinksSaysSoAndKeepsNoProbeFile) {
  EXPECT_EQ(probe_dest_filesystem((root / "Library").string(), no_link_volume()),
            (DestFilesystemCheck{(root / "Library").string(), true, false}));
  EXPECT_EQ(entries(root), 0u);
}

TEST_F(DestProbe, AFolderRefusingNewFilesIsJudgedByItsVolume) {
  // Static storage lets the lambda below write to it without a capture.
  static fs::path asked;
  DestProbeOps ops = real_dest_probe_ops();
  ops.create_empty = [](const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  // With no file created, no link can be tried, so the volume is asked instead. An unknown answer
  // counts as no hard links.
  ops.volume_links = [](const fs::path& folder) -> std::optional<bool> {
    asked = folder;
    return std::nullopt;
  };
  EXPECT_EQ(probe_dest_filesystem(root.string(), ops),
            (DestFilesystemCheck{root.string(), true, false}));
  EXPECT_EQ(asked, root);
  // The real volume of the test folder (ext4, tmpfs, overlay…) does link.
  EXPECT_EQ(real_dest_probe_ops().volume_links(root), std::optional<bool>(true));
}

TEST(DestProbeNames, CarryThePidAndTheFullNanosecondCount) {
  // Two to the power of 100 does not fit in 64 bits, so a count narrowed on the way would print
  // other digits.
  const unsigned __int128 big = static_cast<unsigned __int128>(1) << 100;
  EXPECT_EQ(dest_probe_name('a', 4242, big),
            ".pixmoor_hl_probe_a_4242_1267650600228229401496703205376");
  EXPECT_EQ(dest_probe_name('b', 1, 0), ".pixmoor_hl_probe_b_1_0");
}

TEST(DefaultLibraryFolder, PicturesThenTheProfileThenTheCurrentFolder) {
  // The process id keeps test runs at the same time out of each other's folder.
  const fs::path home = fs::temp_directory_path() / ("pixmoor-default-" + std::to_string(getpid()));
  fs::create_directories(home / "config");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  // The $HOME in the value has to be expanded, giving the Bilder folder below the test's home.
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  EXPECT_EQ(default_library_folder(), home / "Bilder" / "Pixmoor");
  fs::remove(home / "config" / "user-dirs.dirs");
  // Without the user-dirs file the home folder itself is used.
  EXPECT_EQ(default_library_folder(), home / "Pixmoor");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // With HOME gone too, the path is relative to the current folder.
  EXPECT_EQ(default_library_folder(), fs::path(".") / "Pixmoor");
  fs::remove_all(home);
}

}  // namespace
}  // namespace pixmoor::platform
