// The export with the system replaced: which phone snapshot it takes, where the file
// goes, and what a failed write does.
#include "diagnostics/export.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace pixmoor::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Supplies a health coordinator whose probe counts its calls and answers with the product type
// "probed", so a test can tell a probed snapshot from a stored one. The counter is shared, so
// calls made through the coordinator show up in the struct that created it.
struct CountingProbe {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  iphone::HealthCoordinator coordinator() const {
    // The clock belongs to one coordinator and moves 10 seconds each time it is read, so a stored
    // snapshot has aged by the time it is looked at, without any waiting.
    auto steady = std::make_shared<iphone::SteadyTime>(iphone::SteadyTime{} + hours(1));
    return iphone::HealthCoordinator(
        [calls = calls]() -> runtime::Task<iphone::PhoneHealth> {
          ++*calls;
          iphone::PhoneHealth health;
          health.connected = true;
          health.productType = "probed";
          co_return health;
        },
        [steady] { return *steady += seconds(10); });
  }
};

TEST(ReportSnapshot, NeverProbesWhileALongJobRuns) {
  CountingProbe probe;
  const iphone::HealthCoordinator health = probe.coordinator();
  state::BackupActivityState busy;
  // The flag is set directly, as if a long job were running.
  busy.busy->store(true);
  // With nothing stored, the busy case yields a made-up snapshot: not connected, driver running,
  // and the busy note as its error.
  iphone::PhoneHealth summary = runtime::block_on(report_phone_snapshot(health, busy, true));
  EXPECT_EQ(*probe.calls, 0);
  EXPECT_FALSE(summary.connected);
  EXPECT_TRUE(summary.driverRunning);
  EXPECT_EQ(summary.errorMessage, std::string(kBusyNote));

  // A stored snapshot is taken whatever its age (the clock moves 10 s a reading).
  iphone::PhoneHealth stored;
  stored.productType = "stored";
  runtime::block_on(health.store(stored));
  EXPECT_EQ(runtime::block_on(report_phone_snapshot(health, busy, true)).productType, "stored");
  EXPECT_EQ(*probe.calls, 0);

  // With the flag cleared the same call probes, although a stored snapshot is at hand.
  busy.busy->store(false);
  EXPECT_EQ(runtime::block_on(report_phone_snapshot(health, busy, true)).productType, "probed");
  EXPECT_EQ(*probe.calls, 1);
}

// Gives each test a temporary folder and an `ExportEnv` whose clock, folders and reveal action are
// replaced. A test sets the folders it wants known, calls `run()` and looks at the result and at
// `revealed`.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name over the X characters, so the pattern has to be a modifiable
    // string.
    std::string pattern = (fs::temp_directory_path() / "pixmoor-export-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root = pattern;
    // The search path is pointed at this empty folder and the mux address at a socket that does
    // not exist, which keeps the machine's own tools and phones out of the report. The zone is
    // fixed to UTC so that the time in the file name does not depend on the machine.
    fs::create_directories(root / "bin");
    ::setenv("PATH", (root / "bin").c_str(), 1);
    ::setenv("PIXMOOR_MUX_ADDRESS", ("unix:" + (root / "no-mux").string()).c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    env.appVersion = "0.9.7";
    // Gives 154318 in the file name and 15:43:18 in the report.
    env.now = [] {
      return system_clock::time_point(sys_days{2026y / 12 / 19} + hours(15) + minutes(43) +
                                      seconds(18));
    };
    // The folder callbacks read the members when called, so a test can still set them after
    // `SetUp`.
    env.desktop = [this]() -> std::optional<fs::path> { return desktop; };
    env.documents = [this]() -> std::optional<fs::path> { return documents; };
    env.profile = [this]() -> std::optional<fs::path> { return profile; };
    env.own_executable = [] { return std::optional<fs::path>("/opt/pixmoor/pixmoor"); };
    env.app_data_root = [this] { return root / "data"; };
    env.geo_pack = [] {
      geopack::GeoPackInfo pack;
      pack.version = "1";
      pack.source = "builtin";
      return pack;
    };
    env.reveal = [this](const fs::path& file) { revealed.push_back(file); };
  }
  void TearDown() override { fs::remove_all(root); }

  std::expected<DiagnosticsExportResult, std::string> run(ICloudFacts icloud = {}) {
    state::BackupActivityState busy;
    busy.busy->store(true);  // no probe: the phone is not part of these tests
    // `block_on` finishes within this expression, so the temporary coordinator lives as long as
    // the export needs it.
    return runtime::block_on(
        export_diagnostics("", std::move(icloud), CountingProbe{}.coordinator(), busy, env));
  }

  fs::path root;
  // Left empty, a folder counts as unknown.
  std::optional<fs::path> desktop, documents, profile;
  std::vector<fs::path> revealed;
  ExportEnv env;
};

TEST_F(Export, TheFileGoesToTheFirstKnownFolderAndIsRevealed) {
  // The desktop stays unknown and both others are set, so this shows that documents come before
  // the profile folder.
  documents = root / "Documents";
  profile = root;
  fs::create_directories(*documents);
  auto result = run({true, fs::path("/opt/pixmoor/bin/icloudpd"), true, "ann", "com"});
  ASSERT_TRUE(result) << result.error();
  const fs::path file = *documents / "Pixmoor_Diagnostics_20261219_154318.json";
  EXPECT_EQ(result->savedPath, file.string());
  EXPECT_EQ(revealed, std::vector<fs::path>{file});
  // Binary mode keeps the length comparable with `bytesWritten`.
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(result->bytesWritten, text.size());
  const auto report = nlohmann::json::parse(text);
  EXPECT_EQ(report["generatedAtUtc"], "2026-12-19T15:43:18+00:00");
  // The whole object is compared, so neither the account name "ann" nor the engine's path may
  // appear in this summary; the account is reduced to `loggedIn`.
  EXPECT_EQ(report["icloudSummary"],
            nlohmann::json::parse(
                R"({"engineAvailable":true,"engineBundled":true,"domain":"com","loggedIn":true})"));
  EXPECT_EQ(report["destFilesystem"],
            nlohmann::json::parse(R"({"exists":false,"hardlinkSupported":true})"));
  EXPECT_TRUE(report["photosDbSchema"].is_null());
  EXPECT_EQ(report["phoneSummary"]["errorMessage"], std::string(kBusyNote));
  EXPECT_EQ(to_json(*result).dump(), R"({"savedPath":")" + file.string() + R"(","bytesWritten":)" +
                                         std::to_string(text.size()) + "}");
}

TEST_F(Export, WithoutKnownFoldersTheCurrentFolderIsUsed) {
  const fs::path saved = fs::current_path();
  fs::current_path(root);
  auto result = run();
  // Restored before the assertions: a failed `ASSERT_TRUE` leaves the test at once, and the
  // process would stay in a folder that `TearDown` deletes.
  fs::current_path(saved);
  ASSERT_TRUE(result) << result.error();
  // The path is relative to the folder that was current during the export, hence the check through
  // `root` below.
  EXPECT_EQ(result->savedPath, "./Pixmoor_Diagnostics_20261219_154318.json");
  EXPECT_TRUE(fs::exists(root / "Pixmoor_Diagnostics_20261219_154318.json"));
}

TEST_F(Export, AFailedWriteIsTheCommandsErrorAndRevealsNothing) {
  desktop = root / "Desktop";  // not there: the folder is neither created nor tested
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "写入诊断报告失败: No such file or directory (os error 2)");
  // Revealing has to come after a successful write.
  EXPECT_TRUE(revealed.empty());
}

}  // namespace
}  // namespace pixmoor::diagnostics
