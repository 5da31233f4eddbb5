// The probe, the pull and the reachability check against the simulated phone.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>

#include "iphone/coordinator.hpp"
#include "iphone/device_cache.hpp"
#include "iphone/devices.hpp"
#include "iphone/health.hpp"
#include "iphone/probe.hpp"
#include "iphone/pull.hpp"
#include "iphone/watch.hpp"
#include "sim_support.hpp"
#include "support/file_size_limit.hpp"

namespace pixmoor::iphone {
namespace {

using namespace testing;
using nlohmann::json;

const std::string kUdid = "00008110-001A2B3C4D5E";
// Expected both when the phone has no pairing and when the request for its pair record goes
// unanswered.
const std::string kTrustText = "请在 iPhone 屏幕上点「信任此电脑」并输入锁屏密码。";

// Short limits so stalls need not wait for the real ones.
const DeviceTiming kFast = kDeviceTiming.scaled(0.1);

// Blocks until the probe coroutine has finished. The shortened limits are the default; a test that
// measures the real ones passes kDeviceTiming.
PhoneHealth probe(const fs::path& cache, DeviceTiming timing = kFast) {
  return runtime::block_on(probe_phone_health(cache, timing));
}

// `files` is the folder the simulated phone serves and `cache` is where the program keeps its
// pulled copies. The connection preference and the selected phone outlive a single test, so SetUp
// puts both back before each one.
class ProbeSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (!phonewire::testing::python3_available()) GTEST_SKIP() << "python3 is needed";
    set_connection_preference_from("auto");
    write_selected_udid(std::nullopt);
  }
  TempDir files;
  TempDir cache;
};

TEST_F(ProbeSimTest, ConnectedUsbPhoneGivesItsValuesAndTheLibraryReading) {
  // The scenario sets only the UDID, the attachments and the file root. The name, model, iOS
  // version and disk figures expected below come from the simulator's own defaults.
  serve_photos_db(files.path(), photos_fixtures() / "main.sqlite");
  Simulator simulator(json{{"phones", {phone(kUdid, {usb_attachment(1)}, files.path())}}});
  const PhoneHealth h = probe(cache.path());
  EXPECT_EQ(h.errorMessage, std::nullopt);
  EXPECT_TRUE(h.connected);
  EXPECT_TRUE(h.driverRunning);
  EXPECT_EQ(h.udid, kUdid);
  EXPECT_EQ(h.deviceName, "Pixmoor Test iPhone");
  EXPECT_EQ(h.productType, "iPhone14,2");
  EXPECT_EQ(h.iosVersion, "17.5");
  EXPECT_EQ(h.connectionType, "USB");
  EXPECT_EQ(h.totalDiskBytes, 128000000000u);
  EXPECT_EQ(h.realFreeBytes, 42000000000u);
  // Follows from the marker file that serve_photos_db writes by default; the WAL test leaves it
  // out and expects false.
  EXPECT_TRUE(h.icloudPhotosEnabled);
  EXPECT_EQ(h.availableDevices,
            (std::vector<AvailableDevice>{{kUdid, "Pixmoor Test iPhone", "USB"}}));
  // The fixture's hand-written reading (main.expected.json).
  EXPECT_EQ(h.counts.activeTotal, 10u);
  // The counts tie together: 8 photos and 2 videos make the 10 active items, and so do 5 local and
  // 5 iCloud-only originals. The 2 trashed items are outside that total.
  EXPECT_EQ(h.counts.activePhotos, 8u);
  EXPECT_EQ(h.counts.activeVideos, 2u);
  EXPECT_EQ(h.counts.localOriginals, 5u);
  EXPECT_EQ(h.counts.localBytes, 6001784u);
  EXPECT_EQ(h.counts.icloudOnlyOriginals, 5u);
  EXPECT_EQ(h.counts.icloudOnlyBytes, 50000000u);
  EXPECT_EQ(h.counts.trashedCount, 2u);
  EXPECT_EQ(h.counts.albums, (std::vector<AlbumCount>{{"Trip", 3, 2, 1}, {"Family", 2, 1, 1}}));
  const fs::path device_dir = device_cache_dir(cache.path(), kUdid);
  EXPECT_TRUE(fs::is_regular_file(device_dir / "Photos.sqlite"));
  EXPECT_FALSE(fs::exists(device_dir / "Photos.sqlite-wal")) << "the phone has none";
  // Nothing under the .incoming name may remain in the phone's cache folder once the probe has
  // succeeded.
  EXPECT_FALSE(fs::exists(device_dir / ".incoming"));
}

