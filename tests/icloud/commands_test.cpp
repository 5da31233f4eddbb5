// The cloud commands as the page sees them: the real program through its pipe host,
// with the stand-in downloader first on its PATH.
#include <gtest/gtest.h>

#include <algorithm>

#include "program.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::Program;
using testing::read_file;

std::vector<std::string> keys_of(const json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

const json kLogin = {
    {"username", " user@example.com "}, {"password", "s3cret pass"}, {"domain", "cn"}};

TEST(ICloudCommands, SignInWithACodeCountAndSignOut) {
  testing::Standin standin;
  standin.scenario({{"outcome", "code"},
                    {"password", "s3cret pass"},
                    {"expect_password", "s3cret pass"},
                    {"lines", {{{"text", "INFO Downloading 1,234 original photos and videos"}}}},
                    {"then", "list_forever"}});
  Program program(standin);

  json status = program.ok("get_icloud_status");
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"engineAvailable", "enginePath", "loggedIn", "username",
                                      "domain", "awaitingMfa", "cloudTotalItems"}));
  EXPECT_EQ(status, json::parse(R"({"engineAvailable":true,"enginePath":")" +
                                (standin.bin() / "icloudpd").string() +
                                R"(","loggedIn":false,"username":null,"domain":"cn",)"
                                R"("awaitingMfa":false,"cloudTotalItems":null})"));
  EXPECT_EQ(program.ok("get_icloud_cloud_count", {{"force", false}, {"skipLiveClips", true}}),
            json::parse(R"({"totalItems":null,"queried":false,"error":null})"));

  json answer = program.ok("icloud_login", kLogin);
  EXPECT_EQ(
      program.last_line().substr(program.last_line().find("\"ok\"")),
      R"("ok":{"status":"mfa_required","message":"苹果已向你的设备发送 6 位验证码，请在弹窗中输入。"}})");
  EXPECT_TRUE(program.ok("get_icloud_status")["awaitingMfa"].get<bool>());
  EXPECT_EQ(
      program.ok("icloud_submit_mfa", {{"code", "123 456"}}),
      json::parse(R"({"status":"authenticated","message":"验证成功，已安全保存本地登录凭证！"})"));
  EXPECT_EQ(read_file(standin.account_file()),
            "{\n  \"username\": \"user@example.com\",\n  \"domain\": \"cn\"\n}");

  json count = program.ok("get_icloud_cloud_count", {{"force", true}, {"skipLiveClips", false}});
  EXPECT_EQ(keys_of(count), (std::vector<std::string>{"totalItems", "queried", "error"}));
  EXPECT_EQ(count["totalItems"], 1234);
  status = program.ok("get_icloud_status");
  EXPECT_EQ(status["loggedIn"], true);
  EXPECT_EQ(status["username"], "user@example.com");
  EXPECT_EQ(status["awaitingMfa"], false);
  EXPECT_EQ(status["cloudTotalItems"], 1234);

  status = program.ok("icloud_logout");
  EXPECT_EQ(status["loggedIn"], false);
  EXPECT_EQ(status["username"], nullptr);
  EXPECT_EQ(status["cloudTotalItems"], nullptr);
  EXPECT_FALSE(fs::exists(standin.cookies()));
  EXPECT_FALSE(fs::exists(standin.account_file()));

  for (const auto& start : standin.records("start")) {
    EXPECT_FALSE(start["secret_in_argv"].get<bool>());
    EXPECT_FALSE(start["secret_in_environ"].get<bool>());
  }
  EXPECT_TRUE(standin.no_engine_left());
}

