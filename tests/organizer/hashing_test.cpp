// Work on many threads and the digest cache: both only save time, so every archive and
// every result must come out as without them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "organizer/digest_cache.hpp"
#include "organizer/ordered_pool.hpp"
#include "organizer/organize.hpp"
#include "platform/sha256.hpp"
#include "support.hpp"

namespace pixmoor::organizer {
namespace {

using namespace test_support;
using detail::DigestCache;
using detail::FileIdentity;

// Duplicates under several names, equal sizes with other contents, names that collide
// on date and device, and an archive that already holds some of it.
void make_library_case(const fs::path& source, const fs::path& library) {
  for (int i = 0; i < 40; ++i) {
    const std::string salt = std::string(std::size_t(i % 7) * 1000, 'x') + std::to_string(i % 13);
    place_media(i % 3 ? "jpeg_original.jpg" : "png_exif.png",
                source / ("d" + std::to_string(i % 4)) / ("IMG_" + std::to_string(i) + ".JPG"),
                salt);
  }
  place_media("mov_keys.mov", source / "clip.mov", "a");
  place_media("mov_keys.mov", source / "clip copy.mov", "a");
  place_media("jpeg_original.jpg", library / "照片" / "2019" / "01" / "kept.jpg", "3");
  place_media("jpeg_original.jpg", library / "照片" / "2019" / "01" / "kept2.jpg", "4");
}

OrganizeResult organize_with_threads(const fs::path& home, const fs::path& source,
                                     const fs::path& library, unsigned threads) {
  platform::test_support::ScopedEnv data_home("XDG_DATA_HOME", home.string());
  OrganizeOptions options;
  options.fileThreads = threads;
  auto result = organize_with_progress(source, library, options, {}, nullptr);
  EXPECT_TRUE(result) << result.error();
  return result.value_or(OrganizeResult{});
}

TEST(ParallelHashing, FilesTheSameArchiveAsOneThread) {
  TempDir work;
  make_library_case(work / "in", work / "one");
  make_library_case(work / "in2", work / "many");
  fs::remove_all(work / "in2");
  const OrganizeResult one = organize_with_threads(work / "home1", work / "in", work / "one", 1);
  const OrganizeResult many = organize_with_threads(work / "home8", work / "in", work / "many", 8);
  EXPECT_EQ(file_tree(work / "one"), file_tree(work / "many"));
  nlohmann::ordered_json a = to_json(one), b = to_json(many);
  a.erase("photoDir"), a.erase("videoDir"), b.erase("photoDir"), b.erase("videoDir");
  EXPECT_EQ(a, b);
  EXPECT_EQ(one.totalScanned, 42u);
  EXPECT_GT(one.skippedDuplicates, 0u);
}

// A stop (a full disk) starts nothing new, but what the workers already made still comes
// back, in order: the copies verified meanwhile are kept.
TEST(OrderedPool, HandsBackInOrderAndFinishesWhatIsUnderWayAfterAStop) {
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    std::atomic<std::size_t> started{0};
    std::vector<std::size_t> handed;
    detail::run_in_order<std::size_t>(
        200, threads, 64,
        [&](std::size_t i, detail::PoolWorker& worker) {
          ++started;
          // Later items finish first, so that results wait for their turn.
          std::this_thread::sleep_for(std::chrono::microseconds((i % 7) * 50));
          worker.progress(i);
          return i * i;
        },
        [&](std::size_t i, std::size_t square) {
          EXPECT_EQ(square, i * i);
          handed.push_back(i);
          return i != 20;
        });
    ASSERT_GE(handed.size(), 21u);
    EXPECT_LT(handed.size(), 200u);
    for (std::size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i], i);
    EXPECT_EQ(started.load(), handed.size()) << "every item started was handed back";
    if (threads == 1) {
      EXPECT_EQ(handed.size(), 21u);
    }
  }
}

BinaryDigest digest_of(std::string_view text) { return *binary_digest(platform::sha256_hex(text)); }

