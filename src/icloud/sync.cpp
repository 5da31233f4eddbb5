#include "icloud/sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "icloud/account.hpp"
#include "icloud/output_pipes.hpp"
#include "platform/bounded_text.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;
using organizer::Clock;
using Result = std::expected<SyncOutcome, std::string>;

constexpr std::size_t kLineChunk = 64 * 1024;
const char* const kWatchdogText =
    "iCloud 同步连续 3 "
    "分钟无传输进展（可能网络波动或限流），已安全停止并保留已下载原片，请稍后重试。";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The direct regular files of a folder, one fstatat each; an unlistable folder is empty.
template <class Visit>
void for_each_direct_file(const fs::path& folder, Visit visit) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return;
  const int dir_fd = fd.release();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    visit(name, info);
  }
  ::closedir(dir);
}

// Stops the engine's tree when the stage is abandoned while the engine runs.
struct StopOnAbandon {
  platform::Child& engine;
  bool armed = true;
  ~StopOnAbandon() {
    if (armed) engine.stop_tree();
  }
};

struct UndoOnExit {
  std::vector<SeededLink>& links;
  ~UndoOnExit() { undo_seeded_links(links); }
};

std::string current_name_of(std::string_view line) {
  const std::size_t slash = line.find_last_of("\\/");
  const std::string_view tail = slash == std::string_view::npos ? line : line.substr(slash + 1);
  return std::string(platform::trim_unicode_whitespace(tail));
}