TEST_F(ProbeSimTest, WalOnThePhoneCountsAndAStaleCachedWalNeverDoes) {
  serve_photos_db(files.path(), photos_fixtures() / "wal/Photos.sqlite", false);
  Simulator simulator(json{{"phones", {phone(kUdid, {usb_attachment(1)}, files.path())}}});
  PhoneHealth h = probe(cache.path());
  EXPECT_FALSE(h.icloudPhotosEnabled);
  // One more than the 10 of the main fixture: the extra item sits only in the WAL, which also
  // raises "Trip" from 3 items to 4 and its local ones from 2 to 3.
  EXPECT_EQ(h.counts.activeTotal, 11u);
  EXPECT_EQ(h.counts.albums.front(), (AlbumCount{"Trip", 4, 3, 1}));

  // The phone checkpointed its WAL away; the copy left in the cache must not be applied.
  fs::remove(files / "PhotoData/Photos.sqlite-wal");
  fs::remove(files / "PhotoData/Photos.sqlite-shm");
  // Uses the same cache folder as the first probe. If the WAL pulled then were still applied, the
  // total would be 11 again.
  h = probe(cache.path());
  EXPECT_EQ(h.counts.activeTotal, 10u);
  // SQLite may leave an empty WAL of its own beside a WAL-mode copy it read.
  const fs::path wal = device_cache_dir(cache.path(), kUdid) / "Photos.sqlite-wal";
  // file_size throws for a missing file, so absence is mapped to 0 and both allowed outcomes, no
  // WAL or an empty one, pass.
  EXPECT_EQ(fs::exists(wal) ? fs::file_size(wal) : 0u, 0u);
}

TEST_F(ProbeSimTest, NotConnectedSnapshotsSayWhy) {
  const fs::path db = photos_fixtures() / "main.sqlite";
  serve_photos_db(files.path(), db);
  json untrusted = phone(kUdid, {usb_attachment(1)}, files.path());
  untrusted["pairing"] = {{"present", false}};
  {
    // Each simulator gets its own block because its constructor sets PIXMOOR_MUX_ADDRESS and its
    // destructor unsets it; with overlapping lifetimes, the first one destroyed would take the
    // address away from the other.
    Simulator simulator(json{{"phones", {untrusted}}});
    const PhoneHealth h = probe(cache.path());
    EXPECT_FALSE(h.connected);
    EXPECT_TRUE(h.driverRunning);
    EXPECT_EQ(h.errorMessage, kTrustText);
    EXPECT_TRUE(h.availableDevices.empty());
  }
  {
    Simulator simulator(json{{"phones", {phone(kUdid, {wifi_attachment(7)}, files.path())}}});
    // Only a Wi-Fi attachment exists, so the USB-only setting leaves no usable phone. Switching
    // back to automatic with the same simulator then connects, which shows that the setting alone
    // caused the refusal.
    set_connection_preference_from("usb");
    EXPECT_EQ(probe(cache.path()).errorMessage, "已设为仅 USB 连接，请用数据线连接 iPhone。");
    set_connection_preference_from("auto");
    EXPECT_EQ(probe(cache.path()).connectionType, "Wi-Fi");
  }
  {
    Simulator simulator(json{{"phones", json::array()}});
    EXPECT_EQ(probe(cache.path()).errorMessage, kConnectPhoneHint);
  }
  ::setenv("PIXMOOR_MUX_ADDRESS", ("unix:" + (cache / "no-multiplexer").string()).c_str(), 1);
  // Asking for a number uses one up. If this call returns n, the probe must carry n + 1 and the
  // next call must return n + 2; a probe that took two numbers would make that n + 3.
  const std::uint64_t before = next_health_seq();
  const PhoneHealth none = probe(cache.path());
  EXPECT_FALSE(none.driverRunning);
  EXPECT_EQ(none.errorMessage, kDriverMissingHint);
  EXPECT_EQ(none.seq, before + 1) << "one number, taken at the start";
  EXPECT_EQ(next_health_seq(), before + 2);
  ::unsetenv("PIXMOOR_MUX_ADDRESS");
}