FileIdentity identity(std::uint64_t inode, std::int64_t changed_ns) {
  return {1, inode, 100, 1'000'000'000, changed_ns};
}

TEST(DigestCache, KeepsSettledEntriesAndOnlyAnswersAnExactMatch) {
  TempDir home;
  const fs::path file = home / "cache" / "digests";
  const std::int64_t now = detail::wall_clock_ns();
  const BinaryDigest a = digest_of("a");
  const BinaryDigest b = digest_of("b");
  {
    DigestCache cache(file, now);
    cache.record(identity(1, 5'000'000'000), a);
    cache.record(identity(2, now - 1'000'000'000), b);  // changed 1 s ago: racy
    cache.save();
  }
  struct stat info;
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  DigestCache cache(file, now);
  EXPECT_EQ(cache.find(identity(1, 5'000'000'000)), a);
  EXPECT_EQ(cache.find(identity(2, now - 1'000'000'000)), std::nullopt);
  FileIdentity other = identity(1, 5'000'000'000);
  for (auto* part : {&other.device, &other.inode, &other.size}) {
    const std::uint64_t kept = *part;
    ++*part;
    EXPECT_EQ(cache.find(other), std::nullopt);
    *part = kept;
  }
  for (auto* part : {&other.modified_ns, &other.changed_ns}) {
    const std::int64_t kept = *part;
    ++*part;
    EXPECT_EQ(cache.find(other), std::nullopt);
    *part = kept;
  }
}

TEST(DigestCache, DropsAFileThatIsDamagedOrNotOurs) {
  TempDir home;
  const fs::path file = home / "digests";
  const BinaryDigest a = digest_of("a");
  {
    DigestCache cache(file, detail::wall_clock_ns());
    cache.record(identity(1, 5'000'000'000), a);
    cache.save();
  }
  const std::string good = read_bytes(file);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 1;
  for (const std::string& bad : {flipped, good.substr(0, good.size() - 1), good + "x",
                                 std::string("garbage"), std::string()}) {
    write_bytes(file, bad);
    DigestCache cache(file, detail::wall_clock_ns());
    EXPECT_EQ(cache.find(identity(1, 5'000'000'000)), std::nullopt);
  }
  fs::remove(file);
  fs::create_directory(file);  // not even a file: nothing to read, nothing written
  DigestCache cache(file, detail::wall_clock_ns());
  cache.record(identity(1, 5'000'000'000), a);
  cache.save();
  EXPECT_TRUE(fs::is_directory(file));
}

// Files whose times lie over 2 s back, so that the cache takes them.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

TEST(DigestCache, ServesTheRunButNeverAFileChangedUnderTheSameSizeAndTime) {
  TempDir work;
  const fs::path source = work / "in", library = work / "library", home = work / "home";
  place_media("jpeg_original.jpg", source / "a.jpg", "1");
  place_media("jpeg_original.jpg", source / "b.jpg", "2");
  let_settle();
  EXPECT_EQ(organize_with_threads(home, source, library, 4).newPhotos, 2u);
  const auto archived = file_tree(library);

  // Same size, same modification time, other content: only the change time tells.
  struct stat before;
  ASSERT_EQ(::stat((source / "a.jpg").c_str(), &before), 0);
  write_bytes(source / "a.jpg", read_bytes(media_fixture("jpeg_original.jpg")) + "3");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (source / "a.jpg").c_str(), times, 0), 0);
  const OrganizeResult again = organize_with_threads(home, source, library, 4);
  EXPECT_EQ(again.newPhotos, 1u) << "the changed file is hashed again and filed";
  EXPECT_EQ(again.skippedDuplicates, 1u);
  EXPECT_EQ(file_tree(library).size(), archived.size() + 1);

  // A damaged cache only costs the time to hash again.
  for (const auto& entry : fs::recursive_directory_iterator(home))
    if (entry.is_regular_file()) write_bytes(entry.path(), "not a cache");
  const OrganizeResult third = organize_with_threads(home, source, library, 4);
  EXPECT_EQ(third.newPhotos, 0u);
  EXPECT_EQ(third.skippedDuplicates, 2u);
  EXPECT_EQ(third.errors, 0u);
}

TEST(DigestCache, AnswersForTheSourceAndTheArchiveSide) {
  // A digest the cache holds is believed without reading: planting a wrong one shows
  // that the run asks the cache on both sides.
  TempDir work;
  const fs::path source = work / "in", library = work / "library", home = work / "home";
  const fs::path original = place_media("jpeg_original.jpg", source / "a.jpg", "1");
  const fs::path kept = place_media("jpeg_original.jpg", library / "照片" / "kept.jpg", "2");
  let_settle();
  const auto id_of = [](const fs::path& file) {
    struct stat info;
    EXPECT_EQ(::lstat(file.c_str(), &info), 0);
    return FileIdentity::of(info);
  };
  {
    platform::test_support::ScopedEnv data_home("XDG_DATA_HOME", home.string());
    DigestCache cache(DigestCache::default_file(), detail::wall_clock_ns());
    const BinaryDigest planted = digest_of("planted");
    cache.record(id_of(original), planted);
    cache.record(id_of(kept), planted);
    cache.save();
  }
  const OrganizeResult result = organize_with_threads(home, source, library, 2);
  EXPECT_EQ(result.newPhotos, 0u);
  EXPECT_EQ(result.skippedDuplicates, 1u) << "taken for the archived file by their digests";
}

}  // namespace
}  // namespace pixmoor::organizer