TEST(ICloudCommands, WrongCodeCancelAndRefusals) {
  testing::Standin standin;
  standin.scenario({{"outcome", "code"}, {"expect_code", "111111"}});
  Program program(standin);
  ASSERT_EQ(program.ok("icloud_login", kLogin)["status"], "mfa_required");
  EXPECT_EQ(program.ok("icloud_submit_mfa", {{"code", "222222"}})["message"],
            "验证码验证失败，请重试（请确认 6 位验证码有效，并核对账户区域 cn/com 是否匹配）。"
            "ERROR Failed to verify security code: Invalid code (-21669)");
  EXPECT_EQ(program.err("icloud_submit_mfa", {{"code", "111111"}}),
            "当前没有等待验证码的会话，请重新点登录。");

  standin.scenario(
      {{"outcome", "code"}, {"ignore_sigterm", true}, {"grandchild", {{"mode", "keeps_pipes"}}}});
  ASSERT_EQ(program.ok("icloud_login", kLogin)["status"], "mfa_required");
  EXPECT_EQ(program.ok("icloud_cancel_mfa"), nullptr);
  EXPECT_EQ(program.ok("icloud_cancel_mfa"), nullptr) << "nothing waiting is no failure";
  EXPECT_FALSE(program.ok("get_icloud_status")["awaitingMfa"].get<bool>());
  EXPECT_TRUE(standin.no_engine_left());

  EXPECT_EQ(program.call("icloud_login", {{"username", "u"}, {"domain", "cn"}}).contains("err"),
            true);
  EXPECT_EQ(program.call("get_icloud_cloud_count", {{"force", true}}).contains("err"), true);
}

TEST(ICloudCommands, AWaitingEngineEndsWithTheProgram) {
  testing::Standin standin;
  standin.scenario(
      {{"outcome", "code"}, {"ignore_sigterm", true}, {"grandchild", {{"mode", "keeps_pipes"}}}});
  {
    Program program(standin);
    ASSERT_EQ(program.ok("icloud_login", kLogin)["status"], "mfa_required");
  }
  EXPECT_TRUE(standin.no_engine_left());
}

// The backup's cloud stage: what the engine downloads is filed into the archive, and
// the stage reports in its own band.
TEST(ICloudCommands, ACloudOnlyBackupFilesWhatTheEngineDownloads) {
  testing::Standin standin;
  standin.sign_in();
  standin.scenario({{"count_line", true},
                    {"items",
                     {{{"name", "IMG_0001.JPG"}, {"size", 3000}, {"mtime", 1764633600}},
                      {{"name", "IMG_0002.MOV"}, {"size", 5000}, {"mtime", 1764633600}}}}});
  Program program(standin);
  ASSERT_EQ(program.ok("plugin:event|listen", {{"event", "backup-progress"}}).is_number(), true);
  const fs::path archive = standin.root() / "archive";
  const json result = program.ok("run_full_safe_backup", {{"req",
                                                           {{"destRoot", archive.string()},
                                                            {"skipLiveClips", true},
                                                            {"includeLocal", false},
                                                            {"includeIcloud", true},
                                                            {"preferZh", true}}}});
  EXPECT_EQ(result["icloudDownloaded"], 2);
  EXPECT_EQ(result["includedIcloud"], true);
  EXPECT_EQ(result["localSaved"], 0);
  EXPECT_EQ(result["reconcile"], nullptr);
  EXPECT_EQ(result["organize"]["newPhotos"], 1) << result.dump();
  EXPECT_EQ(result["organize"]["newVideos"], 1);

  std::vector<std::string> filed;
  for (const auto& entry : fs::recursive_directory_iterator(archive))
    if (entry.is_regular_file() && entry.path().string().find("未整理") == std::string::npos &&
        !entry.path().filename().string().starts_with("."))
      filed.push_back(fs::relative(entry.path(), archive).string());
  std::sort(filed.begin(), filed.end());
  ASSERT_EQ(filed.size(), 2u) << json(filed).dump();
  EXPECT_TRUE(filed[0].starts_with("照片/2025/")) << filed[0];
  EXPECT_TRUE(filed[1].starts_with("视频/2025/")) << filed[1];

  std::vector<std::pair<std::string, int>> stages;
  for (const json& event : program.events) {
    const json& payload = event["payload"];
    if (stages.empty() || stages.back().first != payload["stage"])
      stages.emplace_back(payload["stage"].get<std::string>(), payload["percent"].get<int>());
    if (payload["stage"] == "icloud") {
      EXPECT_GE(payload["percent"].get<int>(), 10);
      EXPECT_LE(payload["percent"].get<int>(), 72);
    }
  }
  EXPECT_EQ(stages, (std::vector<std::pair<std::string, int>>{
                        {"icloud", 10}, {"organize", 76}, {"done", 100}}));
  EXPECT_TRUE(standin.no_engine_left());
}

}  // namespace
}  // namespace pixmoor::icloud
