// The phone commands through the real program and its pipe host, against the simulated
// phone: what the page sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "iphone/health.hpp"
#include "sim_support.hpp"

extern char** environ;

namespace pixmoor::iphone {
namespace {

using namespace testing;
using nlohmann::json;

const std::string kTrustText = "请在 iPhone 屏幕上点「信任此电脑」并输入锁屏密码。";

// The program on fds 3 and 4, one JSON frame a line.
class PipeProgram {
 public:
  PipeProgram(const fs::path& home, const std::string& mux_address) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 3);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 4);
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "PATH=/usr/bin:/bin", "PIXMOOR_MUX_ADDRESS=" + mux_address};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = PIXMOOR_BINARY_DIR "/src/app/pixmoor";
    char* argv[] = {bin.data(), const_cast<char*>("--host=pipe"), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("cannot start the program");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    key_ = next()["ready"]["key"].get<std::string>();
  }
  ~PipeProgram() {
    close(in_);
    int status;
    waitpid(pid_, &status, 0);
    close(out_);
  }

  // The answer frame of one command; events met on the way are kept.
  json call(const std::string& cmd, json args = json::object()) {
    const int id = next_id_++;
    const std::string line =
        json{{"id", id}, {"key", key_}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write failed");
    for (;;) {
      json frame = next();
      if (frame.contains("event")) events.push_back(frame);
      if (frame.contains("id") && frame["id"] == id) return frame;
    }
  }
  // The first event (already seen or still to come) that matches.
  template <class Pred>
  json wait_event(Pred pred) {
    for (std::size_t i = 0;; ++i) {
      while (i >= events.size()) {
        json frame = next();
        if (frame.contains("event")) events.push_back(frame);
      }
      if (pred(events[i])) return events[i];
    }
  }

  std::vector<json> events;

 private:
  json next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        json frame = json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return frame;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) throw std::runtime_error("no frame from the program");
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the program closed its pipe");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string key_, buffer_;
  int next_id_ = 1;
};

class PhoneCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!phonewire::testing::python3_available()) GTEST_SKIP() << "python3 is needed";
  }
  TempDir home, files, other_files;
};

TEST_F(PhoneCommandsTest, HealthOfTwoPhonesAndSelectingTheOther) {
  serve_photos_db(files.path(), photos_fixtures() / "main.sqlite");
  serve_photos_db(other_files.path(), photos_fixtures() / "tie.sqlite", false);
  json b = phone("PHONE-B", {wifi_attachment(2)}, other_files.path());
  b["values"] = {{"DeviceName", "Phone B"}, {"ProductType", "iPhone15,3"}};
  Simulator simulator(json{{"phones", {phone("PHONE-A", {usb_attachment(1)}, files.path()), b}}});
  PipeProgram program(home.path(), simulator.sim().address_text());
  ASSERT_TRUE(
      program.call("plugin:event|listen", {{"event", "device-health-changed"}}).contains("ok"));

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
  EXPECT_EQ(health["activePhotos"], 8);
  EXPECT_EQ(health["activeVideos"], 2);
  EXPECT_EQ(health["localOriginals"], 5);
  EXPECT_EQ(health["localBytes"], 6001784);
  EXPECT_EQ(health["icloudOnlyOriginals"], 5);
  EXPECT_EQ(health["icloudOnlyBytes"], 50000000);
  EXPECT_EQ(health["trashedCount"], 2);
  EXPECT_EQ(health["albums"], json::parse(R"([{"title":"Trip","total":3,"local":2,"icloudOnly":1},
                                              {"title":"Family","total":2,"local":1,"icloudOnly":1}])"));
  EXPECT_EQ(health["availableDevices"],
            json::parse(R"([{"udid":"PHONE-A","name":"Pixmoor Test iPhone","connectionType":"USB"},
                            {"udid":"PHONE-B","name":"Phone B","connectionType":"Wi-Fi"}])"));
  EXPECT_TRUE(health["errorMessage"].is_null());
  EXPECT_EQ(health.size(), 22u);
  EXPECT_TRUE(fs::is_regular_file(home / "data/Pixmoor/cache/ios_db/PHONE-A/Photos.sqlite"));

  json selected = program.call("select_apple_device", {{"udid", " PHONE-B "}})["ok"];
  EXPECT_EQ(selected["udid"], "PHONE-B");
  EXPECT_EQ(selected["productType"], "iPhone15,3");
  EXPECT_EQ(selected["connectionType"], "Wi-Fi");
  EXPECT_GT(selected["seq"].get<std::uint64_t>(), health["seq"].get<std::uint64_t>());
  const json event = program.wait_event([&](const json& e) {
    return e["event"] == "device-health-changed" && e["payload"]["seq"] == selected["seq"];
  });
  EXPECT_EQ(event["payload"], selected);

  EXPECT_EQ(program.call("get_phone_health")["ok"]["udid"], "PHONE-B") << "the selection holds";
}

TEST_F(PhoneCommandsTest, ConnectionPreferenceIsAWordAndBadModesAreRefused) {
  Simulator simulator(json{{"phones", json::array()}});
  PipeProgram program(home.path(), simulator.sim().address_text());
  EXPECT_EQ(program.call("get_connection_preference")["ok"], "auto");
  EXPECT_EQ(program.call("set_connection_preference", {{"mode", " USB_Only "}})["ok"], "usb");
  EXPECT_EQ(program.call("get_connection_preference")["ok"], "usb");
  EXPECT_TRUE(program.call("set_connection_preference", {{"mode", 5}}).contains("err"));
  EXPECT_EQ(program.call("get_connection_preference")["ok"], "usb")
      << "a refused call changes nothing";
  EXPECT_EQ(program.call("set_connection_preference", {{"mode", "Wi-Fi"}})["ok"], "auto");
}

TEST_F(PhoneCommandsTest, UntrustedPhoneAndMissingServiceAreExplained) {
  json untrusted = phone("PHONE-A", {usb_attachment(1)}, files.path());
  untrusted["pairing"] = {{"present", false}};
  {
    Simulator simulator(json{{"phones", {untrusted}}});
    PipeProgram program(home.path(), simulator.sim().address_text());
    const json health = program.call("get_phone_health", {{"force", true}})["ok"];
    EXPECT_EQ(health["connected"], false);
    EXPECT_EQ(health["driverRunning"], true);
    EXPECT_EQ(health["errorMessage"], kTrustText);
  }
  PipeProgram program(home.path(), "unix:" + (home / "no-multiplexer").string());
  const json health = program.call("get_phone_health")["ok"];
  EXPECT_EQ(health["driverRunning"], false);
  EXPECT_EQ(health["errorMessage"], std::string(kDriverMissingHint));
}

}  // namespace
}  // namespace pixmoor::iphone
