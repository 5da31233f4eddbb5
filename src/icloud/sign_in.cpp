#include "icloud/sign_in.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "icloud/account.hpp"
#include "icloud/output_pipes.hpp"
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

// The engine may print what it was given; the password never reaches a message.
std::string without_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
    text.replace(at, secret.size(), "***");
  return text;
}

runtime::Task<Result> login_run(state::ICloudManager manager, std::filesystem::path engine,
                                std::string username, std::string password, std::string region,
                                EngineLimits limits) {
  const std::uint64_t generation = manager.cancel_generation->load();
  EngineCommand command = new_icloud_engine_command(engine);
  command.args = sign_in_arguments(region, icloud_cookie_dir(), username);
  auto started =
      start_engine(command, {.pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true});
  if (!started) co_return std::unexpected("无法启动 iCloud 认证: " + started.error());
  platform::Child child = std::move(*started);
  const auto deadline = Clock::now() + limits.sign_in_deadline;
  if (!child.stdin_pipe()) {
    co_await kill_icloud_engine(child);
    co_return std::unexpected("无法建立认证通道");
  }
  if (!child.stdout_pipe() || !child.stderr_pipe()) {
    co_await kill_icloud_engine(child);
    co_return std::unexpected(!child.stdout_pipe() ? "无法读取认证输出" : "无法读取认证错误流");
  }
  platform::UniqueFd code_input = std::move(child.stdin_pipe());
  // A password the engine refuses to read is its business: it then ends on its own.
  (void)platform::write_all(code_input.get(), password + "\n");

  OutputPipes pipes(co_await asio::this_coro::executor, std::move(child.stdout_pipe()),
                    std::move(child.stderr_pipe()), child.exit_fd());
  AuthSignalTracker signals;
  LastLineTracker last_line;
  std::optional<Result> answer;
  auto on_piece = [&](Piece& piece) -> runtime::Task<bool> {
    const std::string text = platform::to_utf8_lossy(piece.bytes);
    last_line.feed(text);
    const EngineAuthSignal signal = signals.feed(text);
    if (signal == EngineAuthSignal::Rejected) {
      co_await kill_icloud_engine(child);
      answer = error(kBadCredentials);
      co_return false;
    }
    if (signal != EngineAuthSignal::NeedsCode) co_return true;
    // A prompt from an engine that already ended (a usage text, say) waits for nothing.
    if (auto ended = child.try_wait(); !ended || *ended) co_return true;
    auto guard = co_await manager.pending->mutex.lock();
    if (manager.cancel_generation->load() != generation) {
      guard.release();
      co_await kill_icloud_engine(child);
      answer = error(kCancelled);
      co_return false;
    }
    if (auto replaced = std::exchange(manager.pending->value, {}))
      co_await kill_icloud_engine(replaced->engine);
    manager.pending->value = state::PendingIcloudAuth{.engine = std::move(child),
                                                      .code_input = std::move(code_input),
                                                      .output = pipes.release(Stream::out),
                                                      .error_output = pipes.release(Stream::err),
                                                      .username = username,
                                                      .domain = region};
    answer = ICloudLoginResult{"mfa_required", kCodeSent};
    co_return false;
  };
  (void)co_await read_until_end(pipes, deadline, limits.pipe_grace, on_piece);
  if (answer) co_return *answer;
  code_input.reset();

  auto exited = co_await wait_engine_exit(child, limits.sign_in_exit_wait);
  co_await kill_icloud_engine(child);  // the engine if it still runs, else helpers it left
  if (exited && exited->success() && icloud_session_present()) {
    if (auto saved = save_icloud_account(username, region); !saved)
      co_return std::unexpected(saved.error());
    co_await clear_count_cache(manager);
    co_return ICloudLoginResult{"authenticated", kSignedIn};
  }
  co_return error(kNotCompleted + without_secret(last_line.last(), password));
}

