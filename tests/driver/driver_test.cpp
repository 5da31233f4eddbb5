// Driver set-up in-process: the tools' command lines, the winget search, the output
// reader's table, and whole installs against stand-in tools on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <mutex>

#include "driver/apple_devices.hpp"
#include "driver/child_io.hpp"
#include "driver/install.hpp"
#include "driver/status.hpp"
#include "platform/reveal.hpp"
#include "platform/windows_command_line.hpp"
#include "standins.hpp"

namespace pixmoor::driver {
namespace {

using namespace testing;
using platform::windows_command_line;

// The program name is quoted in each of these lines, while an argument is quoted just where it
// needs it. These are plain string builders, so the Windows forms can be checked on other systems.
TEST(WindowsCommandLine, TheToolsCommandLinesReadAsWindowsBuildsThem) {
  EXPECT_EQ(windows_command_line("powershell", package_query_args()),
            "\"powershell\" -NoProfile -NonInteractive -Command \"(Get-AppxPackage -Name "
            "'AppleInc.AppleDevices' -ErrorAction SilentlyContinue | Select-Object -First 1 "
            "-ExpandProperty PackageFamilyName)\"");
  EXPECT_EQ(windows_command_line(R"(C:\Users\Ann\AppData\Local\Microsoft\WindowsApps\winget.exe)",
                                 winget_install_args()),
            R"("C:\Users\Ann\AppData\Local\Microsoft\WindowsApps\winget.exe" install --id )"
            "9NP83LWLPZ9K --exact --source msstore --accept-package-agreements "
            "--accept-source-agreements --disable-interactivity");
  // The empty pair of quotes is the window title for start, which would take a first quoted
  // argument as the title.
  EXPECT_EQ(
      windows_command_line("cmd", cmd_start_args(apple_devices_target(kFallbackPackageFamily))),
      R"("cmd" /C start "" shell:AppsFolder\AppleInc.AppleDevices_nzyj5cx40ttqa!App)");
  EXPECT_EQ(windows_command_line("cmd", cmd_start_args(kStoreProductPage)),
            R"("cmd" /C start "" ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K)");
  const std::string report = R"(C:\Users\Ann Lee\Desktop\Pixmoor_Diagnostics_20261219_154318.json)";
  // As a list, the switch and the path are one argument without quotes. The full command line
  // quotes the path alone, after the comma, where the general rule would put the quotes around the
  // switch as well.
  EXPECT_EQ(platform::explorer_select_args(report), std::vector<std::string>{"/select," + report});
  EXPECT_EQ(
      platform::explorer_select_command_line(report),
      R"(explorer /select,"C:\Users\Ann Lee\Desktop\Pixmoor_Diagnostics_20261219_154318.json")");
}

TEST(WindowsCommandLine, QuotingGivesBackTheExactArgument) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\no\spaces\)", R"(C:\no\spaces\)"},
      {"two words", R"("two words")"},
      {R"(C:\with space\)", R"("C:\with space\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::quote_windows_argument(c.in), c.out) << c.in;
}

// A semicolon inside quotes belongs to the folder name. The quotes themselves and empty entries
// are dropped.
TEST(WindowsCommandLine, PathListsSplitOutsideQuotes) {
  EXPECT_EQ(platform::split_windows_path_list(R"(C:\a;"C:\b;c";;D:\d;)"),
            (std::vector<std::string>{R"(C:\a)", R"(C:\b;c)", R"(D:\d)"}));
  EXPECT_TRUE(platform::split_windows_path_list("").empty());
}

// The search takes its file test as a parameter; this one looks at the real disk.
bool real_file(const fs::path& p) { return fs::is_regular_file(p); }