runtime::Task<Result> sync_run(ICloudManager manager, SyncRequest request, ProgressSink progress,
                               EngineLimits limits) {
  auto engine = locate_icloud_engine();
  if (!engine) co_return std::unexpected("未找到 iCloud 同步引擎 (icloudpd)");
  auto account = load_icloud_account();
  if (!account) co_return std::unexpected("请先在界面中登录你的 Apple 账户");
  const fs::path cookies = icloud_cookie_dir();
  const fs::path sync_folder = request.staging / kSyncFolderName;
  std::error_code created;
  fs::create_directories(sync_folder, created);
  if (created) co_return std::unexpected(platform::os_error_text(created));
  const std::optional<std::uint64_t> cached_total = co_await cached_count_for(manager, *account);

  std::vector<SeededLink> seeded = seed_sync_folder(
      sync_folder, {request.staging / kPhoneFolderName, request.photo_root, request.video_root});
  UndoOnExit undo{seeded};
  SyncBaseline baseline = take_baseline(sync_folder);
  const std::uint64_t baseline_sum = baseline.sum;

  EngineCommand command = new_icloud_engine_command(*engine);
  command.args = download_arguments(account->domain, cookies, sync_folder, request.skip_live_clips,
                                    account->username);
  // The engine never reads input here; the null device keeps it off our terminal.
  auto started =
      start_engine(command, {.pipe_stdin = false, .pipe_stdout = true, .pipe_stderr = true});
  if (!started) co_return std::unexpected("无法启动 iCloud 拉取: " + started.error());
  platform::Child child = std::move(*started);
  StopOnAbandon stop_on_abandon{child};
  if (!child.stdout_pipe() || !child.stderr_pipe()) {
    co_await kill_icloud_engine(child);
    stop_on_abandon.armed = false;
    co_return std::unexpected(!child.stdout_pipe() ? "无法读取同步流" : "无法读取同步错误流");
  }

  const Clock::time_point start = Clock::now();
  SyncProgress reporter(sync_folder, std::move(baseline), request.expected_bytes, request.prefer_zh,
                        request.phone_included, start);
  OutputPipes pipes(co_await asio::this_coro::executor, std::move(child.stdout_pipe()),
                    std::move(child.stderr_pipe()), child.exit_fd());
  std::uint64_t downloaded = 0;
  std::uint64_t progress_total = cached_total.value_or(0);
  std::optional<std::uint64_t> total_seen;
  std::string current_name;
  std::string last_line;
  std::uint64_t watchdog_count = 0;
  std::uint64_t watchdog_bytes = baseline_sum;
  Clock::time_point last_progress = start;
  Clock::time_point next_tick = start;
  std::optional<Clock::time_point> gone_at;

  auto note_progress = [&](std::uint64_t folder_size, Clock::time_point now) {
    if (downloaded > watchdog_count || folder_size > watchdog_bytes) {
      watchdog_count = downloaded;
      watchdog_bytes = folder_size;
      last_progress = now;
      return true;
    }
    return false;
  };
  auto take_line = [&](Stream stream, std::string_view raw) {
    std::string text = platform::to_utf8_lossy(raw);
    if (stream == Stream::err) text = std::string(platform::trim_unicode_whitespace(text));
    if (auto count = parse_engine_count_line(text); count && *count > 0) {
      total_seen = count;
      progress_total = *count;
    }
    if (text.find("Downloaded ") != std::string::npos) {
      ++downloaded;
      current_name = current_name_of(text);
      const auto now = Clock::now();
      note_progress(reporter.emit(downloaded, progress_total, current_name, progress, now, true),
                    now);
    } else if (stream == Stream::err && !text.empty()) {
      last_line = std::move(text);
    }
  };
  platform::LineSplitter splitters[2] = {
      platform::LineSplitter([&](std::string_view line) { take_line(Stream::out, line); }),
      platform::LineSplitter([&](std::string_view line) { take_line(Stream::err, line); })};

  bool watchdog_fired = false;
  for (;;) {
    if (gone_at && (!pipes.any_open() || Clock::now() >= *gone_at + limits.pipe_grace)) break;
    const auto until = gone_at ? std::min(next_tick, *gone_at + limits.pipe_grace) : next_tick;
    Turn turn = co_await pipes.next(until, kLineChunk);
    if (turn.engine_exited && !gone_at) gone_at = Clock::now();
    for (Piece& piece : turn.pieces)
      splitters[static_cast<std::size_t>(piece.stream)].feed(piece.bytes);
    const auto now = Clock::now();
    if (now < next_tick) continue;
    next_tick += limits.sync_tick;
    if (!gone_at)
      if (auto ended = child.try_wait(); ended && *ended) gone_at = now;
    const std::uint64_t folder_size =
        reporter.emit(downloaded, progress_total, current_name, progress, now);
    if (!note_progress(folder_size, now) &&
        std::chrono::floor<std::chrono::seconds>(now - last_progress) >= limits.sync_watchdog) {
      watchdog_fired = true;
      break;
    }
  }
  pipes.close();
  if (!watchdog_fired)
    for (platform::LineSplitter& splitter : splitters) splitter.finish();

  if (watchdog_fired) {
    co_await kill_icloud_engine(child);
    stop_on_abandon.armed = false;
    remove_partial_downloads(sync_folder);
    co_return std::unexpected(kWatchdogText);
  }
  auto status = child.wait();
  co_await kill_icloud_engine(child);  // helpers the engine left behind
  stop_on_abandon.armed = false;
  if (!status) co_return std::unexpected(status.error());
  if (!status->success()) {
    std::string message = "iCloud 同步中断，可能需要重新验证 6 位验证码";
    if (!last_line.empty()) message += "（" + last_line + "）";
    co_return std::unexpected(message);
  }
  if (total_seen) co_await store_count(manager, *account, *total_seen);
  co_return SyncOutcome{.cloud_total = total_seen ? total_seen : cached_total,
                        .downloaded = downloaded,
                        .seeded = seeded.size()};
}

}  // namespace

