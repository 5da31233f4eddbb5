// The download stage against the stand-in: seeding, progress, the watchdog, the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "engine_fixture.hpp"
#include "icloud/account.hpp"
#include "icloud/sign_in.hpp"
#include "icloud/sync.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using testing::read_file;
using testing::write_file;

// The text says 3 minutes whatever the limit is; the tests reach it after the 2 seconds of
// short_limits().
const std::string kWatchdog =
    "iCloud 同步连续 3 "
    "分钟无传输进展（可能网络波动或限流），已安全停止并保留已下载原片，请稍后重试。";

json item(std::string name, int size, json extra = json::object()) {
  json i = {{"name", std::move(name)}, {"size", size}, {"chunk", 4096}, {"interval_ms", 1}};
  i.merge_patch(extra);
  return i;
}

// Each test lays out a phone folder and an archive, sets a scenario and calls sync(), then
// compares the outcome, the collected events and the files on disk. The paths are built from the
// temporary folder, so it has to be declared before them.
class DownloadTest : public testing::EngineTest {
 protected:
  DownloadTest() {
    standin.sign_in();
    // iCloud_Sync is deliberately not among these folders, so a test can put a plain file in its
    // place.
    for (const fs::path& f : {staging / "iPhone_Local", photos, videos}) fs::create_directories(f);
  }
  // Blocks until the run is over, so the request and the captured this outlive the task. Events
  // are appended over several calls; a test that looks at one run only has to clear them first.
  std::expected<SyncOutcome, std::string> sync(bool phone_included = false,
                                               EngineLimits limits = short_limits()) {
    SyncRequest request{.staging = staging,
                        .photo_root = photos,
                        .video_root = videos,
                        .skip_live_clips = false,
                        .expected_bytes = std::nullopt,
                        .prefer_zh = true,
                        .phone_included = phone_included};
    return run(sync_icloud_originals(
        manager, request, [this](const progress::ProgressPayload& p) { events.push_back(p); },
        limits));
  }
  // Uses lstat, so a symbolic link is not followed. A missing file gives 0, which keeps it apart
  // from a file with a single name, whose count is 1.
  static std::uint64_t nlink(const fs::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_nlink : 0;
  }
  static std::uint64_t inode(const fs::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  testing::TempDir dirs;
  fs::path staging = dirs / "staging";
  fs::path sync_folder = staging / "iCloud_Sync";
  fs::path photos = dirs / "archive" / "照片";
  fs::path videos = dirs / "archive" / "视频";
  std::vector<progress::ProgressPayload> events;
};

TEST_F(DownloadTest, DownloadsWhatIsMissingAndUndoesTheSeededLinks) {
  const fs::path phone_copy = staging / "iPhone_Local" / "IMG_0001.HEIC";
  write_file(phone_copy, std::string(3000, 'p'));
  fs::create_directories(photos / "2023");
  write_file(photos / "2023" / "IMG_0002.JPG", std::string(2000, 'a'));
  // The first two items match local files in name and size (3000 and 2000 bytes), so they are
  // seeded and the engine skips them. The other two are fetched: 4 in the cloud, 2 seeded, 2
  // downloaded.
  standin.scenario(
      {{"count_line", true},
       {"items",
        {item("IMG_0001.HEIC", 3000), item("IMG_0002.JPG", 2000), item("IMG_0003.HEIC", 50000),
         item("clip.MOV", 9000, {{"stream", "stdout"}})}}});
  auto outcome = sync();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->cloud_total, 4u);
  EXPECT_EQ(outcome->downloaded, 2u);
  EXPECT_EQ(outcome->seeded, 2u);
  // The total read from the engine's count line during a download is also stored for later count
  // queries.
  EXPECT_EQ(run(cached_count_for(manager, {"user@example.com", "cn"})), 4u);

