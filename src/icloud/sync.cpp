/*
 * Downloads an account's cloud originals by running an external engine over a folder first filled
 * with hard links to files already held. Under the account lock, sync_run seeds the links, records
 * a baseline, starts the engine, then alternates between its output lines and a regular tick.
 * Lines move the download count, growth over the baseline moves the byte figures, and SyncProgress
 * joins both into records. The baseline must follow the seeding and precede the engine, or linked
 * bytes would count as downloaded. The list of seeded links is shared by the final check and the
 * undo, which empties it.
 */
#include "icloud/sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "icloud/account.hpp"
#include "icloud/engine_run.hpp"
#include "platform/bounded_text.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "platform/walk.hpp"
#include "progress/backup_stages.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;
using progress::Clock;
using Result = std::expected<SyncOutcome, std::string>;

constexpr std::size_t kLineChunk = 64 * 1024;
// The text says 3 minutes in words while the limit itself comes from limits.sync_watchdog, so the
// two have to be changed together.
const char* const kWatchdogText =
    "iCloud 同步连续 3 "
    "分钟无传输进展（可能网络波动或限流），已安全停止并保留已下载原片，请稍后重试。";

// Tests for overflow before adding, since the sum itself would wrap: UINT64_MAX - 1 plus 5 gives
// UINT64_MAX, not 3.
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
  // fdopendir owns the descriptor only once it has succeeded, so the release comes after the null
  // check; closedir then closes it. The number stays usable for fstatat until that point.
  const int dir_fd = fd.release();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Some file systems report no type here, so DT_UNKNOWN goes on to the fstatat below, which
    // decides.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat info {};
    // A file may vanish between the listing and this call while the engine works; it is passed
    // over. A symbolic link is examined as itself and then fails the regular-file test.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    // The name points into the directory entry and is good only until the next readdir, so a
    // visitor that keeps it must copy it.
    visit(name, info);
  }
  ::closedir(dir);
}

using FileId = std::pair<dev_t, ino_t>;

// Inode numbers are unique only within one device, so both parts identify a file and both enter
// the hash.
struct FileIdHash {
  std::size_t operator()(const FileId& id) const {
    return std::hash<dev_t>{}(id.first) * 31 + std::hash<ino_t>{}(id.second);
  }
};

// The sync folder's files that have another name somewhere, by file.
std::unordered_map<FileId, std::vector<std::string>, FileIdHash> multiply_linked(
    const fs::path& folder) {
  std::unordered_map<FileId, std::vector<std::string>, FileIdHash> found;
  for_each_direct_file(folder, [&](std::string_view name, const struct stat& info) {
    // A file with a single name cannot also be one of the sources. Several names in this folder
    // may belong to one file, hence a list for each key.
    if (info.st_nlink > 1) found[{info.st_dev, info.st_ino}].emplace_back(name);
  });
  return found;
}

// The jobs given to this capture locals of the calling coroutine by reference, so the call must be
// awaited while those locals live. A pool failure comes back as its message.
template <class F>
runtime::Task<std::expected<std::invoke_result_t<F>, std::string>> on_blocking_pool(F job) {
  auto done = co_await runtime::spawn_blocking(std::move(job));
  if (!done) co_return std::unexpected(done.error().message);
  co_return std::move(*done);
}

// Lists the folder on the blocking pool when the next record needs a new listing.
runtime::Task<void> refresh_listing(SyncProgress& reporter, Clock::time_point now,
                                    bool reuse_recent_listing) {
  // If the pool job fails, the old listing stays, and emit takes a new one itself when it finds
  // one due.
  if (!reporter.listing_due(now, reuse_recent_listing)) co_return;
  auto list = [&reporter, now] { return reporter.list_folder(now); };
  auto listing = co_await runtime::spawn_blocking(std::move(list));
  if (listing) reporter.adopt_listing(std::move(*listing));
}

// Must be declared after the vector it refers to, so that it is destroyed first. Once the normal
// end has undone the links the list is empty and this does nothing.
struct UndoOnExit {
  std::vector<SeededLink>& links;
  ~UndoOnExit() { undo_seeded_links(links); }
};

