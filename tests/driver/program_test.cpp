// Driver set-up, the folder commands and the diagnostics export through the real
// program's pipe host, with stand-in tools on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

#include "sim_phone.hpp"
#include "standins.hpp"
#include "support/pipe_program.hpp"

namespace pixmoor::driver {
namespace {

using namespace testing;
using json = nlohmann::ordered_json;

class DriverProgram : public ::testing::Test {
 protected:
  // winget is left out on purpose: a test sees a PC without it unless it calls install_winget(). A
  // skip here also keeps the test body from running.
  void SetUp() override {
    if (!python3_available()) GTEST_SKIP() << "python3 is needed";
    for (const char* role : {"powershell", "cmd", "explorer"}) tools.install(role);
  }
  // Placed under the folder that start() passes as LOCALAPPDATA, not in the PATH folder, so the
  // program has to look there to find it. Deleting root/local takes winget away again.
  fs::path install_winget() {
    return tools.install("winget.exe", tools.root() / "local/Microsoft/WindowsApps");
  }
  // A smaller `scale` makes the driver's waits shorter. An empty `mux` becomes a socket path that
  // nothing creates, so the driver counts as not running; a test that wants it running passes the
  // address of a simulated one.
  std::unique_ptr<test_support::PipeProgram> start(const std::string& scale = "0.05",
                                                   const std::string& mux = "") {
    return std::make_unique<test_support::PipeProgram>(
        tools.root() / "home",
        std::vector<std::string>{
            "PATH=" + tools.bin().string(), tools.env(),
            "LOCALAPPDATA=" + (tools.root() / "local").string(),
            "PIXMOOR_DRIVER_TIME_SCALE=" + scale,
            "PIXMOOR_MUX_ADDRESS=" +
                (mux.empty() ? "unix:" + (tools.root() / "no-mux").string() : mux)});
  }
  // The install's events without the ticker's, which depend on timing.
  static Stages stages(const test_support::PipeProgram& p) {
    // Order and repeats are kept, so a stage sent twice or out of turn shows up in a comparison
    // with the expected list.
    Stages out;
    for (const json& e : p.events) {
      if (e["event"] != "driver-install-progress") continue;
      const json& payload = e["payload"];
      const std::string message = payload["message"];
      // The ticker uses the same event name as the real stages, so only the message text can tell
      // them apart.
      if (message.starts_with("Microsoft Store is downloading & installing")) continue;
      out.emplace_back(payload["stage"], payload["percent"]);
    }
    return out;
  }
  // Tests that check events call this before the command that sends them. It returns void because
  // ASSERT_TRUE needs that, and a failure leaves only this function, not the calling test.
  static void listen(test_support::PipeProgram& program) {
    ASSERT_TRUE(
        program.call("plugin:event|listen", {{"event", "driver-install-progress"}}).contains("ok"));
  }
  // Each test gets a new fixture, and so an empty call log and no scenarios from another test.
  StandIns tools;
};

TEST_F(DriverProgram, InstallSuccessSendsEveryStageAndAnswersTheStatus) {
  install_winget();
  tools.scenario("winget.scn",
                 "out Found Apple Devices [9NP83LWLPZ9K] Version Unknown\n"
                 "out   2.00 MB / 180 MB\nout Successfully verified installer hash\n"
                 "out Starting package install...\nout Successfully installed\nexit 0\n");
  // Found only once the install has run.
  tools.scenario("powershell.2.scn", "out AppleInc.AppleDevices_nzyj5cx40ttqa\r\n");
  // The number in the name picks which run of powershell the file answers. Run 1 has no file here,
  // so the look before the install finds no package, while runs 2 to 4 agree on one.
  tools.scenario("powershell.3.scn", "out AppleInc.AppleDevices_nzyj5cx40ttqa\r\n");
  tools.scenario("powershell.4.scn", "out AppleInc.AppleDevices_nzyj5cx40ttqa\r\n");
  auto program = start("0.1");
  listen(*program);
  json answer = program->call("install_apple_driver", {{"preferZh", false}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  // Compares the raw text from "ok" on, so key order and spacing are checked as well as values.
  // The ASSERT above must come first: without "ok", find() gives npos and substr() throws.
  EXPECT_EQ(
      program->last_line().substr(program->last_line().find("\"ok\"")),
      R"("ok":{"platform":"linux","driverRunning":false,"appleDevicesInstalled":true,)"
      R"("packageFamilyName":"AppleInc.AppleDevices_nzyj5cx40ttqa","wingetAvailable":true}})");
  EXPECT_EQ(stages(*program), kEveryStageOnce);
  // The app is started detached after the install, so its call may reach the log later than the
  // answer; wait_calls polls for about ten seconds.
  EXPECT_EQ(tools.wait_calls("cmd", 1)[0]["argv"],
            nlohmann::json(
                {"/C", "start", "", "shell:AppsFolder\\AppleInc.AppleDevices_nzyj5cx40ttqa!App"}));
}

// The page refreshes its statuses on window focus, so a status query can be running
// when winget ends; the install's own look afterwards must not take that query's
// answer, given before the install was done.
TEST_F(DriverProgram, AStatusAskedDuringTheInstallDoesNotAnswerTheInstallsLastLook) {
  install_winget();
  // Two marker files fix the order without relying on timing: winget waits for `started`, which
  // the page's query creates; that query then waits for `winget_done`, which winget creates just
  // before failing. The query therefore begins before winget ends and answers after it.
  const std::string started = (tools.state() / "query-started").string();
  const std::string winget_done = (tools.state() / "winget-done").string();
  // winget reports a failure although the app is in place, as it does after a reboot
  // prompt; it ends only once the page's query is running.
  tools.scenario("winget.scn", "out Found Apple Devices\nawait " + started + "\ntouch " +
                                   winget_done + "\nerr 0x8a150049 : restart required\nexit 1\n");
  // Run 1 is the install's look before winget. It must find nothing, or there would be no winget
  // run for the query to overlap.
  tools.scenario("powershell.1.scn", "exit 0\n");
  // The page's query looks before winget has ended and answers after it.
  tools.scenario("powershell.2.scn",
                 "touch " + started + "\nawait " + winget_done + "\nsleep 1000\nexit 0\n");
  // The file without a number serves the runs that have none of their own, here run 3 onwards, so
  // the install's last look finds the app.
  tools.scenario("powershell.scn", "out AppleInc.AppleDevices_nzyj5cx40ttqa\n");
  auto program = start("0.5");
  listen(*program);
  // send() is used because call() waits for its answer, and the second request has to go out while
  // this one is still open.
  program->send({{"id", 1001},
                 {"key", program->key()},
                 {"cmd", "install_apple_driver"},
                 {"args", {{"preferZh", false}}}});
  // Percent 20 comes after the first look, so the query sent next is powershell's run 2, the one
  // scripted to overlap winget.
  program->wait_event([](const json& e) {
    return e["event"] == "driver-install-progress" && e["payload"]["percent"] == 20;
  });
  program->send({{"id", 1002}, {"key", program->key()}, {"cmd", "get_driver_setup_status"}});
  std::map<int, json> answers;
  // The two answers may come in either order with events between them. Answers are sorted by id,
  // and events are stored so that stages() can still see them.
  while (answers.size() < 2) {
    json frame = program->next();
    if (frame.contains("event")) program->events.push_back(frame);
    if (frame.contains("id")) answers[frame["id"].get<int>()] = frame;
  }
  // The query's own run printed no package, so false is right for it; the install's answer below
  // must differ.
  EXPECT_EQ(answers[1002]["ok"]["appleDevicesInstalled"], false) << answers[1002];
  const json& installed = answers[1001];
  ASSERT_TRUE(installed.contains("ok")) << installed;
  EXPECT_EQ(installed["ok"]["appleDevicesInstalled"], true);
  EXPECT_EQ(installed["ok"]["packageFamilyName"], "AppleInc.AppleDevices_nzyj5cx40ttqa");
  const Stages got = stages(*program);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (std::pair<std::string, int>{"done", 100}));
  // winget exited with 1, yet the app was found afterwards, so no error stage may have been sent
  // on the way to "done".
  EXPECT_EQ(std::count(got.begin(), got.end(), std::pair<std::string, int>{"error", 0}), 0);
}

TEST_F(DriverProgram, InstallFailuresEndWithTheirErrorFrame) {
  struct Case {
    std::string name;
    bool winget;
    std::string scenario;
    // The hanging case uses 0.005, a tenth of the others' 0.05, so that its time-out is reached
    // quickly.
    std::string scale;
    std::string text;
  } cases[] = {
      {"missing", false, "", "0.05",
       "winget is unavailable on this PC. Click 'Open Microsoft Store' below to install Apple "
       "Devices for free."},
      {"time-out", true, "hang\n", "0.005",
       "Microsoft Store download timed out. Please try 'Open Microsoft Store' manually."},
      {"failure", true,
       "out Found Apple Devices\nerr 0x8a15000f : Data required by the source is missing\nexit 1\n",
       "0.05",
       "Automatic install did not complete (0x8a15000f : Data required by the source is missing). "
       "Please click 'Open Microsoft Store' instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the scenarios and the call log of the case before. The folder must be made again,
    // because scenario() does not create it and its stream would fail without a word.
    fs::remove_all(tools.state());
    fs::create_directories(tools.state());
    // Removes the winget of an earlier case, so each case has it only if its own flag says so.
    fs::remove_all(tools.root() / "local");
    if (c.winget) install_winget();
    tools.scenario("winget.scn", c.scenario);
    auto program = start(c.scale);
    listen(*program);
    json answer = program->call("install_apple_driver", {{"preferZh", false}});
    // value() gives an empty string if the command succeeded, so the comparison fails with a
    // readable text instead of throwing. In the last case the line winget wrote to its error
    // output appears whole inside the brackets.
    EXPECT_EQ(answer.value("err", ""), c.text) << answer;
    const Stages got = stages(*program);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), (std::pair<std::string, int>{"preparing", 10}));
    EXPECT_EQ(got.back(), (std::pair<std::string, int>{"error", 0}));
    EXPECT_EQ(program->events.back()["payload"]["message"], c.text);
  }
}

TEST_F(DriverProgram, StatusFollowsTheMultiplexerAndARunningServiceNeedsNoInstall) {
  {
    // The block ends this program before the second one starts on the same home folder.
    auto program = start();
    json status = program->call("get_driver_setup_status");
    EXPECT_EQ(status["ok"], json::parse(R"({"platform":"linux","driverRunning":false,
      "appleDevicesInstalled":false,"packageFamilyName":null,"wingetAvailable":false})"));
  }
  // The simulated multiplexer has no phones: that it answers is enough for driverRunning, with no
  // device attached.
  phonewire::testing::SimPhone sim(nlohmann::json{{"phones", nlohmann::json::array()}});
  install_winget();
  auto program = start("0.05", sim.address_text());
  listen(*program);
  json status = program->call("get_driver_setup_status");
  // No powershell scenario names a package, so the family name stays null, yet
  // appleDevicesInstalled is true because the service is running.
  EXPECT_EQ(status["ok"], json::parse(R"({"platform":"linux","driverRunning":true,
      "appleDevicesInstalled":true,"packageFamilyName":null,"wingetAvailable":true})"));
  json installed = program->call("install_apple_driver", {{"preferZh", true}});
  EXPECT_EQ(installed["ok"]["driverRunning"], true);
  EXPECT_EQ(stages(*program), (Stages{{"preparing", 10}, {"done", 100}}));
  EXPECT_EQ(program->events.back()["payload"]["message"],
            "苹果官方驱动已在运行，可以直接连接 iPhone！");
  // winget was installed above, so an empty log shows that it was not needed, not that it could
  // not be found.
  EXPECT_TRUE(tools.calls("winget").empty());
}

TEST_F(DriverProgram, TheAppAndTheStoreAreStartedThroughCmd) {
  tools.scenario("powershell.scn", "out AppleInc.AppleDevices_abcdefghij123\n");
  auto program = start();
  json launched = program->call("launch_apple_devices_app");
  // contains() has to be asked first: operator[] on a json that can be changed adds a missing key
  // as null, so is_null() alone would also accept an error answer.
  EXPECT_TRUE(launched.contains("ok") && launched["ok"].is_null()) << launched;
  json store = program->call("open_microsoft_store_apple_devices");
  EXPECT_TRUE(store.contains("ok") && store["ok"].is_null()) << store;
  // Both run detached, so either may write down its call first.
  std::set<nlohmann::json> argvs;
  for (const auto& call : tools.wait_calls("cmd", 2)) argvs.insert(call["argv"]);
  EXPECT_EQ(argvs,
            (std::set<nlohmann::json>{
                {"/C", "start", "", "shell:AppsFolder\\AppleInc.AppleDevices_abcdefghij123!App"},
                {"/C", "start", "", "ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K"}}));
}

TEST_F(DriverProgram, WithoutAnyToolEachCommandAnswersItsHonestText) {
  // Leaves PATH pointing at an existing but empty folder. winget is missing too, as this test
  // never installs it.
  fs::remove_all(tools.bin());
  fs::create_directories(tools.bin());
  auto program = start();
  // A powershell that cannot be started counts as "not installed" and does not make the status
  // query fail.
  EXPECT_EQ(program->call("get_driver_setup_status")["ok"]["appleDevicesInstalled"], false);
  EXPECT_EQ(program->call("install_apple_driver", {{"preferZh", true}})["err"],
            "当前系统未内置 winget，请点击下方「手动打开微软商店」免费获取「Apple 设备」。");
  EXPECT_EQ(program->call("launch_apple_devices_app")["err"],
            "无法打开「Apple 设备」应用: No such file or directory (os error 2)");
  EXPECT_EQ(program->call("open_microsoft_store_apple_devices")["err"],
            "无法打开微软应用商店: No such file or directory (os error 2)");
  EXPECT_EQ(program->call("install_apple_driver")["err"],
            "invalid args `preferZh` for command `install_apple_driver`: command "
            "install_apple_driver missing required key preferZh");
}

TEST_F(DriverProgram, FolderCommandsAnswerCompactRecords) {
  const fs::path home = tools.root() / "home";
  fs::create_directories(home / "Photos");
  auto program = start();
  // Library does not exist, only its parent does, and the path has a blank at each end. The answer
  // still says exists:true and gives the path without the blanks.
  json check = program->call("check_dest_filesystem_cmd",
                             {{"destRoot", " " + (home / "Photos" / "Library").string() + " "}});
  ASSERT_TRUE(check.contains("ok")) << check;
  EXPECT_EQ(program->last_line().substr(program->last_line().find("\"ok\"")),
            R"("ok":{"targetPath":")" + (home / "Photos" / "Library").string() +
                R"(","exists":true,"hardlinkSupported":true}})");
  // Checking the file system must neither create the folder asked about nor leave a probe file in
  // its parent.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "Photos"), {}), 0);
  EXPECT_EQ(program->call("check_dest_filesystem_cmd", {{"destRoot", ""}})["ok"],
            json::parse(R"({"targetPath":"","exists":false,"hardlinkSupported":true})"));
  EXPECT_EQ(program->call("get_default_dest_dir")["ok"], (home / "Pixmoor").string());
  // A NUL would cut the path short and probe another folder than the one named.
  const std::string cut = (home / "Photos").string() + std::string("\0/Library", 9);
  for (const char* command : {"check_dest_filesystem_cmd", "export_diagnostics_cmd"})
    EXPECT_EQ(program->call(command, {{"destRoot", cut}})["err"],
              std::string("invalid args `destRoot` for command `") + command +
                  "`: a path must not contain a NUL character");
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "Photos"), {}), 0);
}

