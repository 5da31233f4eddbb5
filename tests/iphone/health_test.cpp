/*
 * Pins down the JSON text of a phone snapshot and the name shown for a phone that has none.
 * Disconnected snapshots are compared as raw text, which fixes key order and spacing too, while a
 * filled one is parsed back to check single values.
 */
#include "iphone/health.hpp"

#include <gtest/gtest.h>

#include "iphone/probe.hpp"

namespace pixmoor::iphone {
namespace {

std::string expected_disconnected(std::uint64_t seq, bool running, std::string_view hint) {
  return "{\"seq\":" + std::to_string(seq) +
         ",\"udid\":\"\",\"availableDevices\":[],\"driverRunning\":" +
         (running ? "true" : "false") +
         ",\"connected\":false,\"deviceName\":\"\",\"productType\":\"\",\"iosVersion\":\"\","
         "\"connectionType\":\"\",\"totalDiskBytes\":0,\"realFreeBytes\":0,"
         "\"icloudPhotosEnabled\":false,\"activeTotal\":0,\"activePhotos\":0,\"activeVideos\":0,"
         "\"localOriginals\":0,\"localBytes\":0,\"icloudOnlyOriginals\":0,\"icloudOnlyBytes\":0,"
         "\"trashedCount\":0,\"albums\":[],\"errorMessage\":\"" +
         std::string(hint) + "\"}";
}

TEST(PhoneHealthTest, DisconnectedSnapshotsWriteAll22KeysInOrderWithConsecutiveNumbers) {
  // The two calls must stay next to each other: each takes the next sequence number, and another
  // snapshot made in between would break the check for seq + 1.
  const PhoneHealth running = disconnected_health(true);
  const PhoneHealth missing = disconnected_health(false);
  EXPECT_EQ(missing.seq, running.seq + 1);
  EXPECT_EQ(phone_health_json_text(running),
            expected_disconnected(running.seq, true,
                                  "请用数据线连接 iPhone，或在已配对的同一 Wi-Fi 下唤醒手机。"));
  EXPECT_EQ(
      phone_health_json_text(missing),
      expected_disconnected(missing.seq, false,
                            "未检测到苹果官方驱动服务（请安装微软商店免费版「Apple 设备」）。"));
}

TEST(PhoneHealthTest, ListsKeepOrderAbsentErrorIsNullAndPhoneTextIsMadeValid) {
  PhoneHealth health;
  // The largest 64-bit value; a detour through a double would lose its last digits.
  health.seq = 18446744073709551615u;
  health.connected = true;
  // Neither byte can occur in valid UTF-8. Each becomes one U+FFFD, without which the text could
  // not be parsed again.
  health.deviceName = "Bad\xFF\xC0Name";
  health.availableDevices = {{"U2", "Second", "Wi-Fi"}, {"U1", "First", "USB"}};
  health.counts.albums = {{"Trip", 3, 2, 1}, {"Family", 2, 1, 1}};
  const auto json = nlohmann::ordered_json::parse(phone_health_json_text(health));
  EXPECT_EQ(json["seq"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(json["errorMessage"].is_null());
  EXPECT_EQ(json["deviceName"], "Bad\uFFFD\uFFFDName");
  EXPECT_EQ(json["availableDevices"][0].dump(),
            R"({"udid":"U2","name":"Second","connectionType":"Wi-Fi"})");
  EXPECT_EQ(json["albums"][1].dump(), R"({"title":"Family","total":2,"local":1,"icloudOnly":1})");
  EXPECT_EQ(json.size(), 22u);
}

TEST(PhoneHealthTest, FallbackNamesUseTheLastFourCharacters) {
  EXPECT_EQ(fallback_device_name("00008110-001A2B3C4D5E"), "Apple Device (…4D5E)");
  EXPECT_EQ(fallback_device_name("AB"), "Apple Device (…AB)");
  // Characters are counted, not bytes: each é takes two bytes, so cutting at four bytes would show
  // only two of them.
  EXPECT_EQ(fallback_device_name("x\u00e9\u00e9\u00e9\u00e9"),
            "Apple Device (…\u00e9\u00e9\u00e9\u00e9)");
  EXPECT_EQ(fallback_device_name(""), "Apple Device");
}

}  // namespace
}  // namespace pixmoor::iphone