TEST(FindWinget, LocalAppDataWinsThenThePathInOrder) {
  StandIns tools;
  const fs::path local = tools.root() / "local";
  const fs::path apps = local / "Microsoft" / "WindowsApps";
  const fs::path first = tools.root() / "first", second = tools.root() / "second";
  fs::create_directories(first);
  fs::create_directories(second / "winget.exe");  // a folder never counts
  fs::create_directories(apps);
  std::ofstream(first / "winget.exe") << "";
  // Three entries before the right one must be passed over: a relative folder, one where
  // winget.exe is itself a folder, and an empty entry.
  const std::string path_list = "relative:" + (second).string() + "::" + first.string();

  EXPECT_EQ(find_winget({local.string(), path_list, real_file}), first / "winget.exe");
  std::ofstream(apps / "winget.exe") << "";
  EXPECT_EQ(find_winget({local.string(), path_list, real_file}), apps / "winget.exe");
  fs::remove(apps / "winget.exe");
  // The folder now standing in the preferred place must not stop the search, which goes on to the
  // path list.
  fs::create_directories(apps / "winget.exe");
  EXPECT_EQ(find_winget({local.string(), path_list, real_file}), first / "winget.exe");
  // A relative entry is not searched even when nothing else is given.
  EXPECT_EQ(find_winget({std::nullopt, "relative", real_file}), std::nullopt);
  EXPECT_EQ(find_winget({std::nullopt, std::nullopt, real_file}), std::nullopt);
}

// After the underscore exactly 13 lower-case letters or digits are accepted, so the 12 of the ttq
// row fail. The name later becomes part of an argument to cmd, where a character such as & would
// start another command.
TEST(PackageFamily, OnlyTheAppleDevicesShapeIsAccepted) {
  struct Case {
    std::string out;
    std::optional<std::string> expected;
  } cases[] = {
      {"AppleInc.AppleDevices_nzyj5cx40ttqa\r\n   ", "AppleInc.AppleDevices_nzyj5cx40ttqa"},
      {"\u3000AppleInc.AppleDevices_0123456789abc\n", "AppleInc.AppleDevices_0123456789abc"},
      {"", std::nullopt},
      {" \r\n", std::nullopt},
      {"AppleInc.AppleDevices_NZYJ5CX40TTQA", std::nullopt},
      {"AppleInc.AppleDevices_nzyj5cx40ttq", std::nullopt},
      {"AppleInc.AppleDevices_nzyj5cx40ttqa&calc", std::nullopt},
      {"AppleInc.AppleDevices_nzyj5cx40tt\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(accepted_package_family(c.out), c.expected) << c.out;
}

TEST(WingetOutput, PhraseTableFirstRowFirst) {
  using Hit = std::optional<PhraseHit>;
  // Several phrases overlap, so the order of the table matters. An existing package line starts
  // with Found yet must give 85 and not 22, and a verified installer hash must give 56 although it
  // holds the word installer.
  struct Case {
    std::string line;
    Hit hit;
  } cases[] = {
      {"Found Apple Devices [9NP83LWLPZ9K] Version Unknown", PhraseHit{"downloading", 22}},
      {"2.00 MB / 180 MB", PhraseHit{"downloading", 38}},
      {"Successfully verified installer hash", PhraseHit{"installing", 56}},
      {"Verifying/Requesting package acquisition...", PhraseHit{"installing", 56}},
      {"Starting package install...", PhraseHit{"installing", 68}},
      {"STARTING PACKAGE INSTALL", PhraseHit{"installing", 68}},
      {"Successfully installed", PhraseHit{"activating", 88}},
      {"Found an existing package already installed.", PhraseHit{"activating", 85}},
      {"No applicable update found.", PhraseHit{"activating", 85}},
      {"已找到 Apple 设备", PhraseHit{"downloading", 22}},
      {"正在下载 12 MB", PhraseHit{"downloading", 38}},
      {"校验安装程序", PhraseHit{"installing", 56}},
      {"正在安装软件包", PhraseHit{"installing", 68}},
      {"已成功安装", PhraseHit{"activating", 88}},
      {"已安装", PhraseHit{"activating", 85}},
      // KELVIN SIGN lower-cases to an ASCII k.
      {"Starting pac\u212Aage install", PhraseHit{"installing", 68}},
      {"Found", std::nullopt},
      {"This package is provided through Microsoft Store.", std::nullopt},
      {"verified", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_winget_line(c.line), c.hit) << c.line;
  // Lines made of spinner strokes and blanks say nothing useful, so they must be told apart from
  // real text that merely begins with a stroke.
  EXPECT_TRUE(is_spinner_line("-"));
  EXPECT_TRUE(is_spinner_line("\\ |"));
  EXPECT_FALSE(is_spinner_line("- done"));
}

// The rows fit 25 plus 57 * s / 150, rounded down and held at 82. For 45 seconds that is 25 + 17 =
// 42. The cap stays below the 85 and 88 that winget's own closing lines report.
TEST(WingetOutput, TickerPercentsClimbTo82) {
  const std::pair<std::uint64_t, int> cases[] = {{0, 25},  {5, 26},   {10, 28},
                                                 {45, 42}, {150, 82}, {100000, 82}};
  for (auto [s, percent] : cases) EXPECT_EQ(ticker_percent(s), percent) << s;
}

TEST(WingetOutput, LinesEndAtLineFeedsWithOneCarriageReturnDropped) {
  std::vector<std::string> lines;
  // The limit of 8 bytes cuts a long line to its beginning, so too long a line arrives as too
  // long. The rest is dropped and does not become a line of its own.
  LineSplitter split([&](std::string_view line) { lines.emplace_back(line); }, 8);
  split.feed("a\r\nb\n");
  split.feed("\nlone\rcr\ntoo long a line\r");
  // The carriage return came in the chunk before and the line feed comes in this one; the pair
  // must still end a single line.
  split.feed("\nlast");
  // A last line without a line feed is handed over only here.
  split.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "lone\rcr", "too long", "last"}));
}

