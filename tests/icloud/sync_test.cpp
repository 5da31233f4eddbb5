// The download stage's file work: seeding links, undoing them, the baseline and the
// progress record built from the folder's growth.
#include "icloud/sync.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "standin.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Tests the file work around a download on real temporary folders: seeding hard links from the
// sources into the sync folder, undoing them, removing partial files and reporting progress.
// Folders lays out one staging area with a sync and a phone folder, plus an archive with photos
// and videos. The usual path is to seed, let the test play the engine by changing files in the
// sync folder, then undo with the same list of links. The order of `sources()` matters, since the
// first source holding a name supplies the link. Progress is measured against a baseline, which
// must be taken before new files appear.
struct Folders {
  TempDir dir;
  fs::path staging = dir / "staging";
  fs::path sync = staging / "iCloud_Sync";
  fs::path phone = staging / "iPhone_Local";
  fs::path photos = dir / "archive" / "Photos";
  fs::path videos = dir / "archive" / "Videos";
  Folders() {
    for (const fs::path& f : {sync, phone, photos, videos}) fs::create_directories(f);
  }
  std::vector<fs::path> sources() const { return {phone, photos, videos}; }
};

// A file with one name gives 1 and each hard link adds one; 0 means the path does not exist.
// `lstat` keeps a symbolic link from being counted as its target.
std::uint64_t links_of(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 ? info.st_nlink : 0;
}

TEST(SeedSyncFolder, WhatIsLinkedAndWhatIsNot) {
  Folders f;
  write_file(f.phone / "IMG_0001.HEIC", "phone copy");
  fs::create_directories(f.photos / "2024" / "05");
  write_file(f.photos / "2024" / "05" / "IMG_0001.HEIC", "archive copy, same name");
  write_file(f.photos / "2024" / "05" / "IMG_0002.JPG", "archived");
  write_file(f.videos / "clip.mov", "video");
  write_file(f.photos / "empty.jpg", "");
  write_file(f.photos / "upload.JPG.PART", "partial");
  fs::create_directories(f.photos / ".hidden");
  write_file(f.photos / ".hidden" / "secret.jpg", "hidden");
  write_file(f.photos / ".dotfile.jpg", "hidden file");
  fs::create_symlink(f.photos / "2024" / "05" / "IMG_0002.JPG", f.photos / "link.jpg");
  write_file(f.sync / "earlier.jpg", "downloaded before");
  write_file(f.videos / "earlier.jpg", "same name as an earlier download");
  // The sync folder reached through a source is never walked into.
  fs::create_directory_symlink(f.sync, f.photos / "via-link");
  const fs::path nested_staging = f.photos / "nested";
  fs::create_directories(nested_staging / "iCloud_Sync");
  write_file(nested_staging / "iCloud_Sync" / "inside.jpg", "inside a sync folder");

  // This sync folder lies inside a source. Its own inside.jpg is not seeded into it, while
  // earlier.jpg is, because that name is still free here.
  std::vector<SeededLink> links = seed_sync_folder(nested_staging / "iCloud_Sync", f.sources());
  ASSERT_EQ(links.size(), 4u) << "IMG_0001, IMG_0002, clip, earlier (nested sync is its own)";
  // These links lie within the photos source. Left in place they would be found by the next
  // seeding, and IMG_0001.HEIC would have three names instead of the two expected below.
  undo_seeded_links(links);

  // For this sync folder the nested one is an ordinary source folder, so inside.jpg is linked. The
  // video earlier.jpg is not, since an earlier download already has its name.
  links = seed_sync_folder(f.sync, f.sources());
  std::vector<std::string> names;
  for (const SeededLink& l : links) names.push_back(l.link.filename().string());
  // The order in which a directory is read is unspecified.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"IMG_0001.HEIC", "IMG_0002.JPG", "clip.mov", "inside.jpg"}));
  EXPECT_EQ(read_file(f.sync / "IMG_0001.HEIC"), "phone copy") << "the first source wins";
  EXPECT_EQ(read_file(f.sync / "earlier.jpg"), "downloaded before");
  EXPECT_EQ(links_of(f.phone / "IMG_0001.HEIC"), 2u);

  // Four links and the earlier download make five entries, keyed by file name; "downloaded before"
  // is 17 bytes long.
  const SyncBaseline baseline = take_baseline(f.sync);
  EXPECT_EQ(baseline.sizes.size(), 5u);
  EXPECT_EQ(baseline.sizes.at("earlier.jpg"), 17u);

  undo_seeded_links(links);
  EXPECT_TRUE(links.empty());
  for (const std::string& name : names) EXPECT_FALSE(fs::exists(f.sync / name)) << name;
  EXPECT_EQ(links_of(f.phone / "IMG_0001.HEIC"), 1u);
  EXPECT_EQ(read_file(f.phone / "IMG_0001.HEIC"), "phone copy");
  EXPECT_TRUE(fs::exists(f.sync / "earlier.jpg"));
}