// Takes what follows the last slash of either kind: "Downloaded /a/b/IMG_1.HEIC " gives
// "IMG_1.HEIC". A line without a slash is kept whole, apart from the trimming.
std::string current_name_of(std::string_view line) {
  const std::size_t slash = line.find_last_of("\\/");
  const std::string_view tail = slash == std::string_view::npos ? line : line.substr(slash + 1);
  return std::string(platform::trim_unicode_whitespace(tail));
}

// Expects the caller to hold the account lock for the whole run, as sync_icloud_originals does.
runtime::Task<Result> sync_run(ICloudManager manager, SyncRequest request,
                               progress::ProgressSink progress, EngineLimits limits) {
  auto engine = locate_icloud_engine();
  if (!engine) co_return std::unexpected("未找到 iCloud 同步引擎 (icloudpd)");
  auto account = load_icloud_account();
  if (!account) co_return std::unexpected("请先在界面中登录你的 Apple 账户");
  const fs::path cookies = icloud_cookie_dir();
  const fs::path sync_folder = request.staging / kSyncFolderName;
  std::error_code created;
  // A folder that exists already is no error, so files kept from an earlier run stay in place.
  fs::create_directories(sync_folder, created);
  if (created) co_return std::unexpected(platform::os_error_text(created));
  const std::optional<std::uint64_t> cached_total = co_await cached_count_for(manager, *account);

  // One job does both in this order, so the baseline includes the links. With 50 MB linked and 5
  // MB fetched, the folder holds 55 MB and 5 MB is reported as done.
  auto seed = [&sync_folder, &request] {
    // The order of the sources decides who gets a name: the phone folder's IMG_1.JPG is linked
    // before one in the photo root, which then finds the name taken.
    std::vector<SeededLink> links = seed_sync_folder(
        sync_folder, {request.staging / kPhoneFolderName, request.photo_root, request.video_root});
    return std::pair(std::move(links), take_baseline(sync_folder));
  };
  auto prepared = co_await on_blocking_pool(std::move(seed));
  if (!prepared) co_return std::unexpected(prepared.error());
  std::vector<SeededLink> seeded = std::move(prepared->first);
  // From here every return, early or not, removes the links that are still intact.
  UndoOnExit undo{seeded};
  SyncBaseline baseline = std::move(prepared->second);
  // Copied now because the baseline moves into the reporter below, while the watchdog still needs
  // the sum as its starting mark.
  const std::uint64_t baseline_sum = baseline.sum;

  EngineCommand command = new_icloud_engine_command(*engine);
  command.args = download_arguments(account->domain, cookies, sync_folder, request.skip_live_clips,
                                    account->username);
  // The engine never reads input here; the null device keeps it off our terminal.
  auto started = co_await EngineRun::start(command, {.cannot_start = "无法启动 iCloud 拉取: ",
                                                     .no_output = "无法读取同步流",
                                                     .no_error_output = "无法读取同步错误流"});
  if (!started) co_return std::unexpected(started.error());
  EngineRun run = std::move(*started);
  OutputPipes& pipes = run.output();

  const Clock::time_point start = Clock::now();
  SyncProgress reporter(sync_folder, std::move(baseline), request.expected_bytes, request.prefer_zh,
                        request.phone_included, start);
  std::uint64_t downloaded = 0;
  // The cached count serves as the total until the engine prints one; 0 means that neither is
  // known.
  std::uint64_t progress_total = cached_total.value_or(0);
  // Kept apart from progress_total so that only a count printed in this run is stored at the end.
  std::optional<std::uint64_t> total_seen;
  std::string current_name;
  std::string last_line;
  std::uint64_t watchdog_count = 0;
  std::uint64_t watchdog_bytes = baseline_sum;
  Clock::time_point last_progress = start;
  Clock::time_point next_tick = start;
  std::optional<Clock::time_point> gone_at;

  // Progress means more downloads or a larger folder than at the last progress. If the folder was
  // 100 MB then and falls to 90 MB, regrowth counts only above 100 MB, unless a download finishes
  // first.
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
    // Trimming turns a blank error line into an empty one, which then cannot replace the last
    // useful line kept for the failure message.
    if (stream == Stream::err) text = std::string(platform::trim_unicode_whitespace(text));
    if (auto count = parse_engine_count_line(text); count && *count > 0) {
      total_seen = count;
      progress_total = *count;
    }
    if (text.find("Downloaded ") != std::string::npos) {
      ++downloaded;
      current_name = current_name_of(text);
      const auto now = Clock::now();
      // A finished file is reported at once, not at the next tick, and the folder size that comes
      // back also feeds the watchdog.
      note_progress(reporter.emit(downloaded, progress_total, current_name, progress, now, true),
                    now);
    } else if (stream == Stream::err && !text.empty()) {
      last_line = std::move(text);
    }
  };
  // Each stream has its own splitter, so half a line from one is never joined to text from the
  // other. The array is indexed by the Stream value and must keep that order.
  platform::LineSplitter splitters[2] = {
      platform::LineSplitter([&](std::string_view line) { take_line(Stream::out, line); }),
      platform::LineSplitter([&](std::string_view line) { take_line(Stream::err, line); })};

  bool watchdog_fired = false;
  for (;;) {
    // After the engine exits, its output is still read until the pipes close, but no longer than
    // the grace period, since a leftover helper process can hold them open.
    if (gone_at && (!pipes.any_open() || Clock::now() >= *gone_at + limits.pipe_grace)) break;
    // The wait ends at whichever deadline is nearer: with the tick 400 ms away and 100 ms of grace
    // left, it lasts at most 100 ms.
    const auto until = gone_at ? std::min(next_tick, *gone_at + limits.pipe_grace) : next_tick;
    Turn turn = co_await pipes.next(until, kLineChunk);
    // Set only once; a later turn must not restart the grace period.
    if (turn.engine_exited && !gone_at) gone_at = Clock::now();
    // Done before the lines are fed, because take_line cannot suspend and its emit would otherwise
    // list the folder right here instead of on the pool.
    if (!turn.pieces.empty()) co_await refresh_listing(reporter, Clock::now(), true);
    for (Piece& piece : turn.pieces)
      splitters[static_cast<std::size_t>(piece.stream)].feed(piece.bytes);
    const auto now = Clock::now();
    if (now < next_tick) continue;
    // Counts from the previous deadline rather than from now, so small delays do not add up. The
    // first deadline is the start itself, which gives a record straight away.
    next_tick += limits.sync_tick;
    if (!gone_at)
      if (auto ended = run.try_wait(); ended && *ended) gone_at = now;
    // A tick always asks for a new listing. It is stamped with this same `now`, so the emit below
    // finds its age to be zero and reuses it.
    co_await refresh_listing(reporter, now, false);
    const std::uint64_t folder_size =
        reporter.emit(downloaded, progress_total, current_name, progress, now, true);
    // Growth seen in this very tick is noted before the idle time is judged. Idle time is cut to
    // whole seconds: with a limit of 180 s, 179.9 s does not fire.
    if (!note_progress(folder_size, now) &&
        std::chrono::floor<std::chrono::seconds>(now - last_progress) >= limits.sync_watchdog) {
      watchdog_fired = true;
      break;
    }
  }
  pipes.close();
  // Finishing can still call take_line and change the count, the total and the last error line, so
  // it comes before any of them is used for the result.
  if (!watchdog_fired)
    for (platform::LineSplitter& splitter : splitters) splitter.finish();

  if (watchdog_fired) {
    // The engine is stopped before the partial files go, so that it is not still writing them.
    // Completed files stay for the next run.
    co_await run.stop();
    remove_partial_downloads(sync_folder);
    co_return std::unexpected(kWatchdogText);
  }
  // The exit status is taken before stop, so the result reflects how the engine itself ended.
  auto status = run.wait();
  co_await run.stop();  // helpers the engine left behind
  if (!status) co_return std::unexpected(status.error());
  if (!status->success()) {
    std::string message = "iCloud 同步中断，可能需要重新验证 6 位验证码";
    if (!last_line.empty()) message += "（" + last_line + "）";
    co_return std::unexpected(message);
  }
  if (total_seen) co_await store_count(manager, *account, *total_seen);
  // Read before the job below, which empties the list.
  const std::size_t seeded_count = seeded.size();
  // The check has to come first: undoing clears the records it compares against.
  auto finish = [&seeded] {
    std::vector<fs::path> changed = changed_sources(seeded);
    undo_seeded_links(seeded);
    return changed;
  };
  auto changed = co_await on_blocking_pool(std::move(finish));
  if (!changed) co_return std::unexpected(changed.error());
  // Without a count from this run the cached one is reported, and that may be missing too.
  co_return SyncOutcome{.cloud_total = total_seen ? total_seen : cached_total,
                        .downloaded = downloaded,
                        .seeded = seeded_count,
                        .changed_originals = std::move(*changed)};
}

}  // namespace