// Installs and queries against the stand-ins, with short limits.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python3_available()) GTEST_SKIP() << "python3 is needed";
    ::setenv("PATH", tools.bin().c_str(), 1);
    ::setenv("PIXMOOR_STANDIN_DIR", tools.state().c_str(), 1);
    ::setenv("LOCALAPPDATA", (tools.root() / "local").c_str(), 1);
    ::setenv("PIXMOOR_MUX_ADDRESS", ("unix:" + (tools.root() / "no-mux").string()).c_str(), 1);
    // Ten minutes is longer than any run here, so no time report slips into the expected stages.
    // The ticker test sets its own value.
    timing.tick = std::chrono::minutes(10);
    for (const char* role : {"powershell", "cmd"}) tools.install(role);
  }
  // This is the place below LOCALAPPDATA that the search tries first.
  fs::path install_winget() const {
    return tools.install("winget.exe", tools.root() / "local/Microsoft/WindowsApps");
  }

  // Keeps the progress frames beside the final answer, since a failure may appear in one and not
  // in the other.
  struct Run {
    std::vector<DriverInstallProgress> events;
    std::expected<DriverSetupStatus, std::string> answer;
    // Drops the texts and leaves stage and percent, so a whole run can be compared at once.
    Stages stages() const {
      Stages out;
      for (const auto& e : events) out.emplace_back(e.stage, e.percent);
      return out;
    }
  };

  Run install(bool preferZh = false) {
    // The callback shares ownership of the list and the mutex, so both stay valid even if it is
    // held longer than this function runs.
    auto events = std::make_shared<std::vector<DriverInstallProgress>>();
    auto mutex = std::make_shared<std::mutex>();
    auto answer = runtime::block_on(install_apple_driver(
        preferZh,
        [events, mutex](const DriverInstallProgress& p) {
          std::lock_guard lock(*mutex);
          events->push_back(p);
        },
        timing));
    // The list is copied under the same lock that the callback takes.
    std::lock_guard lock(*mutex);
    return {*events, answer};
  }

  StandIns tools;
  DriverTiming timing = [] {
    DriverTiming t = kDriverTiming.scaled(0.01);
    t.package_query = std::chrono::seconds(5);
    return t;
  }();
};

