// The phone commands through the real program and its pipe host, against the simulated
// phone: what the page sees.
#include <gtest/gtest.h>

#include "iphone/health.hpp"
#include "sim_support.hpp"
#include "support/pipe_program.hpp"

namespace pixmoor::iphone {
namespace {

using namespace testing;
// Ordered, so that the key order the page receives is what is checked.
using json = nlohmann::ordered_json;

// Spelled out here so that a change of the program's wording fails the test.
const std::string kTrustText = "请在 iPhone 屏幕上点「信任此电脑」并输入锁屏密码。";

// The program with the simulated phone's multiplexer.
class PipeProgram : public test_support::PipeProgram {
 public:
  // The variable points the program at the given multiplexer address instead of the machine's own
  // service.
  PipeProgram(const fs::path& home, const std::string& mux_address)
      : test_support::PipeProgram(home,
                                  {"PATH=/usr/bin:/bin", "PIXMOOR_MUX_ADDRESS=" + mux_address}) {}
};

// Every test gets a new fixture and so an empty home, which keeps the preference, selection and
// cached copies of one test out of the next. The simulated phone needs python3; without it SetUp
// skips the test body.
class PhoneCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!phonewire::testing::python3_available()) GTEST_SKIP() << "python3 is needed";
  }
  TempDir home, files, other_files;
};

// Phone A is on USB and phone B on Wi-Fi, so with nothing selected A is the one reported.
// Selecting B must then outweigh the preference for USB, and the choice must hold for later calls.
TEST_F(PhoneCommandsTest, HealthOfTwoPhonesAndSelectingTheOther) {
  serve_photos_db(files.path(), photos_fixtures() / "main.sqlite");
  serve_photos_db(other_files.path(), photos_fixtures() / "tie.sqlite", false);
  json b = phone("PHONE-B", {wifi_attachment(2)}, other_files.path());
  b["values"] = {{"DeviceName", "Phone B"}, {"ProductType", "iPhone15,3"}};
  Simulator simulator(json{{"phones", {phone("PHONE-A", {usb_attachment(1)}, files.path()), b}}});
  PipeProgram program(home.path(), simulator.sim().address_text());
  // Subscribes before any phone command, so that the event awaited further down can reach this
  // page.
  ASSERT_TRUE(
      program.call("plugin:event|listen", {{"event", "device-health-changed"}}).contains("ok"));

  // A null force is accepted like a missing one; the last call of this test passes no arguments at
  // all.
  json health = program.call("get_phone_health", {{"force", nullptr}})["ok"];
  EXPECT_EQ(health["connected"], true);
  EXPECT_EQ(health["udid"], "PHONE-A");
  EXPECT_EQ(health["deviceName"], "Pixmoor Test iPhone");
  EXPECT_EQ(health["productType"], "iPhone14,2");
  EXPECT_EQ(health["iosVersion"], "17.5");
  EXPECT_EQ(health["connectionType"], "USB");
  EXPECT_EQ(health["totalDiskBytes"], 128000000000u);
  EXPECT_EQ(health["realFreeBytes"], 42000000000u);
  EXPECT_EQ(health["icloudPhotosEnabled"], true);
  // main.expected.json, written by hand.
  EXPECT_EQ(health["activeTotal"], 10);
  // The counts must agree with each other: 8 photos and 2 videos make the 10 active items, as do 5
  // local and 5 cloud-only originals. The 2 trashed items are in neither sum.
  EXPECT_EQ(health["activePhotos"], 8);
  EXPECT_EQ(health["activeVideos"], 2);
  EXPECT_EQ(health["localOriginals"], 5);
  EXPECT_EQ(health["localBytes"], 6001784);
  EXPECT_EQ(health["icloudOnlyOriginals"], 5);
  EXPECT_EQ(health["icloudOnlyBytes"], 50000000);
  EXPECT_EQ(health["trashedCount"], 2);
  EXPECT_EQ(health["albums"], json::parse(R"([{"title":"Trip","total":3,"local":2,"icloudOnly":1},
                                              {"title":"Family","total":2,"local":1,"icloudOnly":1}])"));
  // Phone B is listed with its own name although the snapshot describes phone A.
  EXPECT_EQ(health["availableDevices"],
            json::parse(R"([{"udid":"PHONE-A","name":"Pixmoor Test iPhone","connectionType":"USB"},
                            {"udid":"PHONE-B","name":"Phone B","connectionType":"Wi-Fi"}])"));
  EXPECT_TRUE(health["errorMessage"].is_null());
  // The parsed object keeps its keys in the order they arrived, so this compares the order as well
  // as the names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : health.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq",
                                            "udid",
                                            "availableDevices",
                                            "driverRunning",
                                            "connected",
                                            "deviceName",
                                            "productType",
                                            "iosVersion",
                                            "connectionType",
                                            "totalDiskBytes",
                                            "realFreeBytes",
                                            "icloudPhotosEnabled",
                                            "activeTotal",
                                            "activePhotos",
                                            "activeVideos",
                                            "localOriginals",
                                            "localBytes",
                                            "icloudOnlyOriginals",
                                            "icloudOnlyBytes",
                                            "trashedCount",
                                            "albums",
                                            "errorMessage"}));
  // Reading the health leaves a copy of the photo database in the folder named after the phone.
  EXPECT_TRUE(fs::is_regular_file(home / "data/Pixmoor/cache/ios_db/PHONE-A/Photos.sqlite"));

  // The padded id must be trimmed to match phone B.
  json selected = program.call("select_apple_device", {{"udid", " PHONE-B "}})["ok"];
  EXPECT_EQ(selected["udid"], "PHONE-B");
  EXPECT_EQ(selected["productType"], "iPhone15,3");
  EXPECT_EQ(selected["connectionType"], "Wi-Fi");
  // Only a larger number is required, not the next one, so other snapshots may be taken in
  // between.
  EXPECT_GT(selected["seq"].get<std::uint64_t>(), health["seq"].get<std::uint64_t>());
  // Matching on the sequence number passes over health events that belong to other snapshots. The
  // payload must then equal the reply, so the page sees the same state by both routes.
  const json event = program.wait_event([&](const json& e) {
    return e["event"] == "device-health-changed" && e["payload"]["seq"] == selected["seq"];
  });
  EXPECT_EQ(event["payload"], selected);

  EXPECT_EQ(program.call("get_phone_health")["ok"]["udid"], "PHONE-B") << "the selection holds";
}