std::vector<SeededLink> seed_sync_folder(const fs::path& sync_folder,
                                         const std::vector<fs::path>& sources) {
  std::vector<SeededLink> links;
  // Collected before the first new link is made, so it can hold only names left from earlier.
  auto stale = multiply_linked(sync_folder);
  struct stat sync_info {};
  // The sync folder is recognised by device and inode, which works whatever path the walk reaches
  // it by, for example when the staging folder lies under a source.
  const bool sync_known = ::stat(sync_folder.c_str(), &sync_info) == 0;
  const auto enter = [&](const fs::path& folder, const struct stat& info) {
    const std::string name = folder.filename().string();
    const bool hidden = platform::is_valid_utf8(name) && name.starts_with('.');
    const bool is_sync =
        sync_known && info.st_dev == sync_info.st_dev && info.st_ino == sync_info.st_ino;
    return !hidden && !is_sync;
  };
  const auto visit = [&](const fs::path& entry, const struct stat& info) {
    // Leftovers go before the name tests and before linking. An old IMG_1.JPG link is removed,
    // which frees the name for a fresh link that is recorded and can be undone later.
    if (auto left = stale.find({info.st_dev, info.st_ino}); left != stale.end()) {
      for (const std::string& name : left->second) ::unlink((sync_folder / name).c_str());
      stale.erase(left);
    }
    const std::string name = entry.filename().string();
    if (name.empty() || !platform::is_valid_utf8(name) || name.starts_with('.')) return;
    // In the sync folder a ".part" name marks an unfinished download, and remove_partial_downloads
    // would delete it there.
    if (platform::ascii_lower(name).ends_with(".part") || info.st_size <= 0) return;
    // Fails, and so leaves it alone, when anything of that name is there already.
    const fs::path link = sync_folder / name;
    // Hard links cannot cross file systems, so a source on another volume is simply not seeded.
    if (!platform::hard_link(entry, link)) return;
    links.push_back({.link = link,
                     .source = entry,
                     .size = static_cast<std::uint64_t>(info.st_size),
                     .modified = info.st_mtim,
                     .device = info.st_dev,
                     .inode = info.st_ino});
  };
  // A folder or entry that cannot be read is skipped: the walk goes on with the next.
  const auto each = [&](const platform::WalkEntry& entry) {
    if (S_ISDIR(entry.info.st_mode)) return enter(entry.path, entry.info);
    if (S_ISREG(entry.info.st_mode)) visit(entry.path, entry.info);
    return false;
  };
  for (const fs::path& source : sources)
    platform::walk_tree(source, platform::Hidden::include, each);
  return links;
}