// No powershell scenario is written, so the package query finds nothing and winget has to run.
TEST_F(Tools, TheTypicalRunSendsEveryStageInOrder) {
  install_winget();
  tools.scenario("winget.scn",
                 "out Found Apple Devices [9NP83LWLPZ9K] Version Unknown\n"
                 "out   2.00 MB / 180 MB\nout -\nout Successfully verified installer hash\n"
                 "out Starting package install...\nout Successfully installed\nexit 0\n");
  const Run run = install();
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.stages(), kEveryStageOnce);
  EXPECT_EQ(run.events.back().message,
            "Apple Devices is installed and open: click Agree once and Pixmoor will "
            "auto-continue.");
  EXPECT_EQ(run.events[2].message,
            "Downloading official Apple Devices package from Microsoft Store…");
  EXPECT_EQ(run.events[0].publisher, "Apple Inc. (Microsoft Store)");
  // The run succeeds through winget's exit code, while the status still reports the package as not
  // found.
  EXPECT_EQ(run.answer->appleDevicesInstalled, false);
  // The arguments that reached the process are compared, not just those that were built.
  EXPECT_EQ(tools.calls("winget")[0]["argv"], nlohmann::json(winget_install_args()));
  // The app was opened with the fixed family: the query found nothing.
  EXPECT_EQ(tools.wait_calls("cmd", 1)[0]["argv"],
            nlohmann::json({"/C", "start", "", apple_devices_target(kFallbackPackageFamily)}));
}

// Progress may repeat but not go back. Both acquisition lines send 56, the size line would give 38
// after that and is dropped, and the existing package line's 85 is dropped after 88.
TEST_F(Tools, AnEqualPercentIsSentAgainALowerOneNot) {
  install_winget();
  tools.scenario("winget.scn",
                 "out Found Apple Devices [9NP83LWLPZ9K]\n"
                 "out This package is provided through Microsoft Store.\n"
                 "out Verifying/Requesting package acquisition...\n"
                 "out Verifying/Requesting package acquisition success\n"
                 "out   12.0 MB / 180 MB\nout Starting package install...\n"
                 "out Successfully installed\nout Found an existing package already installed.\n");
  const Run run = install(true);
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.stages(), (Stages{{"preparing", 10},
                                  {"downloading", 20},
                                  {"downloading", 22},
                                  {"installing", 56},
                                  {"installing", 56},
                                  {"installing", 68},
                                  {"activating", 88},
                                  {"activating", 90},
                                  {"done", 100}}));
  EXPECT_EQ(run.events[0].componentName, "Apple 官方「Apple 设备」(Apple Devices · 9NP83LWLPZ9K)");
  // The fourth frame is the first at 56, where the text changes from downloading to verifying.
  EXPECT_EQ(run.events[3].message, "正在安全校验并安装「Apple 设备」底层通信驱动…");
}

// The spinner and blank lines that follow on both streams must not push out the last real words.
// These came on standard error and are quoted trimmed, without the carriage return.
TEST_F(Tools, AFailedRunQuotesTheLastKeptLineInTheErrorFrameAndTheAnswer) {
  install_winget();
  std::string script;
  for (int i = 1; i <= 12; ++i) script += "out line " + std::to_string(i) + "\n";
  script += "out \\ |\nerr \\ |\nerr  0x8a150049 : last words \r\nerr   \nexit 1\n";
  tools.scenario("winget.scn", script);
  const Run run = install();
  const std::string text =
      "Automatic install did not complete (0x8a150049 : last words). Please click 'Open "
      "Microsoft Store' instead.";
  ASSERT_FALSE(run.answer);
  // The user sees the frame and the caller gets the answer, so both must carry the same text.
  EXPECT_EQ(run.answer.error(), text);
  EXPECT_EQ(run.stages(), (Stages{{"preparing", 10}, {"downloading", 20}, {"error", 0}}));
  EXPECT_EQ(run.events.back().message, text);
}

TEST_F(Tools, ANonZeroExitWithNothingPrintedLeavesTheBracketsEmpty) {
  install_winget();
  // The ff byte makes the first line invalid UTF-8. The success line after it would have sent 88,
  // and its absence from the stages shows that matching had ended.
  tools.scenario("winget.scn", "outraw 666f756e6420ff0a\nout Successfully installed\nexit 1\n");
  const Run run = install();
  ASSERT_FALSE(run.answer);
  // The invalid line stopped all matching and keeping on standard output.
  EXPECT_EQ(run.answer.error(),
            "Automatic install did not complete (). Please click 'Open Microsoft Store' instead.");
  EXPECT_EQ(run.stages(), (Stages{{"preparing", 10}, {"downloading", 20}, {"error", 0}}));
}

