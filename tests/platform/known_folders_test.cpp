/*
 * Pins down how folder lookups are derived from HOME, the XDG variables and user-dirs.dirs. The
 * fixture points HOME at a fresh folder and removes both XDG variables, so results do not depend
 * on the account running the tests. A test then shadows a variable with a further ScopedEnv or
 * writes a user-dirs.dirs, and asks again. Lookups have to notice such changes between two calls
 * in one process.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_data.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace pixmoor::platform {
namespace {

using std::filesystem::path;
using test_support::ScopedEnv;
using test_support::TempDir;

class KnownFolders : public ::testing::Test {
 protected:
  void write_user_dirs(const path& config, const std::string& contents) {
    std::filesystem::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << contents;
  }

  // Declared before home_env_, which reads its path during construction. Destruction runs in
  // reverse, so HOME is restored before the folder is deleted.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
};

// An absolute XDG_DATA_HOME wins even without HOME. A relative or empty one counts as unset, and
// then HOME has to be absolute as well.
TEST_F(KnownFolders, LocalAppDataAndAppDataRoot) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> data_home;
    std::optional<path> expected;
  };
  const std::vector<Case> cases = {
      {"/home/ann", std::nullopt, "/home/ann/.local/share"},
      {"/home/ann", "/data/ann", "/data/ann"},
      {"/home/ann", "relative/data", "/home/ann/.local/share"},
      {"/home/ann", "", "/home/ann/.local/share"},
      {std::nullopt, "/data/ann", "/data/ann"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative-home", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(no HOME)") + " / " + c.data_home.value_or("(no XDG_DATA_HOME)"));
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(local_app_data(), c.expected);
    // Without a base folder the root becomes relative, "./Pixmoor"; with "/data/ann" it is
    // "/data/ann/Pixmoor".
    EXPECT_EQ(app_data_root(), c.expected.value_or(".") / "Pixmoor");
  }
}

TEST_F(KnownFolders, ProfileIsHome) {
  EXPECT_EQ(profile(), home_.path());
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(profile(), std::nullopt);
}

TEST_F(KnownFolders, UserDirsFromDefaultConfigFolder) {
  // Covers a comment line, spaces around the name and the equals sign, and escaped quotes, which
  // lose their backslash in the resulting path.
  write_user_dirs(home_ / ".config",
                  "# written by the desktop\n"
                  "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                  "  XDG_PICTURES_DIR = \"/srv/photos/my \\\"best\\\" pictures\"\n"
                  "XDG_DOCUMENTS_DIR=\"Documents\"\n");
  EXPECT_EQ(desktop(), home_ / "Schreibtisch");
  EXPECT_EQ(pictures(), path("/srv/photos/my \"best\" pictures"));
  EXPECT_EQ(documents(), std::nullopt) << "relative entries are not folders";
}

TEST_F(KnownFolders, UserDirsFormsOfOneEntry) {
  struct Case {
    std::string contents;
    std::optional<path> expected;
  };
  const path home = home_.path();
  // $HOME counts only before a slash or the closing quote, so "$HOMEBilder" names nothing. Of two
  // entries for one key the later wins.
  const std::vector<Case> cases = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home / "Bilder"},
      {"XDG_PICTURES_DIR=\"$HOME\"\n", home},
      {"XDG_PICTURES_DIR=\"$HOMEBilder\"\n", std::nullopt},
      {"XDG_PICTURES_DIR=\"$HOME/a\"\nXDG_PICTURES_DIR=\"$HOME/b\"\n", home / "b"},
      {"XDG_PICTURES_DIR=\"$HOME/unterminated\n", std::nullopt},
      {"#XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", std::nullopt},
      {"XDG_PICTURES_DIRX=\"$HOME/Bilder\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    // Opening the stream truncates the file, so each case sees only its own contents.
    write_user_dirs(home / ".config", c.contents);
    EXPECT_EQ(pictures(), c.expected);
  }
}

TEST_F(KnownFolders, UserDirsFollowXdgConfigHome) {
  TempDir config;
  // A decoy: XDG_CONFIG_HOME must replace the default folder, while $HOME inside the file still
  // means HOME.
  write_user_dirs(home_ / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/ignored\"\n");
  write_user_dirs(config.path(), "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  ScopedEnv config_env("XDG_CONFIG_HOME", config.path().string());
  EXPECT_EQ(documents(), home_ / "Dokumente");
}

TEST_F(KnownFolders, NoUserDirsFileNamesNothingButTheDesktop) {
  EXPECT_EQ(pictures(), std::nullopt);
  EXPECT_EQ(documents(), std::nullopt);
  // Only the desktop has a fallback, and the folder has to exist after the lookup although the
  // fixture never made it.
  EXPECT_EQ(desktop(), home_ / "Desktop");
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "Desktop"));
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(desktop(), std::nullopt);
}

}  // namespace
}  // namespace pixmoor::platform
