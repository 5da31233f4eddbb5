/*
 * Installs the Apple Devices package through winget and reports progress on the way.
 * install_apple_driver looks at the present state first and takes a short cut when the service
 * runs or the package is there. Otherwise it starts winget and two detached tasks, one reading the
 * output and one sending timed progress; all three share an InstallRun, whose lock and flags
 * decide who may still send. After the exit it stops the ticker, waits a limited time for the
 * reader's last lines, reads the state again, and either fails or opens the app and sends the
 * final event.
 */
#include "driver/install.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "driver/apple_devices.hpp"
#include "driver/child_io.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace pixmoor::driver {
namespace {

using Clock = std::chrono::steady_clock;

// The views refer to string literals, so a Text can be copied freely and outlives any task that
// uses it.
struct Text {
  std::string_view zh;
  std::string_view en;
  std::string_view pick(bool preferZh) const { return preferZh ? zh : en; }
};

constexpr Text kComponent{"Apple 官方「Apple 设备」(Apple Devices · 9NP83LWLPZ9K)",
                          "Official Apple Devices (Microsoft Store · 9NP83LWLPZ9K)"};
constexpr std::string_view kPublisher = "Apple Inc. (Microsoft Store)";
constexpr Text kPurpose{
    "为 Windows 提供苹果官方 USB / Wi-Fi 通信驱动，用于安全识别 iPhone、读取相册索引并无损导出原片",
    "Provides Apple's official Windows USB/Wi-Fi driver to safely detect your iPhone and transfer "
    "original photos & videos"};

constexpr Text kPreparing{"正在检查当前系统环境与微软商店组件…",
                          "Checking Windows environment and Microsoft Store installer…"};
constexpr Text kAlreadyRunning{"苹果官方驱动已在运行，可以直接连接 iPhone！",
                               "Apple official driver is already running and ready!"};
constexpr Text kAlreadyInstalled{
    "检测到「Apple 设备」已安装，正在为你打开苹果官方窗口（请在弹出窗口点「同意」激活通信服务）…",
    "Apple Devices is already installed. Opening it now — click Agree to activate the driver "
    "service…"};
constexpr Text kNoWinget{
    "当前系统未内置 winget，请点击下方「手动打开微软商店」免费获取「Apple 设备」。",
    "winget is unavailable on this PC. Click 'Open Microsoft Store' below to install Apple Devices "
    "for free."};
constexpr Text kConnecting{
    "正在连接微软应用商店，请求下载 Apple Inc. 官方免费组件「Apple 设备」(9NP83LWLPZ9K)…",
    "Connecting to Microsoft Store to download official Apple Devices (9NP83LWLPZ9K) by Apple "
    "Inc.…"};
constexpr std::string_view kCannotStart = "无法启动微软商店安装程序: ";
constexpr Text kTimedOut{"微软商店下载超时，请尝试点击「手动打开微软商店」完成安装。",
                         "Microsoft Store download timed out. Please try 'Open Microsoft Store' "
                         "manually."};
constexpr std::string_view kWaitFailed = "安装进程异常中断: ";
constexpr Text kIncomplete{
    "自动安装未完成（{}），请改用「手动打开微软商店」安装「Apple 设备」。",
    "Automatic install did not complete ({}). Please click 'Open Microsoft Store' instead."};
constexpr Text kInstalled{
    "「Apple "
    "设备」已安装成功！正在自动打开苹果官方窗口，请在弹出的界面点一次「同意」即可激活通信服务…",
    "Apple Devices installed! Opening Apple Devices now — click Agree once to activate the "
    "service…"};
constexpr Text kActiveAfterOpen{"苹果官方通信服务已激活！",
                                "Apple mobile device service is active!"};
constexpr Text kReadyAfterInstall{"苹果官方通信服务已就绪！", "Apple device service is ready!"};
constexpr Text kAgreeAfterOpen{
    "已打开「Apple 设备」，请在新窗口点击「同意」，完成后这里会自动绿灯进入下一步。",
    "Apple Devices opened. Click Agree in the Apple window — Pixmoor will detect it "
    "automatically."};
constexpr Text kAgreeAfterInstall{
    "「Apple 设备」安装完成并已打开：请点「同意」，激活后本页会自动进入连接界面。",
    "Apple Devices is installed and open: click Agree once and Pixmoor will auto-continue."};
constexpr Text kTicking{
    "微软应用商店正在后台下载并安装 Apple 官方「Apple 设备」（约 180 MB，已用时 {} 秒，通常需 1–3 "
    "分钟）…",
    "Microsoft Store is downloading & installing Apple Devices (~180 MB, {}s elapsed — typically "
    "1–3 min)…"};
constexpr Text kReaderDownloading{"正在从微软官方商店下载 Apple 官方「Apple 设备」安装包…",
                                  "Downloading official Apple Devices package from Microsoft "
                                  "Store…"};
constexpr Text kReaderInstalling{"正在安全校验并安装「Apple 设备」底层通信驱动…",
                                 "Verifying and installing Apple Devices communication driver…"};
constexpr Text kReaderActivating{"安装即将完成，正在准备激活苹果官方通信服务…",
                                 "Finishing installation and preparing Apple device service…"};

// Fills only the first "{}" and inserts the value as it is, so braces in a line of winget output
// are not taken for format marks.
std::string fill(std::string_view pattern, std::string_view value) {
  std::string text(pattern);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// A phrase marked lower_cased must itself be written in lower case, or it can never match.
struct Phrase {
  std::string_view text;
  bool lower_cased;  // looked for in the lower-cased line, else in the line as read
};

struct PhraseRow {
  std::vector<Phrase> phrases;
  PhraseHit hit;
};

// The order of rows is the precedence, from the latest stage to the earliest: "Found Apple
// Devices, downloading" holds phrases of two rows and counts as downloading at 38, not as found at
// 22. A new row belongs where its percent fits.
const std::vector<PhraseRow>& phrase_table() {
  static const std::vector<PhraseRow> rows = {
      {{{"successfully installed", true}, {"已成功安装", false}}, {"activating", 88}},
      {{{"already installed", true}, {"已安装", false}, {"no applicable update", true}},
       {"activating", 85}},
      {{{"starting package install", true}, {"installing", true}, {"正在安装", false}},
       {"installing", 68}},
      {{{"verifying", true}, {"hash", true}, {"校验", false}}, {"installing", 56}},
      {{{"downloading", true}, {"mb /", true}, {"正在下载", false}}, {"downloading", 38}},
      {{{"found ", true}, {"已找到", false}}, {"downloading", 22}},
  };
  return rows;
}

// Unicode lower case as far as it can produce the table's ASCII phrases: ASCII letters,
// and the two other code points whose lower case holds one (KELVIN SIGN and the
// dotted capital I); everything else is kept as it is.
std::string lower_cased(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const platform::Utf8Char c = platform::decode_utf8_char(line.substr(i));
    if (c.code_point == U'\u212A') {
      out += 'k';
    } else if (c.code_point == U'\u0130') {
      // This lower case is two code points, an i and a combining dot, so a phrase with more
      // letters after its i does not match across it.
      out += "i\u0307";
    } else if (c.length == 1 && line[i] >= 'A' && line[i] <= 'Z') {
      out += static_cast<char>(line[i] - 'A' + 'a');
    } else {
      out.append(line.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

// Any stage other than the first two gets the activating text; the phrase table uses just these
// three stages.
std::string_view reader_message(std::string_view stage, bool preferZh) {
  if (stage == "downloading") return kReaderDownloading.pick(preferZh);
  if (stage == "installing") return kReaderInstalling.pick(preferZh);
  return kReaderActivating.pick(preferZh);
}

using Tail = std::vector<std::string>;
using TailChannel = asio::experimental::concurrent_channel<void(asio::error_code, Tail)>;

// One install run as its three tasks share it. Every event goes out under one lock: the
// final one closes the run, the ticker sends only while the stop flag is clear, and the
// reader only while its output is still awaited, so nothing follows the final event.
class InstallRun {
 public:
  InstallRun(bool preferZh, ProgressSink sink, DriverTiming timing)
      : preferZh(preferZh), timing(timing), sink_(std::move(sink)) {}

  const bool preferZh;
  const DriverTiming timing;
  // Atomic because the ticker also reads it without holding the lock.
  std::atomic<bool> stop{false};

  void send(std::string_view stage, std::uint8_t percent, std::string_view message) {
    std::lock_guard lock(mutex_);
    if (!closed_) deliver(stage, percent, message);
  }
  void send(std::string_view stage, std::uint8_t percent, Text message) {
    send(stage, percent, message.pick(preferZh));
  }
  // The run closes under the same lock as the delivery, so a task waiting to send finds it closed.
  // A second final event is dropped.
  void send_final(std::string_view stage, std::uint8_t percent, std::string_view message) {
    std::lock_guard lock(mutex_);
    if (!closed_) deliver(stage, percent, message);
    closed_ = true;
  }
  // `stop` is tested again here because it may have been set after the ticker's own test, while it
  // was waiting for the lock.
  void send_tick(std::uint8_t percent, std::string_view message) {
    std::lock_guard lock(mutex_);
    if (!closed_ && !stop) deliver("downloading", percent, message);
  }
  void send_from_reader(std::string_view stage, std::uint8_t percent, std::string_view message) {
    std::lock_guard lock(mutex_);
    if (!closed_ && reader_heard_) deliver(stage, percent, message);
  }
  // The reader's later lines are no longer part of the run.
  void stop_hearing_reader() {
    // A reader event being delivered holds this lock, so once this returns none is under way and
    // none can follow.
    std::lock_guard lock(mutex_);
    reader_heard_ = false;
  }

  // The error event and the command's error: one text in either language.
  std::unexpected<std::string> fail(std::string text) {
    // Both helper tasks are silenced before the final event goes out. If the run is already
    // closed, the caller still gets the error, but no second event is sent.
    stop = true;
    stop_hearing_reader();
    send_final("error", 0, text);
    return std::unexpected(std::move(text));
  }

 private:
  // The caller holds mutex_, which keeps events in order. The sink therefore runs under the lock
  // and must not call back into this run, as the mutex is not recursive.
  void deliver(std::string_view stage, std::uint8_t percent, std::string_view message) {
    sink_(make_driver_install_progress(stage, percent, preferZh, message));
  }

  ProgressSink sink_;
  std::mutex mutex_;
  bool closed_ = false;
  bool reader_heard_ = true;
};

// Keeps the last `limit` lines.
void keep_last(std::deque<std::string>& lines, std::string line, std::size_t limit = 10) {
  // The equality test is enough because lines enter one at a time and callers use the same limit:
  // the eleventh line pushes out the first.
  if (lines.size() == limit) lines.pop_front();
  lines.push_back(std::move(line));
}

// Both streams are read at once and always to their end, so a child that fills one pipe
// while we wait on the other never stalls. The tail still lists the standard-output
// lines first and the standard-error lines after them.
runtime::Task<void> read_winget_output(std::shared_ptr<InstallRun> run, platform::UniqueFd out,
                                       platform::UniqueFd err, std::shared_ptr<TailChannel> done) {
  using namespace asio::experimental::awaitable_operators;
  std::deque<std::string> out_tail, err_tail;
  // Starts at the 20 of the connecting event. Lower hits are dropped, so the reader's own percent
  // never falls: after "installing" at 68 a late "downloading" line at 38 is ignored, while an
  // equal hit is sent again.
  std::uint8_t highest = 20;
  bool out_readable = true, err_readable = true;

  // The callbacks refer to locals of this coroutine, which live in its frame and stay valid while
  // it is suspended below.
  LineSplitter out_lines([&](std::string_view raw) {
    if (!out_readable) return;
    if (!platform::is_valid_utf8(raw)) {
      out_readable = false;  // the rest of the stream is drained unread
      return;
    }
    const std::string_view line = platform::trim_unicode_whitespace(raw);
    // Spinner lines would otherwise push useful ones out of the ten that are kept, and the last of
    // those is quoted when the install fails.
    if (line.empty() || is_spinner_line(line)) return;
    keep_last(out_tail, std::string(line));
    if (auto hit = classify_winget_line(line); hit && hit->percent >= highest) {
      highest = hit->percent;
      run->send_from_reader(hit->stage, hit->percent, reader_message(hit->stage, run->preferZh));
    }
  });
  // Standard error feeds only the tail; its lines are not classified and cause no progress events.
  LineSplitter err_lines([&](std::string_view raw) {
    if (!err_readable) return;
    if (!platform::is_valid_utf8(raw)) {
      err_readable = false;
      return;
    }
    const std::string_view line = platform::trim_unicode_whitespace(raw);
    if (!line.empty()) keep_last(err_tail, std::string(line));
  });
  // Named: GCC 12 destroys a temporary closure in a co_await expression twice.
  std::function<void(std::string_view)> feed_out = [&](std::string_view b) { out_lines.feed(b); };
  std::function<void(std::string_view)> feed_err = [&](std::string_view b) { err_lines.feed(b); };
  co_await (read_to_end(std::move(out), std::move(feed_out)) &&
            read_to_end(std::move(err), std::move(feed_err)));
  out_lines.finish();
  err_lines.finish();

  // The joined tail obeys the limit of ten as well: 8 output lines and 5 error lines leave the
  // last 5 of each.
  for (std::string& line : err_tail) keep_last(out_tail, std::move(line));
  // The channel holds one message and this is its only sender, so the tail is stored without
  // waiting, even if it is not being awaited yet.
  done->try_send(asio::error_code{}, Tail(out_tail.begin(), out_tail.end()));
}

runtime::Task<void> tick_install_progress(std::shared_ptr<InstallRun> run) {
  const auto start = Clock::now();
  for (;;) {
    // Sleeps before the first event, so the connecting message stays for one interval. Once `stop`
    // is set, the task ends at its next waking; its shared pointer keeps the run alive until then.
    co_await runtime::sleep_for(run->timing.tick);
    if (run->stop) co_return;
    // Measured from the start and not by counting ticks, so late wake-ups lose no time. The
    // division drops fractions: with a unit of one second, 7.9 seconds give 7.
    const auto seconds = static_cast<std::uint64_t>((Clock::now() - start) / run->timing.second);
    run->send_tick(ticker_percent(seconds),
                   fill(kTicking.pick(run->preferZh), std::to_string(seconds)));
  }
}

// The result of opening the app is dropped: the status read after the pause chooses the message,
// and the run ends as done at 100 whether the service runs or the user must still click.
runtime::Task<DriverSetupStatus> finish_activation(std::shared_ptr<InstallRun> run,
                                                   bool was_installed) {
  (void)co_await open_apple_devices_app(run->timing);
  // Gives the app time to bring its service up, so that the status below can already show it.
  co_await runtime::sleep_for(run->timing.activation_pause);
  DriverSetupStatus status = co_await collect_driver_setup_status(run->timing);
  const Text message = status.driverRunning
                           ? (was_installed ? kActiveAfterOpen : kReadyAfterInstall)
                           : (was_installed ? kAgreeAfterOpen : kAgreeAfterInstall);
  run->send_final("done", 100, message.pick(run->preferZh));
  co_return status;
}

}  // namespace

nlohmann::ordered_json to_json(const DriverInstallProgress& progress) {
  return {{"stage", progress.stage},
          {"percent", progress.percent},
          {"componentName", progress.componentName},
          {"publisher", progress.publisher},
          {"purpose", progress.purpose},
          {"message", progress.message}};
}

DriverInstallProgress make_driver_install_progress(std::string_view stage, std::uint8_t percent,
                                                   bool preferZh, std::string_view message) {
  return {std::string(stage),
          percent,
          std::string(kComponent.pick(preferZh)),
          std::string(kPublisher),
          std::string(kPurpose.pick(preferZh)),
          std::string(message)};
}

std::vector<std::string> winget_install_args() {
  // Nobody answers prompts during this run, so both agreements are accepted in advance and
  // interaction is turned off.
  return {"install",
          "--id",
          std::string(kAppleDevicesProductId),
          "--exact",
          "--source",
          "msstore",
          "--accept-package-agreements",
          "--accept-source-agreements",
          "--disable-interactivity"};
}

std::optional<PhraseHit> classify_winget_line(std::string_view line) {
  // Kept in a local because the search below looks at it through a view. "Downloading 12 MB / 180
  // MB" is found by its lower-cased form, while the Chinese phrases are looked for in the line as
  // read.
  const std::string lower = lower_cased(line);
  for (const PhraseRow& row : phrase_table())
    for (const Phrase& phrase : row.phrases)
      if ((phrase.lower_cased ? std::string_view(lower) : line).find(phrase.text) !=
          std::string_view::npos)
        return row.hit;
  return std::nullopt;
}

bool is_spinner_line(std::string_view line) {
  // A line that is empty or holds only blanks counts as a spinner too, as does a rule made of
  // dashes.
  return line.find_first_not_of("-\\|/ ") == std::string_view::npos;
}

std::uint8_t ticker_percent(std::uint64_t seconds) {
  // Climbs from 25 to 82 over 150 seconds and then stays: after 60 seconds 60 * 57 / 150 gives 22,
  // so 47 is shown. The ceiling lies below the 85 and more of the activating stage, and the sum
  // fits the eight-bit type.
  return static_cast<std::uint8_t>(25 + std::min<std::uint64_t>(seconds * 57 / 150, 57));
}

runtime::Task<std::expected<DriverSetupStatus, std::string>> install_apple_driver(
    bool preferZh, ProgressSink sink, DriverTiming timing) {
  // Shared ownership, because the detached tasks may still be running when this coroutine has
  // returned, for instance after a timeout.
  auto run = std::make_shared<InstallRun>(preferZh, std::move(sink), timing);
  run->send("preparing", 10, kPreparing);
  DriverSetupStatus status = co_await collect_driver_setup_status(timing);
  if (status.driverRunning) {
    run->send_final("done", 100, kAlreadyRunning.pick(preferZh));
    co_return status;
  }
  // Installed but not running: nothing needs downloading, the app only has to be opened for its
  // service to start.
  if (status.appleDevicesInstalled) {
    run->send("activating", 88, kAlreadyInstalled);
    co_return co_await finish_activation(run, true);
  }
  const auto winget = find_winget();
  if (!winget) co_return run->fail(std::string(kNoWinget.pick(preferZh)));

  run->send("downloading", 20, kConnecting);
  auto child = platform::start_process(*winget, winget_install_args(),
                                       {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) co_return std::unexpected(std::string(kCannotStart) + child.error());

  const auto executor = co_await asio::this_coro::executor;
  auto reader_done = std::make_shared<TailChannel>(executor, 1);
  // The reader starts before the wait for the exit. Without it a full pipe would block winget,
  // which would then never finish. The pipes now belong to the reader.
  runtime::spawn_detached(read_winget_output(run, std::move(child->stdout_pipe()),
                                             std::move(child->stderr_pipe()), reader_done));
  runtime::spawn_detached(tick_install_progress(run));

  // Two layers: the outer one fails when the waiting itself fails, the inner one is empty when the
  // time limit passed with the child still running.
  auto exited = co_await platform::async_wait_exit(*child, timing.winget_run);
  if (!exited) co_return run->fail(std::string(kWaitFailed) + exited.error());
  if (!*exited) {
    // Set before the group is ended, so that no download progress appears during the second wait.
    // That wait is limited too, and its result does not change the timeout message.
    run->stop = true;
    if (child->terminate_group())
      (void)co_await platform::async_wait_exit(*child, timing.winget_drain);
    co_return run->fail(std::string(kTimedOut.pick(preferZh)));
  }
  // The download is over, so the ticker stops, but the reader is still heard while its tail is
  // awaited.
  run->stop = true;

  // A process started by winget may have inherited the pipes and hold them open after the exit, so
  // the wait for the end of the output needs a limit.
  auto tail = co_await runtime::with_timeout(
      timing.winget_drain,
      reader_done->async_receive(asio::experimental::as_tuple(asio::use_awaitable)));
  run->stop_hearing_reader();
  // Element 1 of the tuple is the tail, behind the error code. When the wait ran out, the list is
  // empty and the failure text below has nothing between its brackets.
  const Tail lines = tail ? std::get<1>(*tail) : Tail{};

  status = co_await collect_driver_setup_status(timing);
  // A failing exit code alone is no failure: if the package is now installed or the service runs,
  // the install counts as successful. Otherwise the message quotes the last kept line, from
  // standard error if that had any.
  if (!(*exited)->success() && !status.appleDevicesInstalled && !status.driverRunning)
    co_return run->fail(
        fill(kIncomplete.pick(preferZh), lines.empty() ? std::string_view() : lines.back()));
  run->send("activating", 90, kInstalled);
  co_return co_await finish_activation(run, false);
}

}  // namespace pixmoor::driver