// The exit code alone does not decide. After a failure the package is looked up again, and finding
// it turns the run into a success.
TEST_F(Tools, ANonZeroExitCountsAsSuccessWhenTheAppIsThereAfterwards) {
  install_winget();
  tools.scenario("winget.scn", "err something odd\nexit 1\n");
  // The number ties this scenario to the second powershell call. The first query still finds
  // nothing, otherwise winget would not be started.
  tools.scenario("powershell.2.scn", "out AppleInc.AppleDevices_0123456789abc\r\n");
  const Run run = install();
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.stages(),
            (Stages{{"preparing", 10}, {"downloading", 20}, {"activating", 90}, {"done", 100}}));
}

TEST_F(Tools, AHangingWingetIsStoppedAtTheLimit) {
  install_winget();
  timing.winget_run = std::chrono::milliseconds(400);
  tools.scenario("winget.scn", "out Found it\nhang\n");
  const Run run = install(true);
  ASSERT_FALSE(run.answer);
  EXPECT_EQ(run.answer.error(), "微软商店下载超时，请尝试点击「手动打开微软商店」完成安装。");
  EXPECT_EQ(run.stages().back(), (std::pair<std::string, int>{"error", 0}));
  EXPECT_EQ(run.events.back().message, run.answer.error());
  const int pid = tools.calls("winget")[0]["pid"];
  // Signal 0 sends nothing and merely asks whether the process exists. A killed child that nobody
  // waited for would still be found, so this also checks that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(Tools, AFloodOnStandardErrorNeverStallsTheRun) {
  install_winget();
  // Three million bytes are far more than a pipe holds. If standard error were not read, the tool
  // would block while writing and never reach its success line.
  tools.scenario("winget.scn", "flood err 3000000\nout Successfully installed\nexit 0\n");
  const Run run = install();
  ASSERT_TRUE(run.answer) << run.answer.error();
  // The third frame follows preparing and the first downloading frame.
  EXPECT_EQ(run.stages()[2], (std::pair<std::string, int>{"activating", 88}));
}

// The helper inherits the ends of the pipes, so they do not close when winget exits. Waiting for
// the end of output would last as long as the helper does.
TEST_F(Tools, AHelperHoldingThePipesDelaysTheAnswerOnlyByTheDrainLimit) {
  install_winget();
  tools.scenario("winget.scn", "grandchild-hold 20000\nexit 1\n");
  const auto start = std::chrono::steady_clock::now();
  const Run run = install();
  // The bound leaves room for a slow machine but is shorter than the time the helper holds on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_FALSE(run.answer);
  EXPECT_EQ(run.stages().back(), (std::pair<std::string, int>{"error", 0}));
}