TEST_F(ProbeSimTest, EveryStalledStepEndsWithItsOwnText) {
  serve_photos_db(files.path(), photos_fixtures() / "main.sqlite");
  const struct {
    const char* stall;
    std::string text;
    // Expected to be true only for the stalled database read, the one step here that comes after
    // the phone's file service has been opened.
    bool connected;
  } cases[] = {
      {"mux:ListDevices", "查询苹果设备超时，请重试。", false},
      {"lockdown:StartSession", "建立安全会话超时，请解锁手机后重试。", false},
      {"mux:ReadPairRecord", kTrustText, false},
      {"lockdown:StartService", "访问相册文件服务超时，请重新连接手机。", false},
      {"afc:FileRead:/PhotoData/Photos.sqlite",
       "无法读取 Photos.sqlite: 读取设备文件超时 /PhotoData/Photos.sqlite", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stall);
    // A new simulator per case keeps one stall from carrying over into the next.
    Simulator simulator(json{{"phones", {phone(kUdid, {usb_attachment(1)}, files.path())}},
                             {"stalls", {{c.stall, 30}}}});
    const PhoneHealth h = probe(cache.path());
    EXPECT_EQ(h.errorMessage, c.text);
    EXPECT_EQ(h.connected, c.connected);
  }
}

// The probe, the pull, the quick listing and the reachability check share one way of
// listing the multiplexer's devices; each still answers its failures in its own words.
TEST_F(ProbeSimTest, EveryUserOfTheDeviceListingAnswersItsFailuresInItsOwnWords) {
  // A successful connection is returned as the word "connected", so it shows up as a readable
  // mismatch against the expected error.
  const auto pull_error = [] {
    auto connection = runtime::block_on(
        connect_pull_device(std::nullopt, ConnectionPreference::automatic, false, kFast));
    return connection ? std::string("connected") : connection.error();
  };
  {
    SCOPED_TRACE("no multiplexer");
    ::setenv("PIXMOOR_MUX_ADDRESS", ("unix:" + (cache / "no-multiplexer").string()).c_str(), 1);
    EXPECT_EQ(probe(cache.path()).errorMessage, kDriverMissingHint);
    EXPECT_EQ(pull_error(), "未检测到苹果官方驱动服务");
    EXPECT_EQ(runtime::block_on(list_available_devices(kFast)), (DeviceListing{{}, false}));
    EXPECT_FALSE(runtime::block_on(check_device_reachable(std::nullopt, kFast)));
    ::unsetenv("PIXMOOR_MUX_ADDRESS");
  }
  {
    SCOPED_TRACE("list request unanswered");
    Simulator simulator(json{{"phones", {phone(kUdid, {usb_attachment(1)}, files.path())}},
                             {"stalls", {{"mux:ListDevices", 30}}}});
    EXPECT_EQ(probe(cache.path()).errorMessage, "查询苹果设备超时，请重试。");
    EXPECT_EQ(pull_error(), "查询已连接设备超时");
    // The device list is empty in both blocks, and only the flag tells them apart: false with no
    // multiplexer, true when one is there but leaves the request unanswered.
    EXPECT_EQ(runtime::block_on(list_available_devices(kFast)), (DeviceListing{{}, true}));
    EXPECT_FALSE(runtime::block_on(check_device_reachable(std::nullopt, kFast)));
  }
}

TEST_F(ProbeSimTest, FailedDatabasePullKeepsTheLastGoodCopy) {
  serve_photos_db(files.path(), photos_fixtures() / "main.sqlite");
  Simulator simulator(json{{"phones", {phone(kUdid, {usb_attachment(1)}, files.path())}}});
  // This first probe must succeed, since it is what puts the good copy into the cache.
  ASSERT_EQ(probe(cache.path()).counts.activeTotal, 10u);
  const fs::path copy = device_cache_dir(cache.path(), kUdid) / "Photos.sqlite";
  const auto good_size = fs::file_size(copy);

  // Changes the running simulator, so the same phone now stalls on the read that worked a moment
  // ago.
  simulator.set_control({{"stalls", {{"afc:FileRead:/PhotoData/Photos.sqlite", 30}}}});
  const PhoneHealth h = probe(cache.path());
  EXPECT_TRUE(h.connected);
  // The snapshot reports zero and not the 10 from the older copy, although that copy stays on disk
  // and can still be found through find_cached_photos_db.
  EXPECT_EQ(h.counts.activeTotal, 0u);
  EXPECT_EQ(fs::file_size(copy), good_size);
  EXPECT_EQ(find_cached_photos_db(cache.path(), kUdid), copy);
}