std::vector<fs::path> changed_sources(const std::vector<SeededLink>& links) {
  std::vector<fs::path> changed;
  for (const SeededLink& seeded : links) {
    struct stat now {};
    // A source that was replaced has another inode, so its size and time say nothing about writes
    // made through the link.
    if (::lstat(seeded.source.c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != seeded.device || now.st_ino != seeded.inode)
      continue;
    // Link and source are one file, so a write through either shows here. The time is compared to
    // the nanosecond to catch a rewrite of equal length.
    if (static_cast<std::uint64_t>(now.st_size) != seeded.size ||
        now.st_mtim.tv_sec != seeded.modified.tv_sec ||
        now.st_mtim.tv_nsec != seeded.modified.tv_nsec)
      changed.push_back(seeded.source);
  }
  return changed;
}

void undo_seeded_links(std::vector<SeededLink>& links) {
  for (const SeededLink& seeded : links) {
    struct stat source {};
    struct stat link {};
    // If the source is gone, the link may be the last name of its data, so it is left in place.
    if (::lstat(seeded.source.c_str(), &source) != 0 || ::lstat(seeded.link.c_str(), &link) != 0)
      continue;
    // When the engine has put a new file under the link's name, the inode differs and the file is
    // kept as a download. A size other than the recorded one also keeps the link.
    const bool intact = S_ISREG(source.st_mode) && S_ISREG(link.st_mode) &&
                        static_cast<std::uint64_t>(source.st_size) == seeded.size &&
                        static_cast<std::uint64_t>(link.st_size) == seeded.size &&
                        source.st_dev == seeded.device && source.st_ino == seeded.inode &&
                        link.st_dev == seeded.device && link.st_ino == seeded.inode;
    if (intact) ::unlink(seeded.link.c_str());
  }
  // Makes a second call harmless, which UndoOnExit relies on after a normal end.
  links.clear();
}

void remove_partial_downloads(const fs::path& folder) {
  // Names are gathered first and deleted afterwards, so the directory does not change while it is
  // being read.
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
    // Keys are converted just as list_folder converts the names it looks up; otherwise a file with
    // an invalid name would seem new.
    baseline.sizes.emplace(platform::to_utf8_lossy(name), size);
    baseline.sum = saturating_add(baseline.sum, size);
  });
  return baseline;
}