// Links a crashed run could not undo: gone before this run seeds, under any name.
TEST(SeedSyncFolder, LinksOfAnEarlierRunToTheSourcesGoFirst) {
  Folders f;
  fs::create_directories(f.photos / "2023");
  write_file(f.photos / "2023" / "IMG_0001.JPG", "archived");
  write_file(f.photos / "2023" / "IMG_0002.JPG", "archived too");
  fs::create_hard_link(f.photos / "2023" / "IMG_0001.JPG", f.sync / "IMG_0001.JPG");
  // The name matches nothing in the sources, so this link can be recognised only by the file it
  // shares.
  fs::create_hard_link(f.photos / "2023" / "IMG_0002.JPG", f.sync / "renamed.JPG");
  // Two names of a file outside the sources are none of our business.
  write_file(f.sync / "download.JPG", "downloaded");
  // A link count of 2 is no proof of a seeded link. The other name lies outside the sources, so
  // the download must stay.
  fs::create_hard_link(f.sync / "download.JPG", f.dir / "elsewhere.JPG");

  std::vector<SeededLink> links = seed_sync_folder(f.sync, f.sources());
  EXPECT_EQ(links.size(), 2u) << "both names free again, both seeded by this run";
  EXPECT_FALSE(fs::exists(f.sync / "renamed.JPG"));
  undo_seeded_links(links);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(f.sync))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"download.JPG"});
  EXPECT_EQ(read_file(f.photos / "2023" / "IMG_0002.JPG"), "archived too");
}

// A folder that cannot be opened is skipped, not the end of the walk: here too many
// folders open at once, as a deep tree or a busy machine gives.
TEST(SeedSyncFolder, AFolderThatCannotBeOpenedEndsNothing) {
  Folders f;
  std::vector<std::string> expected;
  const auto archived = [&](const std::string& folder) {
    fs::create_directories(f.photos / folder);
    write_file(f.photos / folder / (folder + ".JPG"), "archived");
    expected.push_back(folder + ".JPG");
  };
  // Folders are made on both sides of the deep one, and single digits keep `expected` in sorted
  // order, ready for the comparison below.
  for (int i = 0; i < 10; ++i) archived("a" + std::to_string(i));
  fs::path deep = f.photos / "deep";
  for (int level = 0; level < 40; ++level) deep /= std::to_string(level);
  fs::create_directories(deep);
  write_file(deep / "deep.JPG", "far down");
  for (int i = 0; i < 10; ++i) archived("z" + std::to_string(i));

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit tight = before;
  // The limit is one above the highest descriptor allowed, so highest + 12 leaves 11 numbers above
  // those in use. A walk that keeps a folder open per level runs out well before level 40.
  tight.rlim_cur = static_cast<rlim_t>(highest + 12);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<SeededLink> links = seed_sync_folder(f.sync, f.sources());
  // Restored before anything is checked, because the limit holds for the whole process. Only the
  // soft limit was lowered, so it may be raised again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  std::vector<std::string> seeded;
  // Whether the deep file was reached depends on how many descriptors the walk needs, so it is
  // left out of the comparison.
  for (const SeededLink& link : links)
    if (link.link.filename() != "deep.JPG") seeded.push_back(link.link.filename().string());
  std::sort(seeded.begin(), seeded.end());
  EXPECT_EQ(seeded, expected);
  undo_seeded_links(links);
}