  // The engine saw the seeded links as the very files of the library.
  const json listing = standin.records("listing").at(0)["entries"];
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["name"], "IMG_0001.HEIC");
  // Equal inode numbers prove a hard link; a copy of the same bytes would have a number of its
  // own.
  EXPECT_EQ(listing[0]["ino"].get<std::uint64_t>(), inode(phone_copy));
  EXPECT_EQ(standin.records("skipped").size(), 2u);
  // Afterwards: the links are gone, the originals untouched, the downloads stay.
  EXPECT_FALSE(fs::exists(sync_folder / "IMG_0001.HEIC"));
  EXPECT_FALSE(fs::exists(sync_folder / "IMG_0002.JPG"));
  // Back to one name: the link in the sync folder was removed and the file itself was kept.
  EXPECT_EQ(nlink(phone_copy), 1u);
  EXPECT_EQ(read_file(phone_copy), std::string(3000, 'p'));
  for (const char* name : {"IMG_0003.HEIC", "clip.MOV"})
    EXPECT_TRUE(fs::exists(sync_folder / name)) << name;

  ASSERT_FALSE(events.empty());
  // Without a phone in the run, this stage reports between 12 and 72 percent.
  for (const auto& e : events) {
    EXPECT_EQ(e.stage, "icloud");
    EXPECT_GE(e.percent, 12);
    EXPECT_LE(e.percent, 72);
  }
  EXPECT_EQ(events.back().total, 4u);
  EXPECT_EQ(standin.records("start")[0]["stdin"], "null");
  EXPECT_TRUE(standin.no_engine_left());
  EXPECT_TRUE(manager.account->try_lock()) << "the account is free after the run";
}