// "IMG_1.HEIC.part" gives "IMG_1.HEIC", and a name without the suffix comes back unchanged.
// "abc.part" and "a=b.c.part" give nothing, as the rest has no dot or contains "=". With the
// suffix in capitals, a name that passes these tests is returned whole.
std::optional<std::string> part_display_name(const std::string& name) {
  constexpr std::string_view kPart = ".part";
  if (!platform::ascii_lower(name).ends_with(kPart)) return name;
  const std::string_view base = std::string_view(name).substr(0, name.size() - kPart.size());
  if (base.empty() || base.find('=') != std::string_view::npos ||
      base.find('.') == std::string_view::npos)
    return std::nullopt;
  return name.ends_with(kPart) ? std::string(base) : name;
}

// An expected size of 0 is stored as none, so progress then follows the file count instead of
// bytes.
SyncProgress::SyncProgress(fs::path sync_folder, SyncBaseline baseline,
                           std::optional<std::uint64_t> expected_bytes, bool prefer_zh,
                           bool phone_included, Clock::time_point start)
    : folder_(std::move(sync_folder)),
      baseline_(std::move(baseline)),
      expected_bytes_(expected_bytes.value_or(0) > 0 ? expected_bytes : std::nullopt),
      prefer_zh_(prefer_zh),
      phone_included_(phone_included),
      start_(start),
      speed_(progress::SpeedEstimator::start(start)) {}

// With reuse allowed, a listing 249 ms old still serves and one of 250 ms does not. The first call
// is due in either case.
bool SyncProgress::listing_due(Clock::time_point now, bool reuse_recent_listing) const {
  constexpr auto kReuse = std::chrono::milliseconds(250);
  return !listing_ || !reuse_recent_listing || now - listing_->taken >= kReuse;
}

