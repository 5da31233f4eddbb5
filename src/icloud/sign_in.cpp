#include "icloud/sign_in.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "icloud/account.hpp"
#include "icloud/engine_run.hpp"
#include "platform/bounded_text.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::icloud {
namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<ICloudLoginResult, std::string>;

const char* const kCodeSent = "苹果已向你的设备发送 6 位验证码，请在弹窗中输入。";
const char* const kBadCredentials = "账号或密码错误，请核对后重试（注意选择正确的地区 cn/com）。";
const char* const kSignedIn = "iCloud 登录成功！";
const char* const kNotCompleted =
    "登录未完成，请核对账号密码与地区（中国大陆选 cn / 海外选 com）。";
const char* const kCancelled = "登录已取消。";
const char* const kIncompleteCode = "请输入完整的 6 位数字验证码。";
const char* const kCodeTimeout = "验证码验证超时，请重新点登录获取新验证码。";
const char* const kCodeAccepted = "验证成功，已安全保存本地登录凭证！";
const char* const kCodeFailed = "验证码验证失败，请重试";
const char* const kCodeHint = "（请确认 6 位验证码有效，并核对账户区域 cn/com 是否匹配）";

ICloudLoginResult error(std::string message) { return {"error", std::move(message)}; }

// How often a sign-in in flight looks whether it was cancelled.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// Waits at most `limit` for the engine's exit, in short steps, giving up at a cancel.
template <class Cancelled>
runtime::Task<std::optional<platform::ExitStatus>> wait_exit_unless(EngineRun& engine,
                                                                    std::chrono::milliseconds limit,
                                                                    Cancelled cancelled) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto exited = co_await engine.wait_exit(std::clamp(left, {}, kCancelPoll));
    if (exited || cancelled() || Clock::now() >= until) co_return exited;
  }
}

runtime::Task<Result> login_run(ICloudManager manager, std::filesystem::path engine,
                                std::string username, std::string password, std::string region,
                                std::uint64_t generation, EngineLimits limits) {
  auto cancelled = [&] { return manager.cancel_generation->load() != generation; };
  EngineCommand command = new_icloud_engine_command(engine);
  command.args = sign_in_arguments(region, icloud_cookie_dir(), username);
  // What this run's engine writes into the cookie folder goes again when it is cancelled.
  const CookieFolderState cookies_before = cookie_folder_state();
  auto started = co_await EngineRun::start(command, {.with_input = true,
                                                     .cannot_start = "无法启动 iCloud 认证: ",
                                                     .no_input = "无法建立认证通道",
                                                     .no_output = "无法读取认证输出",
                                                     .no_error_output = "无法读取认证错误流"});
  if (!started) co_return std::unexpected(started.error());
  EngineRun run = std::move(*started);
  const auto deadline = Clock::now() + limits.sign_in_deadline;
  // From here on only the mask is kept: it finds the password in what the engine says.
  const platform::SecretMask password_mask(password);
  // A password the engine refuses to read is its business: it then ends on its own.
  // Its line end is written apart, so that no copy of it is made.
  if (platform::write_all(run.input().get(), password))
    (void)platform::write_all(run.input().get(), std::string_view("\n"));
  OPENSSL_cleanse(password.data(), password.size());
  password.clear();
  auto cancelled_ending = [&]() -> runtime::Task<ICloudLoginResult> {
    co_await run.stop();
    remove_cookies_written_since(cookies_before);
    co_return error(kCancelled);
  };

  AuthSignalTracker signals;
  LastLineTracker last_line;
  std::optional<Result> answer;
  auto on_piece = [&](Piece& piece) -> runtime::Task<bool> {
    const std::string text = platform::to_utf8_lossy(piece.bytes);
    last_line.feed(text);
    const EngineAuthSignal signal = signals.feed(text);
    if (signal == EngineAuthSignal::Rejected) {
      co_await run.stop();
      answer = error(kBadCredentials);
      co_return false;
    }
    if (signal != EngineAuthSignal::NeedsCode) co_return true;
    // A prompt from an engine that already ended (a usage text, say) waits for nothing.
    if (auto ended = run.try_wait(); !ended || *ended) co_return true;
    auto guard = co_await manager.pending->mutex.lock();
    if (cancelled()) {
      guard.release();
      answer = co_await cancelled_ending();
      co_return false;
    }
    if (auto replaced = std::exchange(manager.pending->value, {})) co_await replaced->engine.stop();
    run.park();
    manager.pending->value = PendingIcloudAuth{.engine = std::move(run),
                                               .username = username,
                                               .domain = region,
                                               .password_mask = password_mask};
    answer = ICloudLoginResult{"mfa_required", kCodeSent};
    co_return false;
  };
  (void)co_await read_until_end(run.output(), deadline, limits.pipe_grace, on_piece, cancelled,
                                kCancelPoll);
  if (answer) co_return *answer;
  if (cancelled()) co_return co_await cancelled_ending();
  run.input().reset();

  auto exited = co_await wait_exit_unless(run, limits.sign_in_exit_wait, cancelled);
  co_await run.stop();  // the engine if it still runs, else helpers it left
  if (cancelled()) co_return co_await cancelled_ending();
  if (exited && exited->success() && icloud_session_present()) {
    if (auto saved = save_icloud_account(username, region); !saved)
      co_return std::unexpected(saved.error());
    co_await clear_count_cache(manager);
    co_return ICloudLoginResult{"authenticated", kSignedIn};
  }
  co_return error(kNotCompleted + password_mask.hide(last_line.last()));
}

