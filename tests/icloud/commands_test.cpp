// The cloud commands as the page sees them: the real program through its pipe host,
// with the stand-in downloader first on its PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "program.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::Program;
using testing::read_file;

// The record is an ordered_json, which keeps its fields in the order they arrived, so comparing
// this list checks the order of the fields as well as their names.
std::vector<std::string> keys_of(const json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// Waits, with a generous limit, until the stand-in has recorded `event`.
void await_record(const testing::Standin& standin, const std::string& event) {
  // Up to 3000 rounds with a 10 ms sleep each, about 30 seconds plus the time to read the records.
  // It returns as soon as the event shows, so the limit costs time only on failure.
  for (int i = 0; i < 3000 && standin.records(event).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asks once more because the loop also ends when its rounds run out. Throwing ends the test at
  // once instead of letting it go on from a moment that never came.
  if (standin.records(event).empty()) throw std::runtime_error("the stand-in never did " + event);
}

// What the flood cases allow the program at its peak. Under the address sanitizer freed
// blocks wait in its quarantine (256 MiB by default) and every block carries red zones,
// so the bound grows by that; an unbounded reader still passes it by gigabytes.
#ifdef __SANITIZE_ADDRESS__
constexpr std::uint64_t kFloodPeakMib = 1024;
#else
// Well below the 400 MiB and 1.5 GiB that the flood cases print, so a program that kept the whole
// output would exceed it.
constexpr std::uint64_t kFloodPeakMib = 150;
#endif

// The program's peak resident memory in MiB; the program is the engine's parent.
std::uint64_t peak_resident_mib(const testing::Standin& standin) {
  // Needs at least one recorded engine start, since at(0) throws on an empty list, and a program
  // that is still running, since its /proc entry goes away with it.
  const auto pid = standin.records("start").at(0)["ppid"].get<pid_t>();
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // VmHWM is the kernel's high-water mark in kB, so one reading afterwards covers the whole run. A
  // line "VmHWM:   51200 kB" gives 51200 / 1024 = 50; stoull skips the leading blanks and stops
  // before the unit.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) / 1024;
  throw std::runtime_error("no VmHWM for the program");
}

json backup_request(const testing::Standin& standin) {
  return {{"req",
           {{"destRoot", (standin.root() / "archive").string()},
            {"skipLiveClips", true},
            {"includeLocal", false},
            {"includeIcloud", true},
            {"preferZh", true}}}};
}

// The username has a space on either side that must be gone from the account file and the status,
// while the space inside the password has to reach the engine unchanged.
const json kLogin = {
    {"username", " user@example.com "}, {"password", "s3cret pass"}, {"domain", "cn"}};

// One program goes through signed out, waiting for a code, signed in and signed out again. Each
// step builds on the state left by the one before, so the calls can't be reordered.
TEST(ICloudCommands, SignInWithACodeCountAndSignOut) {
  testing::Standin standin;
  // The engine's line writes its total with a thousands separator; the count further down must
  // come out as the plain number 1234.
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
  // The path is pasted into the JSON text without escaping, which works as long as the temporary
  // directory has no quote or backslash in its name.
  EXPECT_EQ(status, json::parse(R"({"engineAvailable":true,"enginePath":")" +
                                (standin.bin() / "icloudpd").string() +
                                R"(","loggedIn":false,"username":null,"domain":"cn",)"
                                R"("awaitingMfa":false,"cloudTotalItems":null})"));
  // Without a session and without force, the count answers that nothing was queried. That is a
  // normal answer with a null total, not an error.
  EXPECT_EQ(program.ok("get_icloud_cloud_count", {{"force", false}, {"skipLiveClips", true}}),
            json::parse(R"({"totalItems":null,"queried":false,"error":null})"));

  json answer = program.ok("icloud_login", kLogin);
  EXPECT_EQ(
      program.last_line().substr(program.last_line().find("\"ok\"")),
      R"("ok":{"status":"mfa_required","message":"苹果已向你的设备发送 6 位验证码，请在弹窗中输入。"}})");
  EXPECT_TRUE(program.ok("get_icloud_status")["awaitingMfa"].get<bool>());
  // This scenario sets no expected code, so the step shows only that a code typed with a space in
  // the middle is accepted.
  EXPECT_EQ(
      program.ok("icloud_submit_mfa", {{"code", "123 456"}}),
      json::parse(R"({"status":"authenticated","message":"验证成功，已安全保存本地登录凭证！"})"));
  // Byte for byte: two-space indent, no final line feed, the trimmed username and the domain. The
  // password must not be in it.
  EXPECT_EQ(read_file(standin.account_file()),
            "{\n  \"username\": \"user@example.com\",\n  \"domain\": \"cn\"\n}");

  json count = program.ok("get_icloud_cloud_count", {{"force", true}, {"skipLiveClips", false}});
  EXPECT_EQ(keys_of(count), (std::vector<std::string>{"totalItems", "queried", "error"}));
  EXPECT_EQ(count["totalItems"], 1234);
  // The status now carries the total that the count has just found, where it was null before.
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

  // Other processes can read a command line, and a child's environment is open to its user, so the
  // password must reach the engine by neither way. Each engine start of this test is checked.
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
  // The wrong code has ended the waiting session, so even the right code is refused now and a new
  // sign-in is needed. The wrong code itself came back as an "ok" answer with a message; a missing
  // session is an "err".
  EXPECT_EQ(program.err("icloud_submit_mfa", {{"code", "111111"}}),
            "当前没有等待验证码的会话，请重新点登录。");

  // The same program picks up the new scenario at its next engine start. This engine ignores
  // SIGTERM and has a child holding its pipes, so a cancel that only sent SIGTERM or waited for
  // end of file would not finish.
  standin.scenario(
      {{"outcome", "code"}, {"ignore_sigterm", true}, {"grandchild", {{"mode", "keeps_pipes"}}}});
  ASSERT_EQ(program.ok("icloud_login", kLogin)["status"], "mfa_required");
  EXPECT_EQ(program.ok("icloud_cancel_mfa"), nullptr);
  EXPECT_EQ(program.ok("icloud_cancel_mfa"), nullptr) << "nothing waiting is no failure";
  EXPECT_FALSE(program.ok("get_icloud_status")["awaitingMfa"].get<bool>());
  EXPECT_TRUE(standin.no_engine_left());

  // The request lacks the password here and skipLiveClips below. Both must be answered as errors;
  // the wording is left open.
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
  // Both times lie in 2025 in every time zone, which is where the year folders expected below come
  // from. The names have different stems, so the clip is no partner of the photo and must be filed
  // although skipLiveClips is on.
  standin.scenario({{"count_line", true},
                    {"items",
                     {{{"name", "IMG_0001.JPG"}, {"size", 3000}, {"mtime", 1764633600}},
                      {{"name", "IMG_0002.MOV"}, {"size", 5000}, {"mtime", 1764633600}}}}});
  Program program(standin);
  // Listening has to come before the backup, or the early progress events would be missed.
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
  // Counts only filed media: anything under a path containing 未整理 and any file whose name starts
  // with a dot is left out.
  for (const auto& entry : fs::recursive_directory_iterator(archive))
    if (entry.is_regular_file() && entry.path().string().find("未整理") == std::string::npos &&
        !entry.path().filename().string().starts_with("."))
      filed.push_back(fs::relative(entry.path(), archive).string());
  // Directory iteration has no fixed order. Sorted by UTF-8 bytes, 照片 (E7…) comes before 视频 (E8…),
  // so the photo is filed[0] and the video filed[1].
  std::sort(filed.begin(), filed.end());
  ASSERT_EQ(filed.size(), 2u) << json(filed).dump();
  EXPECT_TRUE(filed[0].starts_with("照片/2025/")) << filed[0];
  EXPECT_TRUE(filed[1].starts_with("视频/2025/")) << filed[1];

  std::vector<std::pair<std::string, int>> stages;
  for (const json& event : program.events) {
    const json& payload = event["payload"];
    // Keeps the first percent of each run of equal stages: icloud 10, icloud 40, organize 76, done
    // 100 becomes icloud 10, organize 76, done 100. A stage that came back later would add an
    // entry and fail the comparison.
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

// A cancel stops a sign-in in flight at any moment, before or after the engine stored
// its session, and nothing of that run stays.
TEST(ICloudCommands, ACancelStopsASignInThatNeedsNoCode) {
  struct Case {
    json scenario;
    std::string cancel_after;  // the stand-in's record that the cancel waits for
  };
  // The eight-second pause falls before the session is stored in the first case and after it in
  // the second, which leaves the cancel time to arrive while the engine is still running.
  const std::vector<Case> cases = {
      {{{"outcome", "session"}, {"before_ms", 8000}}, "password"},
      {{{"outcome", "session"}, {"after_ms", 8000}}, "cookie_written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    testing::Standin standin;
    standin.scenario(c.scenario);
    Program program(standin);
    // Sends the request without waiting, since its answer comes only once the cancel has ended the
    // sign-in. The returned number fetches that answer later.
    const int login = program.start("icloud_login", kLogin);
    await_record(standin, c.cancel_after);
    EXPECT_EQ(program.ok("icloud_cancel_mfa"), nullptr);
    EXPECT_EQ(program.answer(login)["ok"],
              json::parse(R"({"status":"error","message":"登录已取消。"})"));
    const json status = program.ok("get_icloud_status");
    EXPECT_EQ(status["loggedIn"], false);
    EXPECT_EQ(status["awaitingMfa"], false);
    EXPECT_FALSE(fs::exists(standin.account_file()));
    // Here the cookie directory must still exist, as is_empty throws on a missing path; after a
    // sign-out the directory itself is gone.
    EXPECT_TRUE(fs::is_empty(standin.cookies())) << "no cookie of the cancelled run";
    EXPECT_TRUE(standin.no_engine_left());
  }
}

TEST(ICloudCommands, AnEngineThatEchoesThePasswordAfterTheCode) {
  testing::Standin standin;
  const std::string password = "Hunter2-x";
  standin.scenario({{"outcome", "code"}, {"after_code", "echo_password"}});
  Program program(standin);
  json login = kLogin;
  login["password"] = password;
  ASSERT_EQ(program.ok("icloud_login", login)["status"], "mfa_required");
  const json answer = program.ok("icloud_submit_mfa", {{"code", "123456"}});
  EXPECT_EQ(answer["status"], "error");
  EXPECT_EQ(answer["message"].get<std::string>().find(password), std::string::npos)
      << answer.dump();
  // The absence check alone would also pass if the engine's text were dropped. This one requires
  // the text to be there, with the password masked and the code behind it left as it was.
  EXPECT_NE(answer["message"].get<std::string>().find("for password ***-123456"), std::string::npos)
      << answer.dump();
  EXPECT_EQ(program.ok("get_icloud_status").dump().find(password), std::string::npos);
  EXPECT_TRUE(standin.no_engine_left());
}

// However much an engine prints, and without a line feed, the program keeps a bounded
// amount of it and still answers.
TEST(ICloudCommands, AFloodingEngineCannotBlowUpTheProgram) {
  struct Case {
    std::string name;
    json scenario;
    bool signed_in;
    // An ASSERT in here returns from the lambda only, so the memory and leftover checks in the
    // loop below still run.
    std::function<void(Program&, const testing::Standin&)> run;
  };
  const std::vector<Case> cases = {
      {"400 MiB on standard error after the code",
       {{"outcome", "code"}, {"after_code", "flood_stderr"}, {"flood_bytes", 400 << 20}},
       false,
       [](Program& program, const testing::Standin&) {
         ASSERT_EQ(program.ok("icloud_login", kLogin)["status"], "mfa_required");
         // A machine too busy to read it all within the code's deadline answers so.
         const std::vector<std::string> answers = {
             "验证码验证失败，请重试（请确认 6 位验证码有效，并核对账户区域 cn/com "
             "是否匹配）。ERROR Failed to verify security code",
             "验证码验证超时，请重新点登录获取新验证码。"};
         const json answer = program.ok("icloud_submit_mfa", {{"code", "123456"}});
         // The whole message must equal one of the two, so none of the flooded output may have
         // slipped into it.
         EXPECT_NE(std::ranges::find(answers, answer["message"].get<std::string>()), answers.end())
             << answer.dump();
       }},
      {"1.5 GiB without a line feed during a download",
       {{"no_newline_bytes", 1536LL << 20}, {"items", {{{"name", "IMG_0001.JPG"}}}}},
       true,
       [](Program& program, const testing::Standin& standin) {
         EXPECT_EQ(program.ok("run_full_safe_backup", backup_request(standin))["icloudDownloaded"],
                   1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Standin standin;
    if (c.signed_in) standin.sign_in();
    standin.scenario(c.scenario);
    Program program(standin);
    c.run(program, standin);
    // Has to be read while the program is alive, so before the end of this round destroys it.
    EXPECT_LT(peak_resident_mib(standin), kFloodPeakMib);
    EXPECT_TRUE(standin.no_engine_left());
  }
}

// The download holds the account: signing out or in while it runs, also the moment its
// engine starts, is refused and leaves the session alone.
TEST(ICloudCommands, SignOutAndInAreRefusedWhileADownloadRuns) {
  const std::string busy = "iCloud 同步进行中，请在备份完成后再试";
  for (const std::string moment : {"start", "downloaded"}) {
    SCOPED_TRACE(moment);
    testing::Standin standin;
    standin.sign_in();
    json items = json::array();
    // Each file has 40960 / 4096 = 10 chunks at 100 ms, about a second, so after the first
    // "downloaded" some two seconds remain in which the refusals must be answered.
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"})
      items.push_back({{"name", name}, {"size", 40960}, {"chunk", 4096}, {"interval_ms", 100}});
    standin.scenario({{"items", items}});
    Program program(standin);
    const int backup = program.start("run_full_safe_backup", backup_request(standin));
    await_record(standin, moment);
    EXPECT_EQ(program.err("icloud_logout"), busy);
    EXPECT_EQ(program.err("icloud_login", kLogin), busy);
    // The session file must still hold the same 64 characters, so a refused call has neither
    // removed nor rewritten it.
    EXPECT_EQ(read_file(standin.cookies() / "session"), std::string(64, 'c'));
    EXPECT_TRUE(fs::exists(standin.account_file()));
    // Waiting for the backup's answer comes first, because the sign-out below succeeds only once
    // the download has let go of the account.
    const json done = program.answer(backup);
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    EXPECT_EQ(done["ok"]["icloudDownloaded"], 3);
    EXPECT_EQ(program.ok("icloud_logout")["loggedIn"], false) << "free again afterwards";
    EXPECT_TRUE(standin.no_engine_left());
  }
}

}  // namespace
}  // namespace pixmoor::icloud
