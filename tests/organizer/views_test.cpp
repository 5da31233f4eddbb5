/*
 * Checks how files enter the view folders, as hard links or as verified copies, and the digest,
 * copy and naming functions beside them. The tests lay out real files, call one function and then
 * look at bytes, inode numbers and leftover names on disk as well as at the result. The first test
 * pins the digest to a known value; later ones use the same function to prepare their inputs. The
 * last test only turns positions and titles into folder names.
 */
#include "organizer/views.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "organizer/digest.hpp"
#include "organizer/file_io.hpp"
#include "organizer/verified_copy.hpp"
#include "platform/os_error.hpp"
#include "support.hpp"

namespace pixmoor::organizer {
namespace {

using namespace test_support;

// value() throws when the file cannot be read, so a broken setup ends the test instead of passing
// on an empty digest.
std::string digest_of(const fs::path& file) { return sha256_file_hex(file).value(); }

TEST(Digest, IsTheLowerHexSha256OfRegularFilesOnly) {
  TempDir dir;
  write_bytes(dir / "abc", "abc");
  EXPECT_EQ(digest_of(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Opening a pipe that has no writer normally waits for one. The .jpg name shows that the file
  // type decides, not the extension.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  auto fifo = sha256_file_hex(dir / "pipe.jpg");  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().starts_with("无法读取 " + (dir / "pipe.jpg").string() + ": "));
  fs::create_symlink(dir / "abc", dir / "link");
  EXPECT_FALSE(sha256_file_hex(dir / "link")) << "links are not followed";
}

TEST(ViewEntries, LinkOnceTakeTheNextNameForOtherContentAndNeverReplace) {
  TempDir dir;
  const fs::path archived = write_bytes(dir / "a" / "IMG_1.HEIC", "photo"),
                 view = dir / "v" / "Paris";
  const std::string digest = digest_of(archived);

  // The last argument asks for a dry run, which reports what would happen: made, although not even
  // the parent folder exists.
  EXPECT_EQ(add_view_entry(archived, digest, view, "IMG_1.HEIC", true), ViewEntry::made);
  EXPECT_FALSE(fs::exists(dir / "v")) << "a dry run creates nothing";

  // The wanted name is now taken by other content, so the entry has to move on to IMG_1_1.HEIC,
  // with the number before the extension.
  write_bytes(view / "IMG_1.HEIC", "unrelated");
  EXPECT_TRUE(link_into_view(archived, digest, view, "IMG_1.HEIC", false));
  EXPECT_EQ(read_bytes(view / "IMG_1.HEIC"), "unrelated");
  // The same inode proves a hard link; equal bytes alone could also be a copy.
  EXPECT_EQ(inode_of(view / "IMG_1_1.HEIC"), inode_of(archived)) << "extension case is kept";
  // IMG_1.HEIC still differs, but IMG_1_1.HEIC already holds this content. If the search did not
  // compare each taken name, every further run would add another entry.
  EXPECT_EQ(add_view_entry(archived, digest, view, "IMG_1.HEIC", false), ViewEntry::present);

  // Equal content under the name, as a separate copy, is present as well.
  const fs::path other = write_bytes(dir / "b" / "x.jpg", "same"), copy = view / "x.jpg";
  write_bytes(copy, "same");
  EXPECT_EQ(add_view_entry(other, digest_of(other), view, "x.jpg", false), ViewEntry::present);

  // A file where the view folder should be.
  write_bytes(dir / "blocked", "");
  // The parent is a regular file, so Paris cannot be created below it. The caller gets a value,
  // not an exception.
  EXPECT_EQ(add_view_entry(archived, digest, dir / "blocked" / "Paris", "IMG_1.HEIC", false),
            ViewEntry::failed);
  EXPECT_EQ(add_view_entry(archived, digest, view, "", false), ViewEntry::made);
  EXPECT_TRUE(fs::exists(view / "media_1.bin")) << "a nameless entry is media_n.bin";
}

TEST(ViewEntries, WithoutHardLinksAreVerifiedCopiesCarryingTheTime) {
  // A hard link cannot cross file systems, so a source in /dev/shm and a view in the temporary
  // folder force the copy.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  TempDir dir;
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char pattern[] = "/dev/shm/pixmoor-view-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path shm(pattern);
  const fs::path archived = write_bytes(shm / "IMG_2.JPG", "jpeg bytes");
  // A time in the past, so that a copy stamped with the current time would be noticed.
  set_mtime(archived, 1700000000);
  EXPECT_TRUE(link_into_view(archived, digest_of(archived), dir / "v", "IMG_2.JPG", false));
  const fs::path entry = dir / "v" / "IMG_2.JPG";
  EXPECT_NE(inode_of(entry), inode_of(archived));
  EXPECT_EQ(read_bytes(entry), "jpeg bytes");
  EXPECT_EQ(fs::last_write_time(entry), fs::last_write_time(archived));
  EXPECT_EQ(file_tree(dir / "v").size(), 1u) << "no temporary file is left";
  // The entry exists already, so nothing is added and the answer is false.
  EXPECT_FALSE(link_into_view(archived, digest_of(archived), dir / "v", "IMG_2.JPG", false));
  fs::remove_all(shm);
}

TEST(VerifiedCopy, PublishesOnlyCompleteMatchingContentAndNeverReplaces) {
  TempDir dir;
  // 3 << 20 is 3145728 bytes, the count that the size message below reports.
  const fs::path source = write_bytes(dir / "src.jpg", std::string(3 << 20, 'x'));
  detail::CopyRequest request;
  request.source = source;
  request.folder = dir.path();
  request.name_hint = "t.jpg";
  request.digest = digest_of(source);
  {
    // The copy lives only in this block, so whatever it cleans up is gone before the folder is
    // listed at the end.
    auto copy = detail::write_verified_copy(request);
    ASSERT_TRUE(copy);
    // Until it is published the copy has no name, or only a hidden temporary one.
    for (const std::string& name : names_in(file_tree(dir.path())))
      EXPECT_TRUE(name == "src.jpg" || (detail::is_our_temp_name(name) &&
                                        name == copy->temp().filename().string()))
          << name;
    // A refused publish leaves the copy usable: the same object goes to free.jpg afterwards.
    write_bytes(dir / "taken.jpg", "keep me");
    auto refused = copy->publish(dir / "taken.jpg");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::file_exists);
    EXPECT_EQ(read_bytes(dir / "taken.jpg"), "keep me");
    ASSERT_TRUE(copy->publish(dir / "free.jpg"));
  }
  EXPECT_EQ(read_bytes(dir / "free.jpg"), read_bytes(source));

  // A digest of the right length that is not the source's, to reach the content error.
  request.digest = std::string(64, '0');
  auto mismatch = detail::write_verified_copy(request);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, detail::CopyError::Kind::content);
  // With the digest gone, the expected size is the only check left.
  request.digest.reset();
  request.expected_size = 5;
  auto short_copy = detail::write_verified_copy(request);
  ASSERT_FALSE(short_copy);
  EXPECT_EQ(short_copy.error().text, "incomplete copy: copied 3145728 of 5 bytes");
  // The rebuild shows the system's text alone after its own words.
  request.source = dir / "gone.jpg";
  // expected_size is still 5, but the missing source is reported first.
  auto unreadable = detail::write_verified_copy(request);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, platform::os_error_text(ENOENT));
  EXPECT_EQ(names_in(file_tree(dir.path())),
            (std::set<std::string>{"free.jpg", "src.jpg", "taken.jpg"}))
      << "failed copies leave no temporary file";
}

TEST(PlaceFolders, RefuseUnusablePositions) {
  // 10, -179.5 lies within the valid ranges and still gets no folder; a latitude of 91 is beyond
  // 90. NaN compares false with any bound, so a check such as lat > 90 alone would let it pass.
  for (auto [lat, lon] : {std::pair{0.0, 0.0}, {10.0, -179.5}, {91.0, 0.0}, {std::nan(""), 1.0}})
    EXPECT_EQ(location_folder_name(lat, lon, "en"), std::nullopt) << lat << "," << lon;
  EXPECT_EQ(album_folder_name("  "), "");
  // 255 bytes is the longest file name that common Linux file systems accept.
  EXPECT_EQ(album_folder_name(std::string(300, 'a')).size(), 255u);
}

}  // namespace
}  // namespace pixmoor::organizer