TEST_F(ProbeSimTest, RealListLimitIsTwoSeconds) {
  Simulator simulator(json{{"phones", json::array()}, {"stalls", {{"mux:ListDevices", 30}}}});
  // The clock starts after the simulator is up, so its start-up time is not counted. Only a lower
  // bound is checked, which a slow machine cannot break.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(cache.path(), kDeviceTiming).errorMessage, "查询苹果设备超时，请重试。");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(ProbeSimTest, SeveralPhonesAreNamedAndTheSelectionSwitches) {
  TempDir other_files;
  serve_photos_db(files.path(), photos_fixtures() / "main.sqlite");
  // Both albums in this fixture have 2 items, and "Family" is expected ahead of "Trip". In the
  // main fixture "Trip" leads with 3 against 2.
  serve_photos_db(other_files.path(), photos_fixtures() / "tie.sqlite");
  json a = phone("PHONE-A", {usb_attachment(1)}, files.path());
  json b = phone("PHONE-B", {wifi_attachment(2)}, other_files.path());
  b["values"] = {{"DeviceName", "Phone B"}};
  json c = phone("PHONE-C", {usb_attachment(3)}, files.path());
  c["pairing"] = {{"present", false}};
  c["values"] = {{"DeviceName", "Untrusted C"}};
  json d = phone("PHONE-D", {usb_attachment(4)}, files.path());
  d["values"] = {{"DeviceName", "Phone D"}};
  // The name readable before a session is blank, so the listing has to show "Phone D", the one
  // from the regular values.
  d["values_before_session"] = {{"DeviceName", "  "}};
  json e = phone("PHONE-E", {usb_attachment(5)}, files.path());
  // No name can be read from this phone, so the listing falls back to the last four characters of
  // its UDID: "PHONE-E" gives "NE-E".
  e["refuse_lockdown"] = true;
  Simulator simulator(json{{"phones", {a, b, c, d, e}}});

  // The coordinator gets its probe and its clock as functions. The cache path is copied into the
  // first one, so it does not refer back to the fixture's folder object.
  const HealthCoordinator coordinator(
      [cache = cache.path()] { return probe_phone_health(cache, kFast); },
      [] { return std::chrono::steady_clock::now(); });
  PhoneHealth h = runtime::block_on(coordinator.snapshot(false));
  EXPECT_EQ(h.udid, "PHONE-A");
  // USB phones come before the Wi-Fi one although PHONE-B is second in the scenario. PHONE-C is
  // listed by name even though it is not paired.
  EXPECT_EQ(h.availableDevices, (std::vector<AvailableDevice>{
                                    {"PHONE-A", "Pixmoor Test iPhone", "USB"},
                                    {"PHONE-C", "Untrusted C", "USB"},
                                    {"PHONE-D", "Phone D", "USB"},
                                    {"PHONE-E", "Apple Device (…NE-E)", "USB"},
                                    {"PHONE-B", "Phone B", "Wi-Fi"},
                                }));

  // The spaces around the UDID are deliberate input: the selection must still match PHONE-B.
  h = runtime::block_on(select_apple_device(coordinator, " PHONE-B "));
  EXPECT_EQ(h.udid, "PHONE-B");
  EXPECT_EQ(h.connectionType, "Wi-Fi");
  EXPECT_EQ(h.deviceName, "Phone B");
  EXPECT_EQ(h.counts.albums, (std::vector<AlbumCount>{{"Family", 2, 1, 1}, {"Trip", 2, 1, 1}}));
  // Once selected, the Wi-Fi phone moves to the front, ahead of the USB phones that preceded it.
  EXPECT_EQ(h.availableDevices.front(), (AvailableDevice{"PHONE-B", "Phone B", "Wi-Fi"}));

  const int lockdown_requests = simulator.count("lockdown_request");
  // An unchanged sequence number shows that this is the earlier snapshot, since each new probe
  // takes a new number.
  EXPECT_EQ(runtime::block_on(coordinator.snapshot(false)).seq, h.seq);
  EXPECT_EQ(simulator.count("lockdown_request"), lockdown_requests)
      << "a cached answer asks nothing";
  write_selected_udid(std::nullopt);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out;
  // Two digits per byte keep the leading zero: 10 becomes "0a", where a plain "a" would shorten
  // the digest and shift everything after it.
  for (unsigned char byte : md) out += fmt::format("{:02x}", byte);
  return out;
}

