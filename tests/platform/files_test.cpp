#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace pixmoor::platform {
namespace {

using std::filesystem::path;
using test_support::TempDir;

void write_file(const path& p, const std::string& contents) { std::ofstream(p) << contents; }

std::string read_file(const path& p) {
  std::ifstream in(p);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

using Move = std::function<std::expected<void, std::error_code>(const path&, const path&)>;

struct NamedMove {
  const char* name;
  Move move;
};

const std::vector<NamedMove> kNoReplaceMoves = {
    {"rename_no_replace", rename_no_replace},
    {"link fallback", detail::rename_no_replace_by_link},
};

TEST(RenameNoReplace, MovesToAFreeName) {
  for (const auto& [name, move] : kNoReplaceMoves) {
    SCOPED_TRACE(name);
    TempDir root;
    write_file(root / ".tmp-photo", "image bytes");
    ASSERT_TRUE(move(root / ".tmp-photo", root / "IMG_0001.JPG"));
    EXPECT_EQ(read_file(root / "IMG_0001.JPG"), "image bytes");
    EXPECT_FALSE(std::filesystem::exists(root / ".tmp-photo"));
  }
}

TEST(RenameNoReplace, NeverReplacesAnyKindOfExistingEntry) {
  using Setup = std::function<void(const path&)>;
  const std::vector<std::pair<const char*, Setup>> targets = {
      {"file", [](const path& p) { write_file(p, "the only copy"); }},
      {"empty file", [](const path& p) { write_file(p, ""); }},
      {"folder", [](const path& p) { std::filesystem::create_directory(p); }},
      {"dangling symlink", [](const path& p) { std::filesystem::create_symlink("nowhere", p); }},
  };
  for (const auto& [move_name, move] : kNoReplaceMoves) {
    for (const auto& [target_name, make_target] : targets) {
      SCOPED_TRACE(std::string(move_name) + " onto " + target_name);
      TempDir root;
      write_file(root / "new", "new bytes");
      make_target(root / "existing");
      const auto before = std::filesystem::symlink_status(root / "existing").type();

      auto moved = move(root / "new", root / "existing");
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error(), std::errc::file_exists);
      EXPECT_EQ(std::filesystem::symlink_status(root / "existing").type(), before);
      if (before == std::filesystem::file_type::regular) {
        EXPECT_NE(read_file(root / "existing"), "new bytes");
      }
      EXPECT_EQ(read_file(root / "new"), "new bytes") << "the source stays in place";
    }
  }
}

TEST(RenameNoReplace, MissingSourceFails) {
  for (const auto& [name, move] : kNoReplaceMoves) {
    SCOPED_TRACE(name);
    TempDir root;
    auto moved = move(root / "missing", root / "target");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(root / "target"));
  }
}

TEST(HardLink, SharesTheFileAndNeverReplaces) {
  TempDir root;
  write_file(root / "a", "shared");
  write_file(root / "taken", "keep");
  ASSERT_TRUE(hard_link(root / "a", root / "b"));
  EXPECT_TRUE(std::filesystem::equivalent(root / "a", root / "b"));

  auto linked = hard_link(root / "a", root / "taken");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(root / "taken"), "keep");
}

TEST(CopyFileExclusive, CopiesAllBytesIntoANewFile) {
  TempDir root;
  std::string contents;
  for (int i = 0; i < 300000; ++i) contents += static_cast<char>(i * 7);
  write_file(root / "source", contents);
  auto copied = copy_file_exclusive(root / "source", root / "copy");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, contents.size());
  EXPECT_EQ(read_file(root / "copy"), contents);
}

