// The phone stage against the simulated phone with shortened limits, so that time-outs
// and retries run in a moment.
#include <gtest/gtest.h>

#include <phonewire/afc.hpp>

#include "backup/phone_pull.hpp"
#include "iphone/pull.hpp"
#include "support.hpp"
#include "support/file_size_limit.hpp"

namespace pixmoor::backup::testing {
namespace {

using progress::ProgressPayload;

// Each test builds its simulated phone and hands it to pull(), then checks three sides: the
// returned counts, the files left in staging and the requests the simulator logged. The limits sit
// between the quick answers and the stalls the tests set up: 400 ms for a read or a file
// information request, against stalls of one or two seconds.
class PhonePullSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so no test has to ask for python3 itself.
    // TearDown still runs, and unsetting a variable that was never set does no harm.
    if (!phonewire::testing::python3_available()) GTEST_SKIP() << "python3 is needed";
    limits.retryPause = std::chrono::milliseconds(50);
    limits.fileInfo = std::chrono::milliseconds(400);
    limits.device.afc_read = std::chrono::milliseconds(400);
  }
  // The variable belongs to the whole process. Left set, it would point the next test at a
  // simulator that has already ended.
  void TearDown() override { ::unsetenv("PIXMOOR_MUX_ADDRESS"); }

  // The stage finds its phone through the environment, so the address must be set before the
  // coroutine starts. block_on returns once the pull has ended, so the callback's `this` and the
  // local `input` outlive their use. Events pile up in `events` in the order they were reported.
  std::expected<LocalPullResult, std::string> pull(phonewire::testing::SimPhone& sim) {
    ::setenv("PIXMOOR_MUX_ADDRESS", sim.address_text().c_str(), 1);
    fs::create_directories(staging);
    PullInput input{std::nullopt, staging, work / "cache", progress::kBackupPhoneAlone.band, false};
    return runtime::block_on(pull_iphone_originals(
        input, [this](const ProgressPayload& p) { events.push_back(p); }, limits));
  }

  TempDir work;
  fs::path staging = work / "staging";
  PullLimits limits;
  std::vector<ProgressPayload> events;
};

TEST_F(PhonePullSimTest, AStalledReadTimesOutAndTheFileArrivesOnTheSecondAttempt) {
  PhoneLibrary lib(work / "phone", 2, 9);
  const GeneratedAsset& big = lib.named("IMG_BIG.JPG");
  // The second read of the big file hangs for 2 s, five times the 400 ms limit, so the first
  // attempt breaks off after a piece has already arrived. A single read_stall event then shows
  // that the retry was not held up again.
  phonewire::testing::SimPhone sim(
      json{{"phones", {phone("PHONE-A", 1, lib.files)}},
           {"read_stalls", {{big.devicePath, {{"read", 2}, {"seconds", 2}}}}}});
  auto result = pull(sim);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->errors, 0u);
  EXPECT_EQ(result->saved, 7u);
  EXPECT_EQ(*organizer::sha256_file_hex(staging / "iPhone_Local/IMG_BIG.JPG"), big.sha256);
  EXPECT_EQ(sim.events("read_stall").size(), 1u);
  EXPECT_TRUE(fs::is_empty(staging / ".pixmoor_tmp"));

  int opens = 0;
  for (const auto& e : sim.events("file_open")) opens += e["path"] == big.devicePath;
  EXPECT_EQ(opens, 2) << "the second attempt brings it";
  // The file's events: its start, and its last piece with the whole file.
  std::vector<std::uint64_t> file_bytes;
  // Events of other files and those without a byte count are dropped, so what stays is this file's
  // own progress in order.
  for (const ProgressPayload& p : events)
    if (p.message.ends_with("IMG_BIG.JPG") && p.currentFileBytesDone)
      file_bytes.push_back(*p.currentFileBytesDone);
  ASSERT_GE(file_bytes.size(), 2u);
  EXPECT_EQ(file_bytes.front(), 0u);
  EXPECT_EQ(file_bytes.back(), big.size);
}

TEST_F(PhonePullSimTest, FileInformationThatTimesOutTwiceCountsOneErrorAndTheRestGoOn) {
  PhoneLibrary lib(work / "phone", 3, 4);
  const GeneratedAsset& slow = lib.named("IMG_0001.HEIC");
  // The information request takes 1 s against a limit of 400 ms, so both tries time out. With
  // eight active originals that leaves 7 saved and 1 error.
  phonewire::testing::SimPhone sim(json{{"phones", {phone("PHONE-A", 1, lib.files)}},
                                        {"stalls", {{"afc:GetFileInfo:" + slow.devicePath, 1}}}});
  auto result = pull(sim);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->errors, 1u);
  EXPECT_EQ(result->saved, 7u);
  EXPECT_FALSE(fs::exists(staging / "iPhone_Local/IMG_0001.HEIC"));
  EXPECT_EQ(sim.events("stall").size(), 2u) << "asked once, and once more after reconnecting";
  EXPECT_EQ(result->connectionType, "USB");
  // The file that failed stays in the asset list; otherwise a later comparison of the list with
  // the disk could not report it as missing.
  EXPECT_EQ(result->assets.size(), lib.active_count());
}

