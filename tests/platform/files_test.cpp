/*
 * Runs the low-level file functions on a real file system, with most of the weight on what they
 * must leave alone: existing targets, the files behind links, and the source of a failed move. A
 * test builds a small tree in a temporary folder, makes the call, then checks both the error code
 * and the state on disk. Where two implementations or several kinds of entry must obey one rule, a
 * table drives the same body, and SCOPED_TRACE names the failing row.
 */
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

// The stream is a temporary and closes within the statement, so the contents can be read back at
// once. It does not create parent folders.
void write_file(const path& p, const std::string& contents) { std::ofstream(p) << contents; }

std::string read_file(const path& p) {
  std::ifstream in(p);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

using Move = std::function<std::expected<void, std::error_code>(const path&, const path&)>;

// Pairs a function with the name that a failure message shows for it.
struct NamedMove {
  const char* name;
  Move move;
};

// Both ways to move without replacing go through the same tests. Where the first one works, the
// fallback would otherwise not be exercised.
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
    // The link way has to remove the old name as a separate step, so its absence is worth a check.
    EXPECT_FALSE(std::filesystem::exists(root / ".tmp-photo"));
  }
}

TEST(RenameNoReplace, NeverReplacesAnyKindOfExistingEntry) {
  using Setup = std::function<void(const path&)>;
  // A link to nowhere is the hard case: a check that follows links would call the name free. The
  // empty file shows that having no contents does not make a target replaceable.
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
      // symlink_status looks at the entry itself; status would report the dangling link as not
      // found.
      const auto before = std::filesystem::symlink_status(root / "existing").type();

      auto moved = move(root / "new", root / "existing");
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error(), std::errc::file_exists);
      EXPECT_EQ(std::filesystem::symlink_status(root / "existing").type(), before);
      // Only the two regular files have contents to compare; for the folder and the link the
      // unchanged type has to do.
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
    // A missing source has its own code, so a caller can tell it from a taken target.
    EXPECT_EQ(moved.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(root / "target"));
  }
}

TEST(HardLink, SharesTheFileAndNeverReplaces) {
  TempDir root;
  write_file(root / "a", "shared");
  write_file(root / "taken", "keep");
  ASSERT_TRUE(hard_link(root / "a", root / "b"));
  // equivalent compares device and inode, so a copy with equal bytes would fail here.
  EXPECT_TRUE(std::filesystem::equivalent(root / "a", root / "b"));

  auto linked = hard_link(root / "a", root / "taken");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(root / "taken"), "keep");
}

TEST(CopyFileExclusive, CopiesAllBytesIntoANewFile) {
  TempDir root;
  std::string contents;
  // 7 is odd, so the low byte of i * 7 runs through all 256 values, zero and newline included.
  // 300000 is no multiple of 4096, so a copy in blocks of that size ends with a partial one.
  for (int i = 0; i < 300000; ++i) contents += static_cast<char>(i * 7);
  write_file(root / "source", contents);
  auto copied = copy_file_exclusive(root / "source", root / "copy");
  ASSERT_TRUE(copied) << copied.error().message();
  // The result is the number of bytes copied.
  EXPECT_EQ(*copied, contents.size());
  EXPECT_EQ(read_file(root / "copy"), contents);
}

// A program copied into place must not be readable by others before it gets its mode.
TEST(CopyFileExclusive, TheNewFileHasTheModeAskedFor) {
  TempDir root;
  write_file(root / "source", "program bytes");
  // The source is open to everyone, so a mode taken over from it would differ from the 0600 asked
  // for.
  std::filesystem::permissions(root / "source", std::filesystem::perms::all);
  ASSERT_TRUE(copy_file_exclusive(root / "source", root / "copy", 0600));
  EXPECT_EQ(std::filesystem::status(root / "copy").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(read_file(root / "copy"), "program bytes");
}

TEST(RenameReplacing, ReplacesAFileOrALinkItselfAndNeverFollowsTheLink) {
  TempDir root;
  write_file(root / "elsewhere", "not ours");
  write_file(root / "old", "old");
  std::filesystem::create_symlink(root / "elsewhere", root / "link");
  // A file, a link and a free name: all three must end as a plain file with the new contents.
  for (const char* target : {"old", "link", "free"}) {
    SCOPED_TRACE(target);
    // Each successful rename uses up the source, so every round writes it again.
    write_file(root / ".new", "new");
    ASSERT_TRUE(rename_replacing(root / ".new", root / target));
    EXPECT_FALSE(std::filesystem::is_symlink(root / target));
    EXPECT_EQ(read_file(root / target), "new");
    EXPECT_FALSE(std::filesystem::exists(root / ".new"));
  }
  // The link was replaced, not written through, so the file it pointed to keeps its contents.
  EXPECT_EQ(read_file(root / "elsewhere"), "not ours");
  std::filesystem::create_directory(root / "folder");
  write_file(root / ".new", "new");
  // A file cannot take the place of a folder, even an empty one.
  EXPECT_EQ(rename_replacing(root / ".new", root / "folder").error(), std::errc::is_a_directory);
  EXPECT_EQ(rename_replacing(root / "missing", root / "old").error(),
            std::errc::no_such_file_or_directory);
}

TEST(CopyFileExclusive, RefusesWithoutTouchingTheTarget) {
  // target_kept tells whether a target existed beforehand: if so it must keep its contents, if not
  // none may appear.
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
         // The expected ELOOP is what open gives for a link under O_NOFOLLOW.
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
      // Creating the target before the source has been accepted would leave an empty file here.
      EXPECT_FALSE(std::filesystem::exists(root / "target"));
    }
  }
}