TEST_F(DownloadTest, TotalFromTheCacheAndTheEndsOfARun) {
  run(store_count(manager, {"user@example.com", "cn"}, 50));
  // No count line is asked for here, so the total of 50 can only come from the cache, although a
  // single file is downloaded.
  standin.scenario({{"items", {item("a.JPG", 10)}}});
  auto outcome = sync(true);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->cloud_total, 50u);
  EXPECT_EQ(events.front().total, 50u);
  // With the phone included the stage begins later, at 42 percent or above.
  EXPECT_GE(events.front().percent, 42);

  // With no file grown, the name comes from the line: after its last "\" here.
  standin.scenario({{"items", {item("win.JPG", 0, {{"path_style", "windows"}})}}});
  // Drops the events of the first run, so that the name searched for must come from this one.
  events.clear();
  ASSERT_TRUE(sync());
  bool windows_name_seen = false;
  for (const auto& e : events)
    windows_name_seen = windows_name_seen || e.message == "正在从 iCloud 云端下载原片：win.JPG";
  EXPECT_TRUE(windows_name_seen);

  run(clear_count_cache(manager));
  // The engine's last line ends up in brackets inside the message, and the exit code of 1 makes
  // the run a failure even though b.JPG arrived.
  standin.scenario({{"items", {item("b.JPG", 10)}},
                    {"leave_partials", {"c.JPG.part"}},
                    {"final_line", "ERROR Authentication required for Account. (421)"},
                    {"exit_code", 1}});
  EXPECT_EQ(sync().error(),
            "iCloud 同步中断，可能需要重新验证 6 位验证码（ERROR Authentication required for "
            "Account. (421)）");
  EXPECT_TRUE(fs::exists(sync_folder / "b.JPG"));
  EXPECT_TRUE(fs::exists(sync_folder / "c.JPG.part")) << "only the watchdog clears partials";

  // Streams closed, the exit comes later; an engine gone while a helper holds the pipes.
  standin.scenario({{"items", json::array()}, {"close_streams_then", {{"linger_ms", 700}}}});
  EXPECT_TRUE(sync());
  standin.scenario({{"items", json::array()}, {"grandchild", {{"mode", "keeps_pipes"}}}});
  EXPECT_TRUE(sync());
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(DownloadTest, WatchdogStopsAStalledEngine) {
  write_file(staging / "iPhone_Local" / "seed.HEIC", "seeded");
  // One file arrives, then nothing more. The helper moves to a session of its own, so a signal to
  // the engine's process group does not reach it, yet it must be gone as well.
  standin.scenario({{"items", {item("one.JPG", 100), item("two.JPG", 100)}},
                    {"stall_after", 1},
                    {"leave_partials", {"x.HEIC.part", "y.TMP"}},
                    {"ignore_sigterm", true},
                    {"grandchild", {{"mode", "setsid"}}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sync().error(), kWatchdog);
  // Not stopped before the 2 second watchdog could have run out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Finished files survive the stop, while unfinished ones and the seeded link are cleared away.
  EXPECT_TRUE(fs::exists(sync_folder / "one.JPG"));
  EXPECT_FALSE(fs::exists(sync_folder / "x.HEIC.part"));
  EXPECT_FALSE(fs::exists(sync_folder / "y.TMP"));
  EXPECT_FALSE(fs::exists(sync_folder / "seed.HEIC"));
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(DownloadTest, GrowthKeepsTheWatchdogAwayChatterDoesNot) {
  // Eight steps of 400 ms outlast the 2 second watchdog as a whole, but each single gap is
  // shorter, so growth keeps resetting it.
  standin.scenario(
      {{"items", json::array()},
       {"slow_part",
        {{"name", "a.HEIC.part"}, {"step_bytes", 10}, {"interval_ms", 400}, {"steps", 8}}}});
  EXPECT_TRUE(sync()) << "3.2 s of slow growth, no line at all";
  bool part_named = false;
  for (const auto& e : events)
    part_named = part_named || e.message == "正在从 iCloud 云端下载原片：a.HEIC";
  EXPECT_TRUE(part_named);
  // A line every 50 ms with no file growing does not count as progress.
  standin.scenario({{"items", json::array()}, {"chatter", {{"interval_ms", 50}}}});
  EXPECT_EQ(sync().error(), kWatchdog);
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(DownloadTest, FloodsAndInvalidTextOnBothStreams) {
  // 5 MiB on standard output is far more than a pipe holds, so an engine whose output was not
  // drained would block before its first item.
  standin.scenario({{"items", {item("a.JPG", 10), item("b.JPG", 10)}},
                    {"invalid_utf8", {{"stream", "stderr"}, {"at", "between_items"}}},
                    {"preamble", {{"stdout_bytes", 5 << 20}, {"interleave", true}}}});
  // Log lines are no progress: the watchdog is kept out of the way of a slow machine.
  EngineLimits limits = short_limits();
  limits.sync_watchdog = std::chrono::seconds(60);
  auto outcome = sync(false, limits);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->downloaded, 2u) << "a bad line ends nothing";
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(DownloadTest, RefusedBeforeStarting) {
  fs::remove(standin.account_file());
  standin.scenario({});
  EXPECT_EQ(sync().error(), "请先在界面中登录你的 Apple 账户");
  // The account is still missing at this point, so getting the engine's message shows that the
  // engine is looked for before the account.
  fs::remove(standin.bin() / "icloudpd");
  EXPECT_EQ(sync().error(), "未找到 iCloud 同步引擎 (icloudpd)");
  // Engine and account are both restored, which leaves the file in the folder's place as the only
  // obstacle.
  testing::Standin::install(standin.bin() / "icloudpd");
  standin.sign_in();
  fs::create_directories(staging);
  write_file(sync_folder, "a file where the folder belongs");
  EXPECT_EQ(sync().error(), "Not a directory (os error 20)");
}

// A sign-out that has taken the account keeps it until the account is gone: a download
// asked for meanwhile waits and then finds nobody signed in, instead of running while
// the cookie folder is removed under it.
TEST_F(DownloadTest, ADownloadWaitsForASignOutUnderWay) {
  standin.scenario({{"outcome", "code"}, {"items", {item("IMG_0001.JPG", 1000)}}});
  // Leaves a sign-in waiting for its code, which the sign-out then has to cancel.
  auto login = run(icloud_login(manager, "user@example.com", "pw", "cn", short_limits()));
  ASSERT_TRUE(login && login->status == "mfa_required");
  // Holding the waiting sign-in's slot stops the sign-out between taking the account
  // and removing it; its cancel, just before, shows that it got that far.
  auto slot = run(manager.pending->mutex.lock());
  // Read before the sign-out starts, or its change could be missed.
  const std::uint64_t before = manager.cancel_generation->load();
  auto signing_out = std::async(std::launch::async, [&] { return run(icloud_logout(manager)); });
  // Waits at most 30 seconds, 3000 rounds of 10 ms.
  for (int i = 0; i < 3000 && manager.cancel_generation->load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(manager.cancel_generation->load(), before);
  // Started only once the sign-out holds the account. Whether it reaches the lock before or after
  // the slot is released, it has to find nobody signed in.
  auto syncing = std::async(std::launch::async, [&] { return sync(); });
  slot.release();
  auto status = signing_out.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->logged_in);
  EXPECT_EQ(syncing.get().error(), "请先在界面中登录你的 Apple 账户");
  // The sign-in is the only kind of run recorded, so no download was started.
  for (const auto& start : standin.records("start")) EXPECT_EQ(start["mode"], "auth");
  EXPECT_TRUE(standin.no_engine_left());
}

}  // namespace
}  // namespace pixmoor::icloud