TEST_F(DriverProgram, TheDiagnosticsReportIsWrittenToTheDesktopAndRevealed) {
  const fs::path home = tools.root() / "home";
  fs::create_directories(home / "config");
  fs::create_directories(home / "Schreibtisch");
  // The temporary stream closes at the end of the statement, so the settings are on disk before
  // the program starts. The folder name differs from "Desktop" to show that the setting is used,
  // with $HOME expanded.
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  auto program = start();
  json answer = program->call("export_diagnostics_cmd", {{"destRoot", home.string()}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const std::string saved = answer["ok"]["savedPath"];
  EXPECT_EQ(fs::path(saved).lexically_normal().parent_path(), home / "Schreibtisch");
  EXPECT_TRUE(fs::path(saved).filename().string().starts_with("Pixmoor_Diagnostics_")) << saved;
  // Opened as binary so that the size compared with bytesWritten is the file's true number of
  // bytes.
  std::ifstream in(saved, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(answer["ok"]["bytesWritten"], text.size());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  const json report = json::parse(text);
  // ordered_json keeps the keys in the order of the file, so this checks their order as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAtUtc", "appVersion", "os", "arch",
                                            "driverSetup", "phoneSummary", "photosDbSchema",
                                            "icloudSummary", "geoPack", "destFilesystem"}));
  EXPECT_EQ(report["appVersion"], "0.9.7");
  // The report leaves out the targetPath that check_dest_filesystem_cmd answers with.
  EXPECT_EQ(report["destFilesystem"], json::parse(R"({"exists":true,"hardlinkSupported":true})"));
  EXPECT_EQ(
      report["icloudSummary"],
      json::parse(
          R"({"engineAvailable":false,"engineBundled":false,"domain":"cn","loggedIn":false})"));
  // destRoot was the home folder itself, yet its path must not appear anywhere in the report.
  EXPECT_EQ(text.find(home.string()), std::string::npos);
  EXPECT_EQ(tools.wait_calls("explorer", 1)[0]["argv"], nlohmann::json({"/select," + saved}));

  // Without a folder to write into, the command fails and nothing is revealed.
  fs::remove_all(home / "Schreibtisch");
  // With a plain file in the folder's place, writing beneath it fails with error 20, the text
  // expected below.
  std::ofstream(home / "Schreibtisch") << "a file where the folder was";
  json failed = program->call("export_diagnostics_cmd", {{"destRoot", ""}});
  EXPECT_EQ(failed.value("err", ""), "写入诊断报告失败: Not a directory (os error 20)") << failed;
  // The log keeps growing through the test, so 1 is the call from the first, successful export.
  EXPECT_EQ(tools.calls("explorer").size(), 1u);
}

