/*
 * Finds the number of items in the cloud by running the engine and reading its console output
 * until a count appears. A query ends early without an account or session, or with a cached count;
 * otherwise it starts a run in a private temporary folder. Each piece of output is decoded,
 * checked for a request for a code, and split into lines that the count parser reads. Failures
 * before reading begins are returned as the error side, while later ones travel inside a result
 * marked as queried.
 */
#include "icloud/cloud_count.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "icloud/account.hpp"
#include "icloud/engine_run.hpp"
#include "platform/bounded_text.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Result = std::expected<CloudCountResult, std::string>;

// Tested before appending, so the text may pass it by one piece: with 8,000 bytes held, a piece of
// 4,096 still goes in, and nothing is added after that.
constexpr std::size_t kCollectLimit = 8191;

// Removed with everything in it, links not followed, on every way out.
class ProbeFolder {
 public:
  explicit ProbeFolder(fs::path path) : path_(std::move(path)) {}
  ~ProbeFolder() { (void)platform::remove_tree(path_); }
  // A copy would remove the folder when it ends, while the other object still uses it.
  ProbeFolder(const ProbeFolder&) = delete;
  ProbeFolder& operator=(const ProbeFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::uint64_t nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a huge
  // number.
  return nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
}

// Parameters are taken by value because the coroutine needs them after it suspends, when a
// caller's reference might be gone.
runtime::Task<Result> count_run(ICloudManager manager, ICloudAccountMeta account, fs::path engine,
                                bool skip_live_clips, EngineLimits limits) {
  std::error_code temp_error;
  const fs::path temp = fs::temp_directory_path(temp_error);
  if (temp_error)
    co_return std::unexpected("创建临时查询目录失败: " + platform::os_error_text(temp_error));
  fs::path probe_path = temp / probe_folder_name(nanos_since_epoch());
  // Made exclusively and private: nothing another user placed there is ever used.
  if (::mkdir(probe_path.c_str(), 0700) != 0)
    co_return std::unexpected("创建临时查询目录失败: " + platform::os_error_text(errno));
  // Takes charge only after mkdir has succeeded, so a folder that already existed under this name
  // is not removed.
  ProbeFolder probe(std::move(probe_path));

  EngineCommand command = new_icloud_engine_command(engine);
  command.args = count_arguments(account.domain, icloud_cookie_dir(), probe.path(), skip_live_clips,
                                 account.username);
  auto started = co_await EngineRun::start(command, {.cannot_start = "无法查询 iCloud 照片数量: ",
                                                     .no_output = "无法读取 iCloud 查询流",
                                                     .no_error_output = "无法读取 iCloud 错误流"});
  if (!started) co_return std::unexpected(started.error());
  EngineRun run = std::move(*started);
  // Counted from after the start, on a steady clock that changes to the system time do not move.
  const auto deadline = Clock::now() + limits.count_deadline;
  std::string collected;
  std::string last_line;
  bool zero_seen = false;
  std::optional<std::uint64_t> found;
  // Lines after a count above zero, which settles the run, are not looked at.
  auto take_line = [&](std::string_view raw) {
    if (found) return;
    const std::string_view line = platform::trim_unicode_whitespace(raw);
    if (!line.empty()) last_line = line;
    const auto count = parse_engine_count_line(line);
    if (count && *count > 0) found = count;
    // A zero is only remembered, since a later line may still announce a positive count. An empty
    // optional does not equal 0, so unrelated lines do not set this.
    if (count == 0u) zero_seen = true;
  };
  // One splitter for each stream keeps half a line of normal output from being joined to half a
  // line of error output.
  platform::LineSplitter splitters[2] = {platform::LineSplitter(take_line),
                                         platform::LineSplitter(take_line)};
  bool needs_code = false;
  auto on_piece = [&](const Piece& piece) -> runtime::Task<bool> {
    const std::string text = platform::to_utf8_lossy(piece.bytes);
    if (collected.size() <= kCollectLimit) collected += text;
    // Checks the collected text rather than the piece, so "two-" followed by "factor" is still
    // recognised.
    if (classify_engine_auth_output(collected) == EngineAuthSignal::NeedsCode) {
      needs_code = true;
      co_return false;
    }
    splitters[static_cast<std::size_t>(piece.stream)].feed(text);
    co_return !found;
  };

  const bool timed_out =
      co_await read_until_end(run.output(), deadline, limits.pipe_grace, on_piece);
  // The listing has told what it can: whatever it still does is not waited for.
  co_await run.stop();
  // Comes before the timeout and count checks, so a request for a code wins over whatever else was
  // seen.
  if (needs_code)
    co_return CloudCountResult{std::nullopt, true, "iCloud 登录凭证需要重新验证 6 位验证码"};
  if (timed_out)
    co_return CloudCountResult{std::nullopt, true, "查询 iCloud 云端数量超时，可稍后重试"};
  // Hands over a last line that had no line break, which may hold the count.
  for (platform::LineSplitter& splitter : splitters) splitter.finish();
  if (!found && zero_seen) found = 0;
  if (!found)
    co_return CloudCountResult{
        // With no count at all, the engine's own last non-empty line serves as the error text.
        std::nullopt, true,
        last_line.empty() ? "未能读取 iCloud 云端数量，可能需要重新登录 iCloud" : last_line};
  // Reached only with a real count, so a failed query leaves the cached one untouched.
  co_await store_count(manager, account, *found);
  co_return CloudCountResult{found, true, std::nullopt};
}

}  // namespace

nlohmann::ordered_json to_json(const CloudCountResult& result) {
  nlohmann::ordered_json record;
  record["totalItems"] = result.total_items ? nlohmann::ordered_json(*result.total_items) : nullptr;
  record["queried"] = result.queried;
  record["error"] = result.error ? nlohmann::ordered_json(*result.error) : nullptr;
  return record;
}

std::string probe_folder_name(std::uint64_t nanos) {
  return "pixmoor_ic_probe_" + std::to_string(::getpid()) + "_" + std::to_string(nanos);
}

runtime::Task<Result> query_icloud_cloud_count(ICloudManager manager, bool force,
                                               bool skip_live_clips, EngineLimits limits) {
  const auto account = load_icloud_account();
  // The default result has queried false and no error, which tells "not signed in" apart from a
  // failed query.
  if (!account || !icloud_session_present()) co_return CloudCountResult{};
  if (!force)
    if (auto cached = co_await cached_count_for(manager, *account))
      co_return CloudCountResult{cached, true, std::nullopt};
  auto engine = locate_icloud_engine();
  if (!engine) co_return std::unexpected("未找到 iCloud 同步引擎 (icloudpd)");
  co_return co_await on_own_strand(
      count_run(manager, *account, std::move(*engine), skip_live_clips, limits));
}

}  // namespace pixmoor::icloud