TEST(UndoSeededLinks, OnlyALinkThatIsStillTheSameFile) {
  Folders f;
  for (const char* name : {"kept.jpg", "replaced.jpg", "grown.jpg", "gone.jpg", "source-gone.jpg"})
    write_file(f.phone / name, "0123456789");
  std::vector<SeededLink> links = seed_sync_folder(f.sync, f.sources());
  ASSERT_EQ(links.size(), 5u);
  // Same size, other file: the engine wrote a new file over the name.
  write_file(f.sync / "replaced.jpg.new", "abcdefghij");
  fs::rename(f.sync / "replaced.jpg.new", f.sync / "replaced.jpg");
  // The inode is unchanged but the size is no longer the 10 bytes seeded, which is enough for the
  // undo to leave it alone.
  write_file(f.sync / "grown.jpg", "0123456789 and more");  // through the link: both grew
  fs::remove(f.sync / "gone.jpg");
  // The link is now the last name of this file; removing it would destroy the content.
  fs::remove(f.phone / "source-gone.jpg");
  undo_seeded_links(links);
  EXPECT_FALSE(fs::exists(f.sync / "kept.jpg"));
  EXPECT_EQ(read_file(f.sync / "replaced.jpg"), "abcdefghij") << "a new download is kept";
  EXPECT_TRUE(fs::exists(f.sync / "grown.jpg"));
  EXPECT_TRUE(fs::exists(f.sync / "source-gone.jpg"));
  EXPECT_EQ(read_file(f.phone / "replaced.jpg"), "0123456789");
}

TEST(RemovePartialDownloads, OnlyDirectUnfinishedFiles) {
  Folders f;
  // Only the last extension counts, in either case: "b.TMP" goes and "d.partial" stays. A folder
  // named like a partial file is kept with all it contains.
  for (const char* name : {"a.HEIC.part", "b.TMP", "c.jpg", "d.partial"})
    write_file(f.sync / name, "x");
  fs::create_directories(f.sync / "sub.part");
  write_file(f.sync / "sub.part" / "e.part", "x");
  remove_partial_downloads(f.sync);
  EXPECT_FALSE(fs::exists(f.sync / "a.HEIC.part"));
  EXPECT_FALSE(fs::exists(f.sync / "b.TMP"));
  EXPECT_TRUE(fs::exists(f.sync / "c.jpg"));
  EXPECT_TRUE(fs::exists(f.sync / "d.partial"));
  EXPECT_TRUE(fs::exists(f.sync / "sub.part" / "e.part"));
}