// Without a desktop named in the folder settings the report goes to ~/Desktop, made
// when missing, as the page says it does.
TEST_F(DriverProgram, WithoutADesktopSettingTheReportGoesToHomeDesktop) {
  const fs::path home = tools.root() / "home";
  fs::create_directories(home);
  auto program = start();
  json answer = program->call("export_diagnostics_cmd", {{"destRoot", ""}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const fs::path saved = std::string(answer["ok"]["savedPath"]);
  EXPECT_EQ(saved.parent_path(), home / "Desktop");
  EXPECT_TRUE(fs::is_regular_file(saved));
}

// A link planted at the report's name (which the clock makes easy to guess) is
// replaced, never written through.
TEST_F(DriverProgram, TheDiagnosticsReportReplacesALinkAtItsNameAndLeavesItsTargetAlone) {
  const fs::path home = tools.root() / "home";
  const fs::path desktop = home / "Desktop";
  fs::create_directories(desktop);
  fs::create_directories(home / "config");
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
  const fs::path victim = tools.root() / "precious.txt";
  std::ofstream(victim) << "keep me";
  // Every name the next minute can give, so the one the export picks is among them.
  const std::time_t now = std::time(nullptr);
  // Covers `now` up to `now` + 59 seconds, one link per second. The export has to happen within
  // that minute, or its name would meet no link.
  for (std::time_t t = now; t < now + 60; ++t) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // The name takes 40 characters: 20 for the prefix, 15 for date and time, 5 for ".json". With
    // its final NUL it fits well within 64.
    char name[64];
    std::strftime(name, sizeof name, "Pixmoor_Diagnostics_%Y%m%d_%H%M%S.json", &utc);
    fs::create_symlink(victim, desktop / name);
  }
  // Built without start() because TZ=UTC is needed: the links were named with gmtime_r, and the
  // program's names must use the same clock.
  auto program = std::make_unique<test_support::PipeProgram>(
      home,
      std::vector<std::string>{"PATH=" + tools.bin().string(), tools.env(), "TZ=UTC",
                               "PIXMOOR_DRIVER_TIME_SCALE=0.05",
                               "PIXMOOR_MUX_ADDRESS=unix:" + (tools.root() / "no-mux").string()});
  json answer = program->call("export_diagnostics_cmd", {{"destRoot", ""}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const fs::path saved = std::string(answer["ok"]["savedPath"]);
  EXPECT_EQ(saved.parent_path(), desktop);
  // symlink_status looks at the entry itself. Asking is_regular_file about the path would follow a
  // remaining link to the victim and pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(saved))) << saved;
  std::ifstream report(saved);
  EXPECT_TRUE(json::accept(report)) << saved;
  std::ifstream kept(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep me");
  // Nothing of the write is left beside it.
  for (const auto& entry : fs::directory_iterator(desktop))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

}  // namespace
}  // namespace pixmoor::driver