TEST_F(ProbeSimTest, PullCopiesWholeFilesWithTheirDigestAndNamesFailures) {
  fs::create_directories(files / "DCIM");
  std::vector<std::pair<std::string, std::string>> originals;
  // An empty file, exactly 1 MiB, and one byte more, so a byte lost or added at a round boundary
  // shows.
  for (std::size_t size : {std::size_t{0}, std::size_t{1048576}, std::size_t{1048577}}) {
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, a length that does not divide a power of two, so pieces
    // of such a size written twice or in the wrong order change the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    const std::string name = "IMG_" + std::to_string(size) + ".HEIC";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the simulator starts serving them.
    std::ofstream(files / "DCIM" / name, std::ios::binary) << bytes;
    originals.emplace_back(name, bytes);
  }
  Simulator simulator(
      json{{"phones", {phone(kUdid, {usb_attachment(1), wifi_attachment(2)}, files.path())}}});

  // With the strict flag set, an unknown UDID must give an error and not fall back to the phone
  // that is attached.
  auto strict_other =
      runtime::block_on(connect_pull_device("OTHER", ConnectionPreference::automatic, true, kFast));
  ASSERT_FALSE(strict_other);
  EXPECT_EQ(strict_other.error(), "所选的 Apple 设备已断开或暂时不可用，请重新连接该设备后重试");

  // The phone is attached both ways, so the preference decides which attachment is used.
  auto connection =
      runtime::block_on(connect_pull_device(kUdid, ConnectionPreference::wifi, true, kFast));
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(connection->connectionType, "Wi-Fi");
  for (const auto& [name, bytes] : originals) {
    SCOPED_TRACE(name);
    const fs::path local = cache / name;
    auto pulled =
        runtime::block_on(pull_device_file(connection->afc, "/DCIM/" + name, local, kFast));
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(pulled->bytes, bytes.size());
    EXPECT_EQ(pulled->sha256, sha256_hex(bytes));
    EXPECT_EQ(fs::file_size(local), bytes.size());
  }

  // Taken so the next check can show that the local file is created first: when that fails, no
  // file request goes to the phone.
  const int opens = simulator.count("afc_request");
  auto no_folder = runtime::block_on(
      pull_device_file(connection->afc, "/DCIM/IMG_0.HEIC", cache / "missing/x", kFast));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "无法创建本地文件: No such file or directory (os error 2)");
  EXPECT_EQ(simulator.count("afc_request"), opens) << "nothing was asked of the phone";

  auto missing = runtime::block_on(
      pull_device_file(connection->afc, "/DCIM/NOPE.HEIC", cache / "nope", kFast));
  ASSERT_FALSE(missing);
  // Only the start of the message is compared; the reason after the colon is left open.
  EXPECT_TRUE(missing.error().starts_with("无法打开设备文件 /DCIM/NOPE.HEIC: ")) << missing.error();
  // The local file already exists by the time the phone refuses to open the remote one, so an
  // empty file is left behind.
  EXPECT_EQ(fs::file_size(cache / "nope"), 0u);
}

