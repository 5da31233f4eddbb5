// Signing in and the 6-digit code against the stand-in downloader.
#include "icloud/sign_in.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "engine_fixture.hpp"
#include "icloud/account.hpp"
#include "platform/os_error.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

}  // namespace

// Drives sign-in, code submission, cancel and logout against a scripted downloader. A test writes
// a scenario, makes the calls through the wrappers in SignInTest, then compares the result with
// the files on disk and the lines the downloader recorded. A login that returns `mfa_required`
// leaves its session waiting in the shared manager, and the next submit uses it up whatever the
// outcome, so a test that submits again must log in again first. Failures arrive in two forms: a
// result with status "error", or the error side of the `expected`. PrintTo sits outside the
// unnamed namespace so that GoogleTest finds it by argument-dependent lookup and prints results as
// JSON.
void PrintTo(const ICloudLoginResult& r, std::ostream* out) { *out << to_json(r).dump(); }

namespace {

// A prefix: the engine's last line is appended when there is one. After a silent exit or a hang
// the message is this text alone.
const std::string kNotCompleted =
    "登录未完成，请核对账号密码与地区（中国大陆选 cn / 海外选 com）。";
const std::string kCodeSent = "苹果已向你的设备发送 6 位验证码，请在弹窗中输入。";
const ICloudLoginResult kMfaRequired{"mfa_required", kCodeSent};

class SignInTest : public testing::EngineTest {
 protected:
  // The default user and domain are the ones `Standin::scenario` fills in, so a test that logs in
  // with another domain must put it in the scenario too.
  std::expected<ICloudLoginResult, std::string> login(const std::string& user = "user@example.com",
                                                      const std::string& password = "secret pw",
                                                      const std::string& domain = "cn") {
    return run(icloud_login(manager, user, password, domain, short_limits()));
  }
  std::expected<ICloudLoginResult, std::string> submit(const std::string& code) {
    return run(icloud_submit_mfa(manager, code, short_limits()));
  }
  // Asks the manager, not the process table. A session can be forgotten while its process still
  // runs, which is why tests also check `no_engine_left`.
  bool awaiting() { return run(icloud_status_snapshot(manager)).awaiting_mfa; }
  // Looks at every start recorded so far in the test, so it has to come after a login that really
  // ran the engine.
  void expect_secret_never_seen() {
    for (const auto& start : standin.records("start")) {
      EXPECT_FALSE(start["secret_in_argv"].get<bool>());
      EXPECT_FALSE(start["secret_in_environ"].get<bool>());
    }
  }
};

TEST_F(SignInTest, CodeFlowStoresTheAccountByteForByte) {
  standin.scenario({{"outcome", "code"},
                    {"password", " pa ss\t"},
                    {"expect_password", " pa ss\t"},
                    {"domain", "com"}});
  // The count belongs to a different account than the one signing in; its disappearance below
  // shows that a login drops cached counts of other accounts as well.
  run(store_count(manager, {"old", "cn"}, 9));
  // The user name is padded and ends up trimmed in the account file, while the blanks and the tab
  // of the password are part of it and must reach the engine unchanged.
  EXPECT_EQ(login("  user@example.com \t", " pa ss\t", "com"), kMfaRequired);
  EXPECT_TRUE(awaiting());
  EXPECT_EQ(run(cached_count_for(manager, {"old", "cn"})), std::nullopt) << "cache emptied";
  EXPECT_EQ(fs::status(standin.cookies()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(standin.account_file())) << "nothing stored before the code";

  // Spaces and hyphens are dropped before the code is checked and sent: " 12 34-56 " becomes
  // "123456".
  EXPECT_EQ(submit(" 12 34-56 "),
            (ICloudLoginResult{"authenticated", "验证成功，已安全保存本地登录凭证！"}));
  EXPECT_EQ(read_file(standin.account_file()),
            "{\n  \"username\": \"user@example.com\",\n  \"domain\": \"com\"\n}");
  EXPECT_FALSE(awaiting());
  auto passwords = standin.records("password");
  ASSERT_EQ(passwords.size(), 1u);
  EXPECT_EQ(passwords[0]["value"], " pa ss\t") << "sent untrimmed, as its first line";
  EXPECT_EQ(standin.records("code")[0]["value"], "123456");
  EXPECT_EQ(standin.records("start")[0]["stdin"], "pipe");
  expect_secret_never_seen();
  EXPECT_TRUE(standin.no_engine_left());
  // The first submit used up the session, so this one fails on the error side and not with a
  // result of status "error".
  EXPECT_EQ(submit("123456").error(), "当前没有等待验证码的会话，请重新点登录。");
}

TEST_F(SignInTest, WrongCodesAndTheirMessages) {
  struct Case {
    std::string stream;
    std::string line;
    std::string expected;
  };
  const std::string failed = "验证码验证失败，请重试";
  const std::string hint = "（请确认 6 位验证码有效，并核对账户区域 cn/com 是否匹配）";
  // The hint depends on the detail line: "failed to verify" brings it in, in capitals too, and
  // other lines follow the plain failure text directly.
  const std::vector<Case> cases = {
      {"stderr", "ERROR Failed to verify security code: Invalid code (-21669)",
       failed + hint + "。ERROR Failed to verify security code: Invalid code (-21669)"},
      {"stderr", "ERROR FAILED TO VERIFY", failed + hint + "。ERROR FAILED TO VERIFY"},
      {"stderr", "ERROR Something else", failed + "。ERROR Something else"},
      // Only standard output speaks: its last line is the detail; the prompt's phrase
      // "two-factor" there gives no hint, but the default prompt went to stdout too.
      {"stdout", "ERROR Something else", failed + "。ERROR Something else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    standin.scenario({{"outcome", "code"},
                      {"prompt", {{"stream", "stdout"}, {"text", "Enter the code: "}}},
                      {"verify_fail_stream", c.stream},
                      {"verify_fail_line", c.line}});
    // A wrong code ends the session, so each case needs a fresh login.
    ASSERT_EQ(login(), kMfaRequired);
    EXPECT_EQ(submit("654321"), (ICloudLoginResult{"error", c.expected}));
    EXPECT_FALSE(awaiting());
  }
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(SignInTest, RejectedCredentialsStopTheEngine) {
  for (const char* phrase :
       {"ERROR Invalid email/password combination.", "Failed login", "Failed to initiate SRP",
        "BAD CREDENTIALS", "code -20209", "code -900007"}) {
    SCOPED_TRACE(phrase);
    // After the reject line the engine neither exits nor heeds SIGTERM. The login must therefore
    // answer on the phrase itself and end the process with SIGKILL, or `no_engine_left` fails.
    standin.scenario({{"expect_password", "right"},
                      {"reject_line", phrase},
                      {"after_reject", "hang"},
                      {"ignore_sigterm", true}});
    EXPECT_EQ(login("user@example.com", "wrong"),
              (ICloudLoginResult{"error",
                                 "账号或密码错误，请核对后重试（注意选择正确的地区 cn/com）。"}));
  }
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(SignInTest, DirectSessionNeedsACookieOfTwentyOneBytes) {
  // The boundary from both sides: with 20 bytes the login is refused although the engine reports
  // completion, with 21 it is accepted. The account file is written only in the second case.
  standin.scenario({{"outcome", "session"}, {"cookie_bytes", 20}});
  EXPECT_EQ(login(), (ICloudLoginResult{"error", kNotCompleted + "INFO Authentication completed"}));
  EXPECT_FALSE(fs::exists(standin.account_file()));
  standin.scenario({{"outcome", "session"}, {"cookie_bytes", 21}});
  EXPECT_EQ(login(), (ICloudLoginResult{"authenticated", "iCloud 登录成功！"}));
  EXPECT_EQ(read_file(standin.account_file()),
            "{\n  \"username\": \"user@example.com\",\n  \"domain\": \"cn\"\n}");
  standin.scenario({{"outcome", "silent_exit"}, {"exit_code", 1}});
  EXPECT_EQ(login(), (ICloudLoginResult{"error", kNotCompleted}));
  EXPECT_FALSE(awaiting());
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(SignInTest, DeadlineAndExitWait) {
  // The streams stay open and silent here, so only the deadline from `short_limits` can end the
  // login.
  standin.scenario({{"outcome", "hang"}, {"ignore_sigterm", true}});
  EXPECT_EQ(login(), (ICloudLoginResult{"error", kNotCompleted}));
  // Streams closed, exit within the 3 s wait: signed in; after it: stopped.
  standin.scenario({{"outcome", "close_then_exit"}, {"linger_ms", 1500}});
  EXPECT_EQ(login()->status, "authenticated");
  // Clears what the successful run left, so the next result rests on its own run alone.
  fs::remove_all(standin.cookies());
  standin.scenario({{"outcome", "close_then_exit"}, {"linger_ms", 4500}});
  EXPECT_EQ(login(), (ICloudLoginResult{"error", kNotCompleted}));
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(SignInTest, PromptsSplitLateOrAfterAFlood) {
  // The prompt has to be recognised across separate reads. Split at 17, the second one arrives as
  // "Please enter VALI" and, 200 ms later, "DATION CODE"; neither part is enough alone, and the
  // capitals must match as well. The 1 MiB on each stream is far more than a pipe holds by
  // default, so both must be drained or the engine blocks before it prompts.
  const std::vector<nlohmann::json> scenarios = {
      {{"outcome", "code"}, {"prompt_split", {{"at", 20}, {"gap_ms", 200}}}},
      {{"outcome", "code"},
       {"prompt", {{"stream", "stderr"}, {"text", "Please enter VALIDATION CODE"}}},
       {"prompt_split", {{"at", 17}, {"gap_ms", 200}}}},
      {{"outcome", "code"}, {"preamble", {{"stderr_bytes", 1 << 20}, {"stdout_bytes", 1 << 20}}}},
      {{"outcome", "code"}, {"invalid_utf8", {{"stream", "stdout"}, {"at", "before_prompt"}}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.dump());
    standin.scenario(scenario);
    EXPECT_EQ(login(), kMfaRequired);
    EXPECT_EQ(submit("123456")->status, "authenticated");
  }
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(SignInTest, CodeRulesAndFailuresOfTheSubmission) {
  standin.scenario({{"outcome", "code"}});
  ASSERT_EQ(login(), kMfaRequired);
  // A malformed code is not a free retry: the waiting session is dropped along with it.
  EXPECT_EQ(submit("12345a"), (ICloudLoginResult{"error", "请输入完整的 6 位数字验证码。"}));
  EXPECT_FALSE(awaiting());
  ASSERT_EQ(login(), kMfaRequired);
  // Six characters, but 18 bytes of UTF-8 and no ASCII digit among them, so the check cannot rest
  // on counting characters.
  EXPECT_EQ(submit("１２３４５６")->message, "请输入完整的 6 位数字验证码。") << "full-width";
  // Seven digits are accepted and sent whole, so the length rule is not exactly six.
  standin.scenario({{"outcome", "code"}, {"expect_code", "1234567"}});
  ASSERT_EQ(login(), kMfaRequired);
  EXPECT_EQ(submit("1234567")->status, "authenticated");
  EXPECT_EQ(standin.records("code").back()["value"], "1234567");

  // The engine ended before the code: the write meets a closed pipe.
  standin.scenario({{"outcome", "code"}, {"exit_before_code", true}});
  ASSERT_EQ(login(), kMfaRequired);
  const pid_t pid = standin.records("start").back()["pid"].get<pid_t>();
  // Waits up to 5 s for the engine to end. Submitting earlier could still find the pipe's reading
  // end open, and the write would succeed instead of giving EPIPE.
  for (int i = 0; i < 500 && !testing::process_gone(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(submit("123456").error(), "提交验证码失败: " + platform::os_error_text(EPIPE));

  const std::string timeout = "验证码验证超时，请重新点登录获取新验证码。";
  standin.scenario({{"outcome", "code"}, {"after_code", "hang"}});
  ASSERT_EQ(login(), kMfaRequired);
  EXPECT_EQ(submit("123456")->message, timeout);
  standin.scenario({{"outcome", "code"}, {"after_code", "close_then_exit"}, {"linger_ms", 6000}});
  ASSERT_EQ(login(), kMfaRequired);
  EXPECT_EQ(submit("123456")->message, timeout) << "the 5 s exit wait";
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(SignInTest, CancelReplaceAndLogoutStopTheWholeTree) {
  // The helper inherits the pipes and holds them open, so the engine's death alone brings no end
  // of file. With SIGTERM ignored too, a stop that is polite or that merely waits for the streams
  // to close would not finish.
  const nlohmann::json waiting = {
      {"outcome", "code"}, {"ignore_sigterm", true}, {"grandchild", {{"mode", "keeps_pipes"}}}};
  standin.scenario(waiting);
  ASSERT_EQ(login(), kMfaRequired);
  run(cancel_pending_icloud_auth(manager));
  EXPECT_FALSE(awaiting());
  EXPECT_TRUE(standin.no_engine_left());

  nlohmann::json detached = waiting;
  // A helper that calls setsid leaves the engine's process group, so a signal to that group no
  // longer reaches it.
  detached["grandchild"]["mode"] = "setsid";
  standin.scenario(detached);
  ASSERT_EQ(login(), kMfaRequired);
  ASSERT_EQ(login(), kMfaRequired) << "a new sign-in replaces the waiting one";
  ASSERT_EQ(standin.records("start").size(), 3u);
  // Records pile up over the whole test: index 0 is the cancelled sign-in, 1 the session being
  // replaced, 2 its replacement.
  const pid_t first = standin.records("start")[1]["pid"].get<pid_t>();
  for (int i = 0; i < 500 && !testing::process_gone(first); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(testing::process_gone(first));
  // Puts a session and an account file in place so that the logout has something to delete.
  standin.sign_in();
  auto status = run(icloud_logout(manager));
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->awaiting_mfa);
  EXPECT_FALSE(status->logged_in);
  EXPECT_FALSE(fs::exists(standin.cookies()));
  EXPECT_FALSE(fs::exists(standin.account_file()));
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(SignInTest, ACancelWhileTheEngineIsReadStopsIt) {
  // The prompt stops after "Ent" for 800 ms, which leaves a window in which the login is still
  // reading.
  standin.scenario({{"outcome", "code"},
                    {"prompt", {{"stream", "stdout"}, {"text", "Enter the code: "}}},
                    {"prompt_split", {{"at", 3}, {"gap_ms", 800}}}});
  auto signing_in = std::async(std::launch::async, [&] { return login(); });
  // The password record shows that the engine is running and has its input; a cancel sent before
  // that could miss the sign-in altogether.
  while (standin.records("password").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run(cancel_pending_icloud_auth(manager));
  EXPECT_EQ(signing_in.get(), (ICloudLoginResult{"error", "登录已取消。"}));
  EXPECT_FALSE(awaiting());
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(SignInTest, TheSecretStaysOut) {
  standin.scenario({{"outcome", "echo_secret"}, {"password", "hunter2"}});
  auto result = login("user@example.com", "hunter2");
  ASSERT_TRUE(result);
  // The engine prints the password in its last line, and that line goes into the message, so it
  // must be masked first.
  EXPECT_EQ(result->message, kNotCompleted + "ERROR login failed for ***");
  expect_secret_never_seen();
  // The password travels as one line of standard input; a line break would cut it in two.
  EXPECT_EQ(login("user@example.com", "two\nlines").error(), "密码中不能包含换行符，请重新输入。");
  EXPECT_EQ(standin.records("start").size(), 1u) << "refused before anything starts";
}

TEST_F(SignInTest, FailuresBeforeTheEngineRunsTouchNeitherSlot) {
  standin.scenario({{"outcome", "code"}});
  ASSERT_EQ(login(), kMfaRequired);
  run(store_count(manager, {"user@example.com", "cn"}, 5));
  // The search for the engine comes before the waiting session is touched, so the old sign-in
  // survives this failure.
  fs::remove(standin.bin() / "icloudpd");
  EXPECT_EQ(login().error(), "未找到 iCloud 同步引擎 (icloudpd)");
  EXPECT_TRUE(awaiting());
  testing::Standin::install(standin.bin() / "icloudpd", fs::perms(0644));
  // Not executable: found (it is a regular file) but it cannot start.
  fs::remove_all(standin.cookies());
  // Creating the cookie folder now fails with ENOTDIR. That step also precedes the cancelling, so
  // the old session still waits.
  write_file(standin.cookies(), "a file where the folder belongs");
  EXPECT_EQ(login().error(), platform::os_error_text(ENOTDIR));
  EXPECT_TRUE(awaiting());
  fs::remove(standin.cookies());
  EXPECT_EQ(login().error(), "无法启动 iCloud 认证: " + platform::os_error_text(EACCES));
  EXPECT_FALSE(awaiting()) << "a sign-in that got as far as starting cancelled the old one";
  EXPECT_TRUE(standin.no_engine_left());

  // The guard lives to the end of the test, as a running download would hold the lock. Login and
  // logout both refuse at once instead of waiting for it.
  auto held_by_a_download = manager.account->try_lock();
  ASSERT_TRUE(held_by_a_download);
  EXPECT_EQ(login().error(), "iCloud 同步进行中，请在备份完成后再试");
  EXPECT_EQ(run(icloud_logout(manager)).error(), "iCloud 同步进行中，请在备份完成后再试");
}

}  // namespace
}  // namespace pixmoor::icloud