// No phone is attached, as the preference can be read and set without one. Replies use the short
// word, so " USB_Only " comes back as "usb".
TEST_F(PhoneCommandsTest, ConnectionPreferenceIsAWordAndBadModesAreRefused) {
  Simulator simulator(json{{"phones", json::array()}});
  PipeProgram program(home.path(), simulator.sim().address_text());
  EXPECT_EQ(program.call("get_connection_preference")["ok"], "auto");
  EXPECT_EQ(program.call("set_connection_preference", {{"mode", " USB_Only "}})["ok"], "usb");
  EXPECT_EQ(program.call("get_connection_preference")["ok"], "usb");
  // A value of the wrong type is refused and leaves "usb" in place, whereas the unknown word
  // "Wi-Fi" at the end is accepted and resets the preference to "auto".
  EXPECT_TRUE(program.call("set_connection_preference", {{"mode", 5}}).contains("err"));
  EXPECT_EQ(program.call("get_connection_preference")["ok"], "usb")
      << "a refused call changes nothing";
  EXPECT_EQ(program.call("set_connection_preference", {{"mode", "Wi-Fi"}})["ok"], "auto");
}

// Both cases end without a connected phone, and driverRunning tells them apart: it stays true when
// the multiplexer answers but the phone is not paired, and is false when the multiplexer cannot be
// reached.
TEST_F(PhoneCommandsTest, UntrustedPhoneAndMissingServiceAreExplained) {
  json untrusted = phone("PHONE-A", {usb_attachment(1)}, files.path());
  untrusted["pairing"] = {{"present", false}};
  {
    // The inner scope ends this program and its simulator before the second program starts on the
    // same home directory.
    Simulator simulator(json{{"phones", {untrusted}}});
    PipeProgram program(home.path(), simulator.sim().address_text());
    const json health = program.call("get_phone_health", {{"force", true}})["ok"];
    EXPECT_EQ(health["connected"], false);
    EXPECT_EQ(health["driverRunning"], true);
    EXPECT_EQ(health["errorMessage"], kTrustText);
  }
  // Nothing has created a socket at this path, so connecting fails and the program reports the
  // service as missing.
  PipeProgram program(home.path(), "unix:" + (home / "no-multiplexer").string());
  const json health = program.call("get_phone_health")["ok"];
  EXPECT_EQ(health["driverRunning"], false);
  EXPECT_EQ(health["errorMessage"], std::string(kDriverMissingHint));
}

}  // namespace
}  // namespace pixmoor::iphone