// The code step keeps of each stream its last part, and whether a hint phrase passed.
struct CodeStepStream {
  static constexpr std::string_view kHintPhrases[] = {"failed to verify", "invalid",
                                                      "verification code", "-21669"};
  platform::TextTail tail;
  PhraseWatch hint{kHintPhrases};
  void feed(std::string_view text) {
    tail.append(text);
    hint.feed(text);
  }
};

runtime::Task<Result> submit_run(ICloudManager manager, std::string code, EngineLimits limits) {
  std::optional<PendingIcloudAuth> pending;
  {
    auto guard = co_await manager.pending->mutex.lock();
    pending = std::exchange(manager.pending->value, {});
  }
  if (!pending) co_return std::unexpected("当前没有等待验证码的会话，请重新点登录。");
  std::string digits;
  for (char c : code)
    if (c >= '0' && c <= '9') digits += c;
  EngineRun& run = pending->engine;
  if (digits.size() < 6) {
    co_await run.stop();
    co_return error(kIncompleteCode);
  }
  if (auto written = platform::write_all(run.input().get(), digits + "\n"); !written) {
    co_await run.stop();
    co_return std::unexpected("提交验证码失败: " + platform::os_error_text(written.error()));
  }
  run.input().reset();
  const auto deadline = Clock::now() + limits.code_deadline;
  co_await run.resume();
  CodeStepStream streams[2];
  auto on_piece = [&](Piece& piece) -> runtime::Task<bool> {
    streams[static_cast<std::size_t>(piece.stream)].feed(platform::to_utf8_lossy(piece.bytes));
    co_return true;
  };
  const bool timed_out =
      co_await read_until_end(run.output(), deadline, limits.pipe_grace, on_piece);
  std::optional<platform::ExitStatus> exited;
  if (!timed_out) exited = co_await run.wait_exit(limits.code_exit_wait);
  co_await run.stop();
  if (!exited) co_return error(kCodeTimeout);
  const CodeStepStream& out = streams[0];
  const CodeStepStream& err = streams[1];
  if (exited->success() && icloud_session_present()) {
    if (auto saved = save_icloud_account(pending->username, pending->domain); !saved)
      co_return std::unexpected(saved.error());
    co_await clear_count_cache(manager);
    co_return ICloudLoginResult{"authenticated", kCodeAccepted};
  }
  std::string detail = last_output_line(err.tail.text());
  if (detail.empty()) detail = last_output_line(out.tail.text());
  const bool hint = err.hint.seen() || out.hint.seen();
  co_return error(std::string(kCodeFailed) + (hint ? kCodeHint : "") + "。" +
                  pending->password_mask.hide(detail));
}

}  // namespace

nlohmann::ordered_json to_json(const ICloudLoginResult& result) {
  return {{"status", result.status}, {"message", result.message}};
}

runtime::Task<Result> icloud_login(ICloudManager manager, std::string username,
                                   std::string password, std::string domain, EngineLimits limits) {
  // Only tried: two sign-ins may overlap, and the later one to see a code prompt wins.
  if (auto account = try_take_account(manager); !account)
    co_return std::unexpected(account.error());
  // The password is the first line of the engine's input: a line break would cut it.
  if (password.find_first_of("\r\n") != std::string::npos)
    co_return std::unexpected("密码中不能包含换行符，请重新输入。");
  auto engine = locate_icloud_engine();
  if (!engine) co_return std::unexpected("未找到 iCloud 同步引擎 (icloudpd)");
  if (auto created = create_cookie_dir(); !created) co_return std::unexpected(created.error());
  // Our own cancel below is the one this run counts from; any later one stops it.
  const std::uint64_t generation = manager.cancel_generation->load() + 1;
  co_await cancel_pending_icloud_auth(manager);
  co_await clear_count_cache(manager);
  std::string trimmed(platform::trim_unicode_whitespace(username));
  co_return co_await on_own_strand(login_run(manager, std::move(*engine), std::move(trimmed),
                                             std::move(password), normalize_domain(domain),
                                             generation, limits));
}

runtime::Task<Result> icloud_submit_mfa(ICloudManager manager, std::string code,
                                        EngineLimits limits) {
  co_return co_await on_own_strand(submit_run(std::move(manager), std::move(code), limits));
}

}  // namespace pixmoor::icloud
