/*
 * Covers the on-disk copies of phone photo databases: naming a folder per device, deleting a copy,
 * choosing which copy to open and locking a folder. Most tests build real files in temporary
 * directories, with modification times set by hand so that the newest copy is known. The lookup
 * also depends on the selected device, which is state shared across tests, so it is cleared before
 * and after use.
 */
#include "iphone/device_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "iphone/devices.hpp"
#include "test_support.hpp"

namespace pixmoor::iphone {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The unnamed stream closes at the end of its statement, before the time is set; a later flush
// would overwrite that time.
void write(const fs::path& file, fs::file_time_type modified) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "copy";
  fs::last_write_time(file, modified);
}

TEST(DeviceCacheTest, FolderNamesKeepOnlySafeCharacters) {
  const fs::path root = "/cache";
  EXPECT_EQ(device_cache_dir(root, "00008110-001A2B3C4D5E_x"),
            "/cache/ios_db/00008110-001A2B3C4D5E_x");
  // Dots, slashes, the colon and the accented letter are dropped, leaving "ab", so an id cannot
  // lead out of ios_db. When nothing is left, the folder is "default".
  EXPECT_EQ(device_cache_dir(root, "../é:a.b/"), "/cache/ios_db/ab");
  EXPECT_EQ(device_cache_dir(root, ":."), "/cache/ios_db/default");
  EXPECT_EQ(device_cache_dir(root, ""), "/cache/ios_db/default");
}

TEST(DeviceCacheTest, RemovesTheCopyAndItsCompanionsOnly) {
  TempDir dir;
  for (const char* name : {"Photos.sqlite", "Photos.sqlite-wal", "Photos.sqlite-shm", "keep.txt"})
    std::ofstream(dir / name) << "x";
  fs::create_directory(dir / "Photos.sqlite-shm.d");
  remove_cached_photos_db(dir.path());
  EXPECT_FALSE(fs::exists(dir / "Photos.sqlite"));
  EXPECT_FALSE(fs::exists(dir / "Photos.sqlite-wal"));
  EXPECT_FALSE(fs::exists(dir / "Photos.sqlite-shm"));
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
  remove_cached_photos_db(dir / "missing");  // nothing to remove is no failure
}

TEST(DeviceCacheTest, FindsThePhonesOwnCopyElseTheNewestOfAny) {
  TempDir root;
  const auto now = fs::file_time_type::clock::now();
  write(root / "ios_db/OLD/Photos.sqlite", now - std::chrono::hours(3));
  write(root / "ios_db/NEW/Photos.sqlite", now - std::chrono::hours(1));
  write(root / "Photos.sqlite", now - std::chrono::hours(2));
  fs::create_directories(root / "ios_db/EMPTY");
  fs::create_directories(root / "ios_db/DIRCOPY/Photos.sqlite");  // a folder is no copy
  write_selected_udid(std::nullopt);

  // The phone's own copy wins although it is the oldest, at three hours.
  EXPECT_EQ(find_cached_photos_db(root.path(), " OLD "), root / "ios_db/OLD/Photos.sqlite");
  // A folder without a copy falls back to the newest anywhere: NEW at one hour beats the root copy
  // at two.
  EXPECT_EQ(find_cached_photos_db(root.path(), "EMPTY"), root / "ios_db/NEW/Photos.sqlite");
  EXPECT_EQ(find_cached_photos_db(root.path(), std::nullopt), root / "ios_db/NEW/Photos.sqlite");
  write_selected_udid("OLD");
  // A blank id counts as none given, so the selected phone decides before age does.
  EXPECT_EQ(find_cached_photos_db(root.path(), "  "), root / "ios_db/OLD/Photos.sqlite");
  write_selected_udid(std::nullopt);

  write(root / "Photos.sqlite", now);
  EXPECT_EQ(find_cached_photos_db(root.path(), std::nullopt), root / "Photos.sqlite");

  TempDir nothing;
  EXPECT_EQ(find_cached_photos_db(nothing.path(), "X"), std::nullopt);
}

TEST(DeviceCacheTest, OneLockPerDeviceFolder) {
  runtime::block_on([]() -> runtime::Task<void> {
    auto held = co_await lock_device_cache("/cache/ios_db/A");
    // With one lock for all folders this await would never finish, as A is still held.
    auto other = co_await lock_device_cache("/cache/ios_db/B");  // another phone: free
    std::mutex m;
    std::vector<std::string> order;
    std::atomic<bool> done = false;
    // Coroutine lambdas get what they use as parameters: captures would dangle.
    runtime::spawn_detached([](std::mutex* m, std::vector<std::string>* order,
                               std::atomic<bool>* done) -> runtime::Task<void> {
      // The path is spelled differently but names the same folder, so it must wait for the same
      // lock.
      auto again = co_await lock_device_cache("/cache/ios_db/./A");
      std::lock_guard lock(*m);
      order->push_back("second holds A");
      *done = true;
    }(&m, &order, &done));
    {
      // Logged before the release, so the order is certain if the second task really waits.
      std::lock_guard lock(m);
      order.push_back("first releases A");
    }
    held.release();
    while (!done) co_await runtime::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(order, (std::vector<std::string>{"first releases A", "second holds A"}));
  }());
}

}  // namespace
}  // namespace pixmoor::iphone