// A file that can't be opened yields an empty string, which then fails the comparison with the
// expected bytes.
std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The second piece is stored while the third is on the wire: whichever side fails
// there, the pull names it, the local file holds the bytes received in order and
// nothing more, and after a failed write the session is still in step.
TEST_F(ProbeSimTest, APullFailingHalfWayNamesItsSideAndAFailedWriteKeepsTheSessionInStep) {
  const std::string remote = "/DCIM/IMG_BIG.HEIC";
  // Three full pieces and a short one of 17 bytes, so a complete pull also has to handle a last
  // piece that is not full.
  std::string bytes(3 * kPullPiece + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  fs::create_directories(files / "DCIM");
  std::ofstream(files / "DCIM/IMG_BIG.HEIC", std::ios::binary) << bytes;
  // Counts file reads only; the afc_request events also cover other operations, such as opening a
  // file.
  const auto read_requests = [](Simulator& simulator) {
    int n = 0;
    for (const auto& entry : simulator.sim().events("afc_request"))
      n += entry["operation"] == static_cast<int>(phonewire::AfcOperation::file_read);
    return n;
  };
  {
    SCOPED_TRACE("the local write fails");
    Simulator simulator(json{{"phones", {phone(kUdid, {usb_attachment(1)}, files.path())}}});
    auto connection =
        runtime::block_on(connect_pull_device(kUdid, ConnectionPreference::automatic, true, kFast));
    ASSERT_TRUE(connection) << connection.error();
    // One and a half pieces: the first is stored whole and the second is cut in the middle, so the
    // write fails while the third read is already under way.
    const std::size_t limit = kPullPiece + kPullPiece / 2;
    {
      // The limit belongs to this inner block, because the full-size pull that follows has to
      // write past it.
      test_support::FileSizeLimit small(limit);
      auto pulled =
          runtime::block_on(pull_device_file(connection->afc, remote, cache / "cut", kFast));
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error(), "写入本地文件失败: File too large (os error 27)");
    }
    EXPECT_EQ(file_text(cache / "cut"), bytes.substr(0, limit));
    EXPECT_EQ(read_requests(simulator), 3) << "none after the failed write";
    // Uses the same connection on purpose. If the reply to the third read were still waiting
    // there, this pull would take it for the answer to its own first request.
    auto again =
        runtime::block_on(pull_device_file(connection->afc, remote, cache / "whole", kFast));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->sha256, sha256_hex(bytes));
    EXPECT_EQ(file_text(cache / "whole"), bytes);
  }
  {
    SCOPED_TRACE("the third read stalls");
    Simulator simulator(json{{"phones", {phone(kUdid, {usb_attachment(1)}, files.path())}},
                             {"read_stalls", {{remote, {{"read", 3}, {"seconds", 30}}}}}});
    auto connection =
        runtime::block_on(connect_pull_device(kUdid, ConnectionPreference::automatic, true, kFast));
    ASSERT_TRUE(connection) << connection.error();
    auto pulled =
        runtime::block_on(pull_device_file(connection->afc, remote, cache / "stalled", kFast));
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(), "读取设备文件超时 " + remote);
    // Both pieces received before the stalled third read must be on disk, even though the pull as
    // a whole failed.
    EXPECT_EQ(file_text(cache / "stalled"), bytes.substr(0, 2 * kPullPiece));
  }
}

TEST_F(ProbeSimTest, ReachabilityIsPinnedToTheKnownPhone) {
  TempDir other_files;
  Simulator simulator(json{{"phones",
                            {phone(kUdid, {wifi_attachment(1)}, files.path()),
                             phone("OTHER", {usb_attachment(2)}, other_files.path())}}});
  EXPECT_TRUE(runtime::block_on(check_device_reachable(kUdid, kFast)));
  EXPECT_FALSE(runtime::block_on(check_device_reachable("GONE", kFast)));
  // The number is the device id of the first phone's Wi-Fi attachment, so the other phone stays
  // reachable. The pinned check must now fail, while the one without a UDID still succeeds through
  // "OTHER".
  simulator.set_control({{"unreachable", {1}}});
  EXPECT_FALSE(runtime::block_on(check_device_reachable(kUdid, kFast)));
  EXPECT_TRUE(runtime::block_on(check_device_reachable(std::nullopt, kFast)));

  // A USB phone whose lockdown connection never completes: the real 1.5 s limit.
  simulator.set_control({{"stalls", {{"mux:Connect", 30}}}});
  const auto started = std::chrono::steady_clock::now();
  // No timing is passed, so the default limit applies and not the shortened one.
  EXPECT_FALSE(runtime::block_on(check_device_reachable("OTHER")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace pixmoor::iphone