// Reads only the folder and the baseline and changes no member, so it can run on the pool while
// the owning coroutine waits.
SyncProgress::Listing SyncProgress::list_folder(Clock::time_point now) const {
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
    // A new file counts once it has bytes, a baseline file only once it has grown: recorded at 5
    // MB, it is passed over at 5 MB and considered at 6 MB.
    const bool candidate = known == baseline_.sizes.end() ? size > 0 : known->second < size;
    if (!candidate) return;
    const auto stamp = std::tie(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    // Equal times are settled by the greater name, so the choice does not depend on the order of
    // the directory.
    const bool newer = !newest || stamp > std::tie(newest->mtime.tv_sec, newest->mtime.tv_nsec) ||
                       (stamp == std::tie(newest->mtime.tv_sec, newest->mtime.tv_nsec) &&
                        file_name > newest->name);
    if (newer) newest = Newest{std::string(file_name), info.st_mtim, size};
  });
  if (newest) {
    listing.newest_name = std::move(newest->name);
    listing.newest_size = newest->size;
  }
  return listing;
}

std::uint64_t SyncProgress::emit(std::uint64_t count, std::uint64_t total, const std::string& name,
                                 const progress::ProgressSink& sink, Clock::time_point now,
                                 bool reuse_recent_listing) {
  if (listing_due(now, reuse_recent_listing)) listing_ = list_folder(now);
  const std::uint64_t folder_size = listing_->folder_size;
  // The folder can shrink below the baseline, and the unsigned difference would then wrap; it is
  // reported as 0.
  const std::uint64_t bytes_done = folder_size > baseline_.sum ? folder_size - baseline_.sum : 0;
  const progress::SpeedReading speed = progress::update_transfer_speed(speed_, now, bytes_done);

  std::optional<std::uint64_t> eta;
  if (expected_bytes_)
    eta = progress::estimate_eta_seconds(bytes_done, *expected_bytes_, speed.known,
                                         speed.bytesPerSec);
  // Without an estimate from bytes, the average time per file is used: 10 of 40 files in 20 s
  // leaves 30 * 20 / 10 = 60 s. Requiring count < total keeps the subtraction from wrapping, and
  // results above 604800 s are dropped.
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
  // The newest growing file takes precedence over the name from the last output line. If it has no
  // presentable name, the numbered message is used instead.
  if (listing_->newest_name) {
    shown_name = part_display_name(*listing_->newest_name).value_or("");
    file_bytes = listing_->newest_size;
  }
  // The total is never below the count, nor below 1, because it is a divisor: 7 done of a cached 5
  // shows 7 of 7.
  std::uint64_t shown_total = std::max(total, count);
  if (shown_total == 0) shown_total = 1;
  double fraction = expected_bytes_
                        ? static_cast<double>(bytes_done) /
                              static_cast<double>(std::max<std::uint64_t>(*expected_bytes_, 1))
                        : static_cast<double>(count) / static_cast<double>(shown_total);
  fraction = std::min(fraction, 1.0);
  const progress::StageBand band = progress::backup_cloud_stage(phone_included_).band;
  // Rounds to the nearest step within the band: with base 12 and span 60, a fraction of 0.25 gives
  // 15 steps and 27 percent.
  const int step = std::min(band.span, static_cast<int>(std::floor(band.span * fraction + 0.5)));

  progress::ProgressPayload payload;
  payload.stage = "icloud";
  payload.percent = static_cast<std::uint8_t>(band.base + step);
  payload.current = count;
  payload.total = shown_total;
  // The numbered form names the file after the finished ones, capped at the total: 3 of 40 shows
  // 4, and 40 of 40 stays at 40.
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
  // Without a sink the listing and speed are still updated, and the caller still gets the size for
  // its watchdog.
  if (sink) sink(payload);
  return folder_size;
}

runtime::Task<Result> sync_icloud_originals(ICloudManager manager, SyncRequest request,
                                            progress::ProgressSink progress, EngineLimits limits) {
  // Held to the end: no sign-in or sign-out starts while the engine uses the account.
  auto account = co_await manager.account->lock();
  // Awaited here rather than handed back as a task, so the guard in this frame outlives the whole
  // run.
  co_return co_await on_own_strand(
      sync_run(manager, std::move(request), std::move(progress), limits));
}

}  // namespace pixmoor::icloud