runtime::Task<Result> submit_run(state::ICloudManager manager, std::string code,
                                 EngineLimits limits) {
  std::optional<state::PendingIcloudAuth> pending;
  {
    auto guard = co_await manager.pending->mutex.lock();
    pending = std::exchange(manager.pending->value, {});
  }
  if (!pending) co_return std::unexpected("当前没有等待验证码的会话，请重新点登录。");
  std::string digits;
  for (char c : code)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() < 6) {
    co_await kill_icloud_engine(pending->engine);
    co_return error(kIncompleteCode);
  }
  if (auto written = platform::write_all(pending->code_input.get(), digits + "\n"); !written) {
    co_await kill_icloud_engine(pending->engine);
    co_return std::unexpected("提交验证码失败: " + platform::os_error_text(written.error()));
  }
  pending->code_input.reset();
  const auto deadline = Clock::now() + limits.code_deadline;

  OutputPipes pipes(co_await asio::this_coro::executor, std::move(pending->output),
                    std::move(pending->error_output), pending->engine.exit_fd());
  std::string texts[2];
  auto on_piece = [&](Piece& piece) -> runtime::Task<bool> {
    texts[static_cast<std::size_t>(piece.stream)] += platform::to_utf8_lossy(piece.bytes);
    co_return true;
  };
  const bool timed_out = co_await read_until_end(pipes, deadline, limits.pipe_grace, on_piece);
  std::optional<platform::ExitStatus> exited;
  if (!timed_out) exited = co_await wait_engine_exit(pending->engine, limits.code_exit_wait);
  co_await kill_icloud_engine(pending->engine);
  if (!exited) co_return error(kCodeTimeout);
  const std::string& out = texts[0];
  const std::string& err = texts[1];
  if (exited->success() && icloud_session_present()) {
    if (auto saved = save_icloud_account(pending->username, pending->domain); !saved)
      co_return std::unexpected(saved.error());
    co_await clear_count_cache(manager);
    co_return ICloudLoginResult{"authenticated", kCodeAccepted};
  }
  std::string detail = last_output_line(err);
  if (detail.empty()) detail = last_output_line(out);
  const std::string both = platform::ascii_lower(err + "\n" + out);
  const bool hint = std::ranges::any_of(
      std::initializer_list<std::string_view>{"failed to verify", "invalid", "verification code",
                                              "-21669"},
      [&](std::string_view phrase) { return both.find(phrase) != std::string::npos; });
  co_return error(std::string(kCodeFailed) + (hint ? kCodeHint : "") + "。" + detail);
}

}  // namespace

nlohmann::ordered_json to_json(const ICloudLoginResult& result) {
  return {{"status", result.status}, {"message", result.message}};
}

runtime::Task<Result> icloud_login(state::ICloudManager manager, std::string username,
                                   std::string password, std::string domain, EngineLimits limits) {
  if (auto refused = refuse_while_syncing(manager)) co_return std::unexpected(*refused);
  // The password is the first line of the engine's input: a line break would cut it.
  if (password.find_first_of("\r\n") != std::string::npos)
    co_return std::unexpected("密码中不能包含换行符，请重新输入。");
  auto engine = locate_icloud_engine();
  if (!engine) co_return std::unexpected("未找到 iCloud 同步引擎 (icloudpd)");
  if (auto created = create_cookie_dir(); !created) co_return std::unexpected(created.error());
  co_await cancel_pending_icloud_auth(manager);
  co_await clear_count_cache(manager);
  std::string trimmed(platform::trim_unicode_whitespace(username));
  co_return co_await on_own_strand(login_run(manager, std::move(*engine), std::move(trimmed),
                                             std::move(password), normalize_domain(domain),
                                             limits));
}

runtime::Task<Result> icloud_submit_mfa(state::ICloudManager manager, std::string code,
                                        EngineLimits limits) {
  co_return co_await on_own_strand(submit_run(std::move(manager), std::move(code), limits));
}

}  // namespace pixmoor::icloud