// The phone's information says one length, the file gives another: never saved.
TEST_F(PhonePullSimTest, AFileWhoseLengthDiffersFromItsInformationFailsAllThreeAttempts) {
  PhoneLibrary lib(work / "phone", 3, 6);
  const GeneratedAsset& longer = lib.named("IMG_0001.HEIC");
  const GeneratedAsset& shorter = lib.named("IMG_0002.PNG");
  // Builds the reply as names and values in turn, each ended by a NUL. The '\0' is added as a
  // character, because a string literal holding just a NUL would add nothing.
  const auto attributes = [](std::uint64_t size) {
    std::string out;
    for (const std::string& part :
         {std::string("st_size"), std::to_string(size), std::string("st_blocks"), std::string("1"),
          std::string("st_nlink"), std::string("1"), std::string("st_ifmt"), std::string("S_IFREG"),
          std::string("st_mtime"), std::string("0"), std::string("st_birthtime"), std::string("0")})
      out += part + '\0';
    return out;
  };
  // One byte off in each direction: the first file goes on past its declared length, the second
  // ends before it. Both must be refused, so neither a cut file nor an overlong one gets a visible
  // name.
  json overrides = {{longer.devicePath, {{"raw_attributes", attributes(longer.size - 1)}}},
                    {shorter.devicePath, {{"raw_attributes", attributes(shorter.size + 1)}}}};
  json a = phone("PHONE-A", 1, lib.files);
  a["afc_overrides"] = overrides;
  phonewire::testing::SimPhone sim(json{{"phones", {a}}});
  auto result = pull(sim);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->errors, 2u);
  EXPECT_EQ(result->saved, 6u);
  int opens = 0;
  for (const auto& e : sim.events("file_open")) opens += e["path"] == longer.devicePath;
  EXPECT_EQ(opens, 3);
  EXPECT_FALSE(fs::exists(staging / "iPhone_Local/IMG_0001.HEIC"));
  EXPECT_FALSE(fs::exists(staging / "iPhone_Local/IMG_0002.PNG"));
  EXPECT_TRUE(fs::is_empty(staging / ".pixmoor_tmp"));
}

// The big file's second piece cannot be written while its third is on the wire: each
// attempt closes the file on a session still in step, and the other files still come.
TEST_F(PhonePullSimTest, AWriteFailingHalfWayCountsOneErrorAndEveryOpenedFileIsClosed) {
  PhoneLibrary lib(work / "phone", 2, 9);
  const GeneratedAsset& big = lib.named("IMG_BIG.JPG");
  // With more than two pieces the second one is a full piece and a third follows it, which the
  // case below depends on.
  ASSERT_GT(big.size, 2 * iphone::kPullPiece);
  phonewire::testing::SimPhone sim(json{{"phones", {phone("PHONE-A", 1, lib.files)}}});
  std::expected<LocalPullResult, std::string> result;
  {
    // At one and a half pieces the first piece fits and the second crosses the limit half way. The
    // guard's block ends right after the pull, so the checks below run without it.
    const test_support::FileSizeLimit limit(iphone::kPullPiece + iphone::kPullPiece / 2);
    result = pull(sim);
  }
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->errors, 1u);
  EXPECT_EQ(result->saved, 6u);
  EXPECT_FALSE(fs::exists(staging / "iPhone_Local/IMG_BIG.JPG"));
  EXPECT_TRUE(fs::is_empty(staging / ".pixmoor_tmp"));
  int opens = 0, big_opens = 0, closes = 0;
  for (const auto& e : sim.events("file_open")) {
    ++opens;
    big_opens += e["path"] == big.devicePath;
  }
  // Closes are counted from the raw requests by operation number and compared with all opens, the
  // big file's three failed attempts included. One handle left open on the phone would make the
  // two sums differ.
  for (const auto& e : sim.events("afc_request"))
    closes += e["operation"] == static_cast<int>(phonewire::AfcOperation::file_close);
  EXPECT_EQ(big_opens, 3);
  EXPECT_EQ(closes, opens);
  EXPECT_TRUE(sim.events("violation").empty());
}

TEST_F(PhonePullSimTest, AnEmptyLibraryEndsAfterTheListWithoutEvents) {
  PhoneLibrary lib(work / "phone", 0, 1, "--empty");
  phonewire::testing::SimPhone sim(json{{"phones", {phone("PHONE-A", 1, lib.files)}}});
  auto result = pull(sim);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->assets.empty());
  // The counters are unsigned, so a sum of zero means that each of them is zero.
  EXPECT_EQ(result->saved + result->skipped + result->errors, 0u);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace pixmoor::backup::testing
