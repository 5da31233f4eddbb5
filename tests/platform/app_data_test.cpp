/*
 * Checks the permission bits and error texts of the functions that create private folders and
 * files. The tests start from a loose state, such as a zero umask, a 0644 file or an entry in the
 * way. They then compare the exact mode or message and, where a temporary file could remain, count
 * the entries in the folder.
 */
#include "platform/app_data.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/os_error.hpp"
#include "temp_dir.hpp"

namespace pixmoor::platform {
namespace {

using std::filesystem::path;
using test_support::TempDir;

// Keeps the setuid, setgid and sticky bits too, so a comparison with 0700 also fails when one of
// those is set.
mode_t mode_of(const path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

std::string read_file(const path& p) {
  std::ifstream in(p);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

TEST(CreatePrivateDir, CreatedPartsArePrivateExistingOnesUntouched) {
  TempDir root;
  // The mode is set by chmod afterwards, because the one given at creation depends on the umask.
  std::filesystem::create_directory(root / "shared");
  ::chmod((root / "shared").c_str(), 0755);
  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen the folders
  // The umask belongs to the whole process, so it is put back before the first ASSERT could leave
  // the test.
  auto created = create_private_dir(root / "shared" / "Pixmoor" / "cache");
  ::umask(old_umask);
  ASSERT_TRUE(created) << created.error();

  EXPECT_EQ(mode_of(root / "shared"), 0755u);
  EXPECT_EQ(mode_of(root / "shared" / "Pixmoor"), 0700u);
  EXPECT_EQ(mode_of(root / "shared" / "Pixmoor" / "cache"), 0700u);
  EXPECT_TRUE(create_private_dir(root / "shared" / "Pixmoor" / "cache")) << "exists already";
}

TEST(CreatePrivateDir, FileInTheWayIsAnError) {
  TempDir root;
  std::ofstream(root / "Pixmoor") << "not a folder";
  // Once the file is the target itself, once a parent of it. Both messages name the file, the part
  // that blocks the path.
  for (const path& target : {root / "Pixmoor", root / "Pixmoor" / "cache"}) {
    auto created = create_private_dir(target);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "cannot create folder " + (root / "Pixmoor").string() + ": " +
                                   os_error_text(ENOTDIR));
  }
}

TEST(CreatePrivateFile, NewFileIsPrivateAndNeverReplaces) {
  TempDir root;
  auto fd = create_private_file(root / "account.json");
  ASSERT_TRUE(fd) << fd.error();
  // This byte shows further down that the refused second call did not truncate the file.
  ASSERT_EQ(::write(fd->get(), "1", 1), 1);
  EXPECT_EQ(mode_of(root / "account.json"), 0600u);

  auto again = create_private_file(root / "account.json");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "cannot create file " + (root / "account.json").string() + ": " +
                               os_error_text(EEXIST));
  EXPECT_EQ(read_file(root / "account.json"), "1");
}

TEST(WritePrivateFile, ReplacesWholeContentsAndStaysPrivate) {
  TempDir root;
  const path file = root / "cookies";
  // Longer than the second contents, so bytes left over from a write in place would show.
  ASSERT_TRUE(write_private_file(file, "first contents, rather long"));
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_private_file(file, "second"));
  EXPECT_EQ(read_file(file), "second");
  // The 0644 set in between is not carried over to the new contents.
  EXPECT_EQ(mode_of(file), 0600u);
  // The empty braces make the end iterator, so this counts the entries: just the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1)
      << "no temporary file is left behind";
}

TEST(WritePrivateFile, FolderInTheWayFailsAndLeavesNoTemporary) {
  TempDir root;
  // A folder with something in it cannot be replaced by a file; the one entry counted below is
  // this folder.
  std::filesystem::create_directories(root / "cookies" / "inside");
  auto written = write_private_file(root / "cookies", "data");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "cannot write file " + (root / "cookies").string() + ": " + os_error_text(EISDIR));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1);
}

}  // namespace
}  // namespace pixmoor::platform