TEST_F(Tools, TheTickerReportsTimeWhileWingetRunsAndNothingFollowsTheEnd) {
  install_winget();
  timing.tick = std::chrono::milliseconds(40);
  // With a second shortened to 8 ms, the 40 ms tick stands for five seconds, and several ticks fit
  // into the tool's sleep.
  timing.second = std::chrono::milliseconds(8);
  tools.scenario("winget.scn", "sleep 600\nexit 0\n");
  const Run run = install();
  ASSERT_TRUE(run.answer) << run.answer.error();
  std::vector<DriverInstallProgress> ticks;
  // The tool prints nothing here, so a downloading frame above the opening 20 percent can come
  // only from the ticker.
  for (const auto& e : run.events)
    if (e.stage == "downloading" && e.percent > 20) ticks.push_back(e);
  ASSERT_FALSE(ticks.empty());
  EXPECT_TRUE(
      ticks[0].message.starts_with("Microsoft Store is downloading & installing Apple "
                                   "Devices (~180 MB, "));
  const Stages stages = run.stages();
  // The closing frames come in this order, with no time report between them or after them.
  EXPECT_EQ(stages[stages.size() - 2], (std::pair<std::string, int>{"activating", 90}));
  EXPECT_EQ(stages.back(), (std::pair<std::string, int>{"done", 100}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run.events.size(), stages.size());
}

// SetUp installs no winget, so the run stops before the downloading frame and sends the user to
// the store.
TEST_F(Tools, WithoutWingetTheErrorFrameTellsTheStore) {
  const Run run = install(true);
  const std::string text =
      "当前系统未内置 winget，请点击下方「手动打开微软商店」免费获取「Apple 设备」。";
  ASSERT_FALSE(run.answer);
  EXPECT_EQ(run.answer.error(), text);
  EXPECT_EQ(run.stages(), (Stages{{"preparing", 10}, {"error", 0}}));
  EXPECT_EQ(run.events.back().message, text);
}

TEST_F(Tools, AWingetThatCannotStartFailsWithoutAnErrorFrame) {
  const fs::path winget = install_winget();
  // Without the execute bit the search still finds a regular file, but starting it fails with
  // error 13.
  fs::permissions(winget, fs::perms::owner_read | fs::perms::owner_write);
  const Run run = install();
  ASSERT_FALSE(run.answer);
  EXPECT_EQ(run.answer.error(), "无法启动微软商店安装程序: Permission denied (os error 13)");
  // The last frame is still downloading, so a caller must take this failure from the answer and
  // not wait for an error frame.
  EXPECT_EQ(run.stages(), (Stages{{"preparing", 10}, {"downloading", 20}}));
}

TEST_F(Tools, AnInstalledAppIsOpenedWithItsOwnFamily) {
  // A name without a number serves the calls that have no scenario of their own, so the first
  // query already finds the app.
  tools.scenario("powershell.scn", "out AppleInc.AppleDevices_0123456789abc\n");
  const Run run = install();
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.stages(), (Stages{{"preparing", 10}, {"activating", 88}, {"done", 100}}));
  EXPECT_EQ(run.events.back().message,
            "Apple Devices opened. Click Agree in the Apple window — Pixmoor will detect it "
            "automatically.");
  // Index 3 follows /C, start and the empty title. The family found by the query is used here in
  // place of the fixed fallback.
  EXPECT_EQ(tools.wait_calls("cmd", 1)[0]["argv"][3],
            "shell:AppsFolder\\AppleInc.AppleDevices_0123456789abc!App");
  EXPECT_TRUE(tools.calls("winget").empty());
}

// Standard output alone decides. A good name counts even with exit code 1, while error text or
// invalid UTF-8 gives no package.
TEST_F(Tools, ThePackageQueryTrimsAndIgnoresStderrAndTheExitCode) {
  struct Case {
    std::string scenario;
    std::optional<std::string> expected;
  } cases[] = {
      {"out AppleInc.AppleDevices_nzyj5cx40ttqa\r\nout    \nexit 1\n",
       "AppleInc.AppleDevices_nzyj5cx40ttqa"},
      {"err Get-AppxPackage : not recognized\nexit 1\n", std::nullopt},
      {"outraw ff0a\n", std::nullopt},
  };
  for (const Case& c : cases) {
    tools.scenario("powershell.scn", c.scenario);
    EXPECT_EQ(runtime::block_on(query_apple_devices_package(timing)), c.expected) << c.scenario;
  }
  // Calls pile up over the three cases; the first stands for them all, as the arguments do not
  // depend on the scenario.
  EXPECT_EQ(tools.calls("powershell")[0]["argv"], nlohmann::json(package_query_args()));
}