// The offset is relative to now, so negative values lie in the past. Tests use it to decide which
// candidate is newest without sleeping.
void set_mtime(const fs::path& file, int seconds) {
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

TEST(SyncProgress, PercentMessagesAndNewestFile) {
  Folders f;
  write_file(f.sync / "old.jpg", std::string(1000, 'o'));
  write_file(f.sync / "growing.jpg", std::string(10, 'g'));
  // Every `emit` gets its time as an offset from this point, so the time left is worked out from
  // fixed numbers, not from the speed of the machine.
  const auto start = progress::Clock::now();
  std::vector<progress::ProgressPayload> seen;
  progress::ProgressSink sink = [&](const progress::ProgressPayload& p) { seen.push_back(p); };

  // Phone included, expected 10 MB, 5 MB new: 42 + 16.
  {
    SyncProgress progress(f.sync, take_baseline(f.sync), 10'000'000, true, true, start);
    write_file(f.sync / "IMG_1.HEIC", std::string(5'000'000, 'x'));
    // Returns the size of the whole folder, 1000 + 10 + 5,000,000, whereas `bytesDone` below
    // leaves out the 1,010 bytes of the baseline.
    EXPECT_EQ(progress.emit(1, 4, "IMG_1.HEIC", sink, start + 1s), 5'001'010u);
    const auto& p = seen.back();
    EXPECT_EQ(p.stage, "icloud");
    EXPECT_EQ(p.percent, 58);
    EXPECT_EQ(p.current, 1u);
    EXPECT_EQ(p.total, 4u);
    EXPECT_EQ(p.bytesDone, 5'000'000u);
    EXPECT_EQ(p.bytesTotal, 10'000'000u);
    EXPECT_EQ(p.message, "正在从 iCloud 云端下载原片：IMG_1.HEIC");
    EXPECT_EQ(p.currentFileBytesDone, 5'000'000u);
    EXPECT_EQ(p.currentFileBytesTotal, std::nullopt);
    fs::remove(f.sync / "IMG_1.HEIC");
  }
  // No phone, no expected bytes (0 counts as none), 3 of 4: 12 + 45; count-based time left.
  {
    SyncProgress progress(f.sync, take_baseline(f.sync), 0, false, false, start);
    // Without expected bytes the share comes from the count: 3/4 of a span of 60 is 45, on top of
    // 12. The message names the item in progress, one past the 3 finished.
    progress.emit(3, 4, "", sink, start + 3s);
    const auto& p = seen.back();
    EXPECT_EQ(p.percent, 57);
    EXPECT_EQ(p.bytesTotal, std::nullopt);
    EXPECT_EQ(p.etaSeconds, 1u) << "ceil((4-3) * 3 s / 3)";
    EXPECT_EQ(p.message, "Downloading iCloud original #4…");
    EXPECT_EQ(p.currentFileBytesDone, std::nullopt) << "no candidate";
    // A total of 0 is raised to 1, which avoids dividing by zero, and with nothing finished there
    // is no rate to base a time on.
    progress.emit(0, 0, "", sink, start + 3s);
    EXPECT_EQ(seen.back().total, 1u);
    EXPECT_EQ(seen.back().percent, 12);
    EXPECT_EQ(seen.back().message, "Downloading iCloud original #1…");
    EXPECT_EQ(seen.back().etaSeconds, std::nullopt);
    // The total rises to 9, so the share stops at 9/9 and the percentage at 12 + 60 = 72.
    progress.emit(9, 4, "", sink, start + 3s);
    EXPECT_EQ(seen.back().total, 9u) << "the count when above the total";
    EXPECT_EQ(seen.back().percent, 72);
  }
  // The newest candidate names the file; a grown baseline file counts, an equal one not;
  // a .part without a display name falls back to the numbered text.
  {
    SyncProgress progress(f.sync, take_baseline(f.sync), std::nullopt, true, false, start);
    write_file(f.sync / "growing.jpg", std::string(20, 'g'));
    // Both files are candidates, and the one 50 s old beats the one 100 s old. The name on disk
    // also takes precedence over the "last.jpg" passed in, with ".part" removed for display.
    set_mtime(f.sync / "growing.jpg", -100);
    write_file(f.sync / "b.HEIC.part", std::string(7, 'p'));
    set_mtime(f.sync / "b.HEIC.part", -50);
    progress.emit(0, 2, "last.jpg", sink, start + 1s);
    EXPECT_EQ(seen.back().message, "正在从 iCloud 云端下载原片：b.HEIC");
    EXPECT_EQ(seen.back().currentFileBytesDone, 7u);
    // Written just now and so the newest. Removing ".part" leaves "abc", which has no extension
    // and is not shown as a name.
    write_file(f.sync / "abc.part", std::string(3, 'p'));
    progress.emit(0, 2, "last.jpg", sink, start + 1s);
    EXPECT_EQ(seen.back().message, "正在从 iCloud 云端下载第 1 项原片…");
    EXPECT_EQ(seen.back().currentFileBytesDone, 3u);
    // Growth, not file sizes: growing.jpg adds 20 - 10 = 10, b.HEIC.part adds 7 and abc.part 3;
    // the unchanged old.jpg adds nothing.
    EXPECT_EQ(seen.back().bytesDone, 20u);
  }
}

}  // namespace
}  // namespace pixmoor::icloud