std::vector<SeededLink> seed_sync_folder(const fs::path& sync_folder,
                                         const std::vector<fs::path>& sources) {
  std::vector<SeededLink> links;
  std::error_code error;
  const fs::path canonical_sync = fs::canonical(sync_folder, error);
  const bool sync_known = !error;
  for (const fs::path& source : sources) {
    fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied,
                                        error);
    if (error) continue;
    for (fs::recursive_directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      const fs::path& entry = it->path();
      const std::string name = entry.filename().string();
      std::error_code entry_error;
      const fs::file_status status = it->symlink_status(entry_error);
      if (entry_error) continue;
      if (fs::is_directory(status)) {
        const bool hidden = platform::is_valid_utf8(name) && name.starts_with('.');
        std::error_code canonical_error;
        const bool is_sync = sync_known &&
                             fs::canonical(entry, canonical_error) == canonical_sync &&
                             !canonical_error;
        if (hidden || is_sync) it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      if (name.empty() || !platform::is_valid_utf8(name) || name.starts_with('.')) continue;
      if (platform::ascii_lower(name).ends_with(".part")) continue;
      struct stat info {};
      if (::lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        continue;
      // Fails, and so leaves it alone, when anything of that name is there already.
      const fs::path link = sync_folder / name;
      if (!platform::hard_link(entry, link)) continue;
      links.push_back({.link = link,
                       .source = entry,
                       .size = static_cast<std::uint64_t>(info.st_size),
                       .device = info.st_dev,
                       .inode = info.st_ino});
    }
  }
  return links;
}

void undo_seeded_links(std::vector<SeededLink>& links) {
  for (const SeededLink& seeded : links) {
    struct stat source {};
    struct stat link {};
    if (::lstat(seeded.source.c_str(), &source) != 0 || ::lstat(seeded.link.c_str(), &link) != 0)
      continue;
    const bool intact = S_ISREG(source.st_mode) && S_ISREG(link.st_mode) &&
                        static_cast<std::uint64_t>(source.st_size) == seeded.size &&
                        static_cast<std::uint64_t>(link.st_size) == seeded.size &&
                        source.st_dev == seeded.device && source.st_ino == seeded.inode &&
                        link.st_dev == seeded.device && link.st_ino == seeded.inode;
    if (intact) ::unlink(seeded.link.c_str());
  }
  links.clear();
}

void remove_partial_downloads(const fs::path& folder) {
  std::vector<std::string> partial;
  for_each_direct_file(folder, [&](std::string_view name, const struct stat&) {
    const std::string lowered = platform::ascii_lower(name);
    if (lowered.ends_with(".part") || lowered.ends_with(".tmp")) partial.emplace_back(name);
  });
  for (const std::string& name : partial) ::unlink((folder / name).c_str());
}

SyncBaseline take_baseline(const fs::path& sync_folder) {
  SyncBaseline baseline;
  for_each_direct_file(sync_folder, [&](std::string_view name, const struct stat& info) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    baseline.sizes.emplace(platform::to_utf8_lossy(name), size);
    baseline.sum = saturating_add(baseline.sum, size);
  });
  return baseline;
}

std::optional<std::string> part_display_name(const std::string& name) {
  constexpr std::string_view kPart = ".part";
  if (!platform::ascii_lower(name).ends_with(kPart)) return name;
  const std::string_view base = std::string_view(name).substr(0, name.size() - kPart.size());
  if (base.empty() || base.find('=') != std::string_view::npos ||
      base.find('.') == std::string_view::npos)
    return std::nullopt;
  return name.ends_with(kPart) ? std::string(base) : name;
}

SyncProgress::SyncProgress(fs::path sync_folder, SyncBaseline baseline,
                           std::optional<std::uint64_t> expected_bytes, bool prefer_zh,
                           bool phone_included, Clock::time_point start)
    : folder_(std::move(sync_folder)),
      baseline_(std::move(baseline)),
      expected_bytes_(expected_bytes.value_or(0) > 0 ? expected_bytes : std::nullopt),
      prefer_zh_(prefer_zh),
      phone_included_(phone_included),
      start_(start),
      speed_(organizer::SpeedEstimator::start(start)) {}