TEST(SetModifiedTime, SetsNanosecondsAndTimesBefore1970) {
  using namespace std::chrono;
  TempDir root;
  write_file(root / "photo", "x");
  // The second time is half a second after -14182980. It has to be stored as that number of
  // seconds plus 500000000 ns: rounding towards zero would need a negative nanosecond part, which
  // timespec does not allow.
  for (const system_clock::time_point when :
       {sys_days{2019y / 3 / 14} + 15h + 9min + 26s + 535897932ns,
        sys_days{1969y / 7 / 20} + 20h + 17min + 500000000ns}) {
    ASSERT_TRUE(set_modified_time(root / "photo", when));
    struct stat info {};
    ASSERT_EQ(::stat((root / "photo").c_str(), &info), 0);
    // Adding both fields also holds before 1970, because the nanoseconds count forward from the
    // second.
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
  // An empty path is what parent_path() gives for a bare file name, so it has to be accepted.
  EXPECT_TRUE(sync_folder(path()));
  EXPECT_EQ(sync_folder(root / "file").error(), std::errc::not_a_directory);
  EXPECT_EQ(sync_file(root / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(RemoveTree, RemovesEverythingButFollowsNoLink) {
  // A separate temporary folder, so that damage done through a link can be seen after the tree is
  // gone.
  TempDir outside;
  write_file(outside / "precious", "keep me");
  std::filesystem::create_directory(outside / "folder");
  write_file(outside / "folder" / "also precious", "keep me too");

  TempDir root;
  const path tree = root / "old archive";
  std::filesystem::create_directories(tree / "2024" / "01" / "deep");
  write_file(tree / "2024" / "01" / "IMG_1.JPG", "a");
  write_file(tree / "2024" / "01" / "deep" / "IMG_2.JPG", "b");
  // A linked folder, a linked file and a link to nowhere: each has to be unlinked, and the first
  // must not be entered.
  std::filesystem::create_directory_symlink(outside.path() / "folder",
                                            tree / "2024" / "link to folder");
  std::filesystem::create_symlink(outside / "precious", tree / "2024" / "01" / "link to file");
  std::filesystem::create_symlink("dangling", tree / "dangling");

  ASSERT_TRUE(remove_tree(tree));
  // symlink_status also notices a link left under this name; a plain exists(tree) would follow it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_EQ(read_file(outside / "precious"), "keep me");
  EXPECT_EQ(read_file(outside / "folder" / "also precious"), "keep me too");
}

TEST(RemoveTree, RootSymlinkIsRemovedAsALink) {
  TempDir outside;
  write_file(outside / "precious", "keep me");
  TempDir root;
  // Here the argument itself is the link, so a removal that resolved its root first would empty
  // the outside folder.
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
  // Nothing to remove counts as success, so a repeated removal does not fail.
  EXPECT_TRUE(remove_tree(root / "missing"));
}

TEST(RemoveTree, FileInPlaceOfAParentFails) {
  TempDir root;
  write_file(root / "file", "x");
  // Unlike a missing root this is an error: a parent of the path is a file, which must stay as it
  // is.
  auto removed = remove_tree(root / "file" / "child");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), std::errc::not_a_directory);
  EXPECT_EQ(read_file(root / "file"), "x");
}

TEST(OpenRegularForRead, OpensOnlyRegularFilesAndNeverWaitsForAPipe) {
  TempDir dir;
  write_file(dir / "photo.jpg", "bytes");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "photo.jpg", dir / "link.jpg");
  // link.jpg appears twice, so the links argument alone decides between success and ELOOP.
  struct Case {
    const char* name;
    Links links;
    int error;  // 0: opens
  } cases[] = {
      {"photo.jpg", Links::refuse, 0},    {"link.jpg", Links::follow, 0},
      {"link.jpg", Links::refuse, ELOOP}, {"pipe.jpg", Links::follow, EINVAL},
      {"folder", Links::follow, EISDIR},  {"missing", Links::follow, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call fills this in for the opened file; the size of 5 is the length of "bytes".
    struct stat info {};
    auto fd = open_regular_for_read(dir / c.name, &info, c.links);
    if (c.error != 0) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().value(), c.error);
      // Nothing was opened in a failing row, so there is nothing to read.
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(info.st_size, 5);
    char buffer[16];
    auto got = read_some(fd->get(), buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "bytes") << "reads block again once it is open";
  }
  EXPECT_EQ(read_whole_file(dir / "photo.jpg").value(), "bytes");
  // Reading a whole file refuses a pipe with the same code.
  EXPECT_EQ(read_whole_file(dir / "pipe.jpg").error().value(), EINVAL);
}

TEST(ReplaceFile, SwapsTheWholeContentAndLeavesNothingBeside) {
  TempDir dir;
  const path file = dir / "state.json";
  // Longer than "new", so a write in place without truncation would leave a tail.
  write_file(file, "old and longer");
  // Keeps the tester's own umask out of the result: one of 077 could turn 0640 into 0600.
  const mode_t before = ::umask(0);
  ASSERT_TRUE(replace_file(file, std::string_view("new"), 0640));
  ::umask(before);
  EXPECT_EQ(read_file(file), "new");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A named temporary that is left over from an interrupted write is reused.
  write_file(dir / "state.json.tmp", "leftover");
  // The last argument names the temporary file; the leftover there must not make the call fail or
  // end up in the contents.
  ASSERT_TRUE(replace_file(file, std::string_view("newer"), 0644, dir / "state.json.tmp"));
  EXPECT_EQ(read_file(file), "newer");
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));

  // A folder in the way: the rename fails and the temporary goes again.
  std::filesystem::create_directories(dir / "busy" / "inside");
  auto refused = replace_file(dir / "busy", std::string_view("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value(), EISDIR);
  // The two entries are state.json and busy.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(WriteSyncedFile, ExclusiveNeverReplacesAndTruncateNeverFollowsALink) {
  TempDir dir;
  write_file(dir / "kept", "kept");
  // Exclusive creation needs a free name, and the existing contents stay.
  EXPECT_EQ(write_synced_file(dir / "kept", std::string_view("x"), Create::exclusive).error(),
            std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "kept"), "kept");
  std::filesystem::create_symlink(dir / "kept", dir / "link");
  // Truncating through the link would have emptied the file behind it.
  EXPECT_FALSE(write_synced_file(dir / "link", std::string_view("x"), Create::truncate));
  EXPECT_EQ(read_file(dir / "kept"), "kept");
  // The same mode works on the file itself, so the refusal above was due to the link.
  ASSERT_TRUE(write_synced_file(dir / "kept", std::string_view("new"), Create::truncate));
  EXPECT_EQ(read_file(dir / "kept"), "new");
}

TEST(IsHiddenName, EveryNameThatBeginsWithADot) {
  // \xFF is not valid UTF-8, so names have to be judged by bytes without decoding. An empty name
  // has no first character and is not hidden.
  const std::pair<std::string_view, bool> cases[] = {
      {".thumbnails", true}, {".jpg", true}, {".\xFF.jpg", true}, {".pixmoor_geo_state.json", true},
      {"a.jpg", false},      {"", false},    {"a.", false},       {"\xFF.", false},
  };
  for (const auto& [name, hidden] : cases) EXPECT_EQ(is_hidden_name(name), hidden) << name;
}

TEST(RemoveFile, MissingIsFineAFolderIsNot) {
  TempDir dir;
  write_file(dir / "f", "x");
  EXPECT_TRUE(remove_file(dir / "f"));
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  EXPECT_TRUE(remove_file(dir / "f"));
  // A missing parent folder counts as already removed, too.
  EXPECT_TRUE(remove_file(dir / "missing" / "f"));
  std::filesystem::create_directory(dir / "d");
  // EISDIR is what unlink reports for a folder on Linux.
  EXPECT_EQ(remove_file(dir / "d").error().value(), EISDIR);
}

}  // namespace
}  // namespace pixmoor::platform