// Callers that come while a query runs share the next one, which begins after they
// did; none takes the answer of the query that was already running when it came.
TEST_F(Tools, AHangingQueryIsEndedAtItsDeadlineAndSharedByConcurrentCallers) {
  using Answer = std::optional<std::string>;
  // Long enough for the two later callers to arrive while the first query is still hanging.
  timing.package_query = std::chrono::milliseconds(2000);
  // Only the first process hangs; the next one takes the scenario without a number and answers.
  tools.scenario("powershell.1.scn", "hang\n");
  tools.scenario("powershell.scn", "out AppleInc.AppleDevices_nzyj5cx40ttqa\n");
  auto later = [&]() -> runtime::Task<std::pair<Answer, Answer>> {
    using namespace asio::experimental::awaitable_operators;
    // Waits until the first process has recorded its call, so the two callers surely come during
    // that query. The loop ends after about 30 seconds even if no call appears.
    for (int i = 0; i < 3000 && tools.calls("powershell").empty(); ++i)
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    // The && operator runs both queries side by side and gives both results.
    auto [b, c] =
        co_await (query_apple_devices_package(timing) && query_apple_devices_package(timing));
    co_return std::pair(b, c);
  };
  auto all = [&]() -> runtime::Task<std::pair<Answer, std::pair<Answer, Answer>>> {
    using namespace asio::experimental::awaitable_operators;
    // The first query and the waiting pair run on the same loop, so a query that blocked its
    // thread would keep the pair from starting.
    auto [a, bc] = co_await (query_apple_devices_package(timing) && later());
    co_return std::pair(a, bc);
  };
  const auto start = std::chrono::steady_clock::now();
  const auto [a, bc] = runtime::block_on(all());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The first caller gets its own timed-out result and not the good answer of the later query.
  EXPECT_EQ(a, std::nullopt);
  EXPECT_EQ(bc.first, "AppleInc.AppleDevices_nzyj5cx40ttqa");
  EXPECT_EQ(bc.second, "AppleInc.AppleDevices_nzyj5cx40ttqa");
  const auto calls = tools.calls("powershell");
  // Three callers but two processes: the later pair shared one.
  ASSERT_EQ(calls.size(), 2u);
  // The answer may come before the killed process is fully gone, so up to about two seconds are
  // allowed.
  for (int i = 0; i < 200 && ::kill(calls[0]["pid"].get<int>(), 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(calls[0]["pid"].get<int>(), 0), 0);
}

// Starting cmd counts as success whatever it does afterwards, so the web page is used just when
// the start itself fails.
TEST_F(Tools, TheStoreFallsBackToTheWebPageOnlyWhenCmdCannotStart) {
  tools.install("xdg-open");
  ASSERT_TRUE(open_microsoft_store_apple_devices());
  EXPECT_EQ(tools.wait_calls("cmd", 1)[0]["argv"][3], std::string(kStoreProductPage));
  fs::remove(tools.bin() / "cmd");
  ASSERT_TRUE(open_microsoft_store_apple_devices());
  EXPECT_EQ(tools.wait_calls("xdg-open", 1)[0]["argv"],
            nlohmann::json({std::string(kStoreWebPage)}));
  fs::remove(tools.bin() / "xdg-open");
  // With both programs gone, the answer carries the system's error for a missing file, number 2.
  EXPECT_EQ(open_microsoft_store_apple_devices().error(),
            "无法打开微软应用商店: No such file or directory (os error 2)");
}

TEST_F(Tools, TheReportIsShownByExplorerElseTheFileManagerElseTheOpener) {
  const fs::path folder = tools.root() / "My Desk";
  fs::create_directories(folder);
  const fs::path file = folder / "report.json";
  tools.install("xdg-open");
  tools.install("gdbus");
  // Only the first gdbus call fails, which forces the last choice once.
  tools.scenario("gdbus.1.scn", "exit 1\n");  // no session bus
  ASSERT_TRUE(platform::reveal_file(file, std::chrono::seconds(5)));
  // The opener gets the folder and not the file, since opening the file would show its contents
  // instead of its place.
  EXPECT_EQ(tools.wait_calls("xdg-open", 1)[0]["argv"], nlohmann::json({folder.string()}));
  ASSERT_TRUE(platform::reveal_file(file, std::chrono::seconds(5)));
  const auto shown = tools.calls("gdbus");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["argv"][7], "org.freedesktop.FileManager1.ShowItems");
  // The argument is a list in GVariant text holding a file URI, in which the blank in My Desk
  // becomes %20.
  EXPECT_EQ(shown[1]["argv"][8], "['file://" + tools.root().string() + "/My%20Desk/report.json']");
  // Still one call, so a file manager that answered is not followed by the opener.
  EXPECT_EQ(tools.calls("xdg-open").size(), 1u);
  tools.install("explorer");
  ASSERT_TRUE(platform::reveal_file(file, std::chrono::seconds(5)));
  EXPECT_EQ(tools.wait_calls("explorer", 1)[0]["argv"],
            nlohmann::json({"/select," + file.string()}));
  // The gdbus count has not moved, so explorer is tried first and its success ends the search.
  EXPECT_EQ(tools.calls("gdbus").size(), 2u);
}

}  // namespace
}  // namespace pixmoor::driver