void SyncProgress::list(Clock::time_point now) {
  Listing listing{.taken = now};
  struct Newest {
    std::string name;
    timespec mtime;
    std::uint64_t size;
  };
  std::optional<Newest> newest;
  for_each_direct_file(folder_, [&](std::string_view raw_name, const struct stat& info) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    listing.folder_size = saturating_add(listing.folder_size, size);
    std::string lossy;
    const bool valid = platform::is_valid_utf8(raw_name);
    if (!valid) lossy = platform::to_utf8_lossy(raw_name);
    const std::string_view file_name = valid ? raw_name : std::string_view(lossy);
    const auto known = baseline_.sizes.find(file_name);
    const bool candidate = known == baseline_.sizes.end() ? size > 0 : known->second < size;
    if (!candidate) return;
    const auto stamp = std::tie(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    const bool newer = !newest || stamp > std::tie(newest->mtime.tv_sec, newest->mtime.tv_nsec) ||
                       (stamp == std::tie(newest->mtime.tv_sec, newest->mtime.tv_nsec) &&
                        file_name > newest->name);
    if (newer) newest = Newest{std::string(file_name), info.st_mtim, size};
  });
  if (newest) {
    listing.newest_name = std::move(newest->name);
    listing.newest_size = newest->size;
  }
  listing_ = std::move(listing);
}

std::uint64_t SyncProgress::emit(std::uint64_t count, std::uint64_t total, const std::string& name,
                                 const ProgressSink& sink, Clock::time_point now,
                                 bool reuse_recent_listing) {
  constexpr auto kReuse = std::chrono::milliseconds(250);
  if (!listing_ || !reuse_recent_listing || now - listing_->taken >= kReuse) list(now);
  const std::uint64_t folder_size = listing_->folder_size;
  const std::uint64_t bytes_done = folder_size > baseline_.sum ? folder_size - baseline_.sum : 0;
  const organizer::SpeedReading speed = organizer::update_transfer_speed(speed_, now, bytes_done);

  std::optional<std::uint64_t> eta;
  if (expected_bytes_)
    eta = organizer::estimate_eta_seconds(bytes_done, *expected_bytes_, speed.known,
                                          speed.bytesPerSec);
  if (!eta) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    if (seconds >= 0.5 && count > 0 && count < total) {
      const double left =
          std::ceil(static_cast<double>(total - count) * seconds / static_cast<double>(count));
      if (std::isfinite(left) && left <= 604800) eta = static_cast<std::uint64_t>(left);
    }
  }

  std::string shown_name = name;
  std::optional<std::uint64_t> file_bytes;
  if (listing_->newest_name) {
    shown_name = part_display_name(*listing_->newest_name).value_or("");
    file_bytes = listing_->newest_size;
  }
  std::uint64_t shown_total = std::max(total, count);
  if (shown_total == 0) shown_total = 1;
  double fraction = expected_bytes_
                        ? static_cast<double>(bytes_done) /
                              static_cast<double>(std::max<std::uint64_t>(*expected_bytes_, 1))
                        : static_cast<double>(count) / static_cast<double>(shown_total);
  fraction = std::min(fraction, 1.0);
  const int base = phone_included_ ? 42 : 12;
  const int span = phone_included_ ? 32 : 60;
  const int step = std::min(span, static_cast<int>(std::floor(span * fraction + 0.5)));

  organizer::ProgressPayload payload;
  payload.stage = "icloud";
  payload.percent = static_cast<std::uint8_t>(base + step);
  payload.current = count;
  payload.total = shown_total;
  if (!shown_name.empty())
    payload.message = prefer_zh_ ? fmt::format("正在从 iCloud 云端下载原片：{}", shown_name)
                                 : fmt::format("Downloading original from iCloud: {}", shown_name);
  else
    payload.message =
        prefer_zh_
            ? fmt::format("正在从 iCloud 云端下载第 {} 项原片…", std::min(shown_total, count + 1))
            : fmt::format("Downloading iCloud original #{}…", std::min(shown_total, count + 1));
  payload.bytesDone = bytes_done;
  payload.bytesTotal = expected_bytes_;
  if (speed.known) payload.speedBytesPerSec = speed.bytesPerSec;
  payload.etaSeconds = eta;
  payload.currentFileBytesDone = file_bytes;
  if (sink) sink(payload);
  return folder_size;
}

runtime::Task<Result> sync_icloud_originals(ICloudManager manager, SyncRequest request,
                                            ProgressSink progress, EngineLimits limits) {
  // Held to the end: no sign-in or sign-out starts while the engine uses the account.
  auto account = co_await manager.account->lock();
  co_return co_await on_own_strand(
      sync_run(manager, std::move(request), std::move(progress), limits));
}

}  // namespace pixmoor::icloud