TEST(CopyFileExclusive, RefusesWithoutTouchingTheTarget) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::errc expected;
    bool target_kept;
  };
  const std::vector<Case> cases = {
      {"existing target",
       [](const TempDir& root) {
         write_file(root / "source", "new");
         write_file(root / "target", "old");
       },
       std::errc::file_exists, true},
      {"symlink source",
       [](const TempDir& root) {
         write_file(root / "real", "data");
         std::filesystem::create_symlink(root / "real", root / "source");
       },
       std::errc::too_many_symbolic_link_levels, false},
      {"folder source",
       [](const TempDir& root) { std::filesystem::create_directory(root / "source"); },
       std::errc::invalid_argument, false},
      {"missing source", [](const TempDir&) {}, std::errc::no_such_file_or_directory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.setup(root);
    auto copied = copy_file_exclusive(root / "source", root / "target");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), c.expected);
    if (c.target_kept) {
      EXPECT_EQ(read_file(root / "target"), "old");
    } else {
      EXPECT_FALSE(std::filesystem::exists(root / "target"));
    }
  }
}

TEST(SetModifiedTime, SetsNanosecondsAndTimesBefore1970) {
  using namespace std::chrono;
  TempDir root;
  write_file(root / "photo", "x");
  for (const system_clock::time_point when :
       {sys_days{2019y / 3 / 14} + 15h + 9min + 26s + 535897932ns,
        sys_days{1969y / 7 / 20} + 20h + 17min + 500000000ns}) {
    ASSERT_TRUE(set_modified_time(root / "photo", when));
    struct stat info {};
    ASSERT_EQ(::stat((root / "photo").c_str(), &info), 0);
    const auto seen =
        system_clock::time_point{seconds{info.st_mtim.tv_sec} + nanoseconds{info.st_mtim.tv_nsec}};
    EXPECT_EQ(seen, when);
  }
  EXPECT_EQ(set_modified_time(root / "missing", system_clock::now()).error(),
            std::errc::no_such_file_or_directory);
}

TEST(SyncToDisk, FilesAndFolders) {
  TempDir root;
  write_file(root / "file", "x");
  EXPECT_TRUE(sync_file(root / "file"));
  EXPECT_TRUE(sync_folder(root.path()));
  EXPECT_TRUE(sync_folder(path()));
  EXPECT_EQ(sync_folder(root / "file").error(), std::errc::not_a_directory);
  EXPECT_EQ(sync_file(root / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(RemoveTree, RemovesEverythingButFollowsNoLink) {
  TempDir outside;
  write_file(outside / "precious", "keep me");
  std::filesystem::create_directory(outside / "folder");
  write_file(outside / "folder" / "also precious", "keep me too");

  TempDir root;
  const path tree = root / "old archive";
  std::filesystem::create_directories(tree / "2024" / "01" / "deep");
  write_file(tree / "2024" / "01" / "IMG_1.JPG", "a");
  write_file(tree / "2024" / "01" / "deep" / "IMG_2.JPG", "b");
  std::filesystem::create_directory_symlink(outside.path() / "folder",
                                            tree / "2024" / "link to folder");
  std::filesystem::create_symlink(outside / "precious", tree / "2024" / "01" / "link to file");
  std::filesystem::create_symlink("dangling", tree / "dangling");

  ASSERT_TRUE(remove_tree(tree));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_EQ(read_file(outside / "precious"), "keep me");
  EXPECT_EQ(read_file(outside / "folder" / "also precious"), "keep me too");
}

TEST(RemoveTree, RootSymlinkIsRemovedAsALink) {
  TempDir outside;
  write_file(outside / "precious", "keep me");
  TempDir root;
  std::filesystem::create_directory_symlink(outside.path(), root / "link");
  ASSERT_TRUE(remove_tree(root / "link"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "link")));
  EXPECT_EQ(read_file(outside / "precious"), "keep me");
}

TEST(RemoveTree, SingleFileAndMissingRoot) {
  TempDir root;
  write_file(root / "file", "x");
  EXPECT_TRUE(remove_tree(root / "file"));
  EXPECT_FALSE(std::filesystem::exists(root / "file"));
  EXPECT_TRUE(remove_tree(root / "missing"));
}

TEST(RemoveTree, FileInPlaceOfAParentFails) {
  TempDir root;
  write_file(root / "file", "x");
  auto removed = remove_tree(root / "file" / "child");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), std::errc::not_a_directory);
  EXPECT_EQ(read_file(root / "file"), "x");
}

}  // namespace
}  // namespace pixmoor::platform
