#include "backup/phone_pull.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <phonewire/afc.hpp>
#include <set>
#include <unordered_set>

#include "backup/files.hpp"
#include "iphone/device_cache.hpp"
#include "iphone/device_steps.hpp"
#include "iphone/devices.hpp"
#include "iphone/pull.hpp"
#include "metadata/media.hpp"
#include "metadata/reader.hpp"
#include "organizer/file_io.hpp"
#include "organizer/layout.hpp"
#include "organizer/organize.hpp"
#include "platform/app_data.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "progress/speed.hpp"

namespace pixmoor::backup {
namespace {

namespace fs = std::filesystem;
using iphone::PhotosAsset;
using iphone::PullConnection;
using platform::ascii_lower;
using progress::Clock;

// (name with ASCII letters lower-cased, size)
using LocalFileKey = std::pair<std::string, std::uint64_t>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The asset's creation time as a UTC date and time, when the clock can hold it.
std::optional<metadata::CaptureDate> creation_fallback(const PhotosAsset& asset) {
  constexpr std::int64_t kLimit = 9'000'000'000;  // nanosecond clocks end near 2262
  if (!asset.createdUnix || *asset.createdUnix < -kLimit || *asset.createdUnix > kLimit)
    return std::nullopt;
  metadata::CaptureDate date;
  date.wall = date::local_time<std::chrono::nanoseconds>(std::chrono::seconds(*asset.createdUnix));
  return date;
}

// What a killed run left behind; the caller holds the staging folder's lock, so no other
// run is writing any of them. Anything else in the folder is not ours to remove.
void remove_own_part_files(const fs::path& part_folder) {
  std::error_code error;
  for (fs::directory_iterator it(part_folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().native();
    std::error_code type_error;
    if (name.starts_with("pull_") && name.ends_with(".part") &&
        !fs::is_directory(it->symlink_status(type_error)) && !type_error)
      (void)platform::remove_file(it->path());
  }
}

// A copy's bytes as the date readers ask for them: from the pieces still in memory, and
// from the part file for the rare range beyond them (the readers look at a file's first
// and last bytes).
class HeldBytes final : public metadata::ByteSource {
 public:
  HeldBytes(std::vector<iphone::HeldPiece> pieces, std::uint64_t size, fs::path file)
      : pieces_(std::move(pieces)), size_(size), file_(std::move(file)) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    for (const iphone::HeldPiece& piece : pieces_)
      if (offset >= piece.offset && out.size() <= piece.bytes.size() &&
          offset - piece.offset <= piece.bytes.size() - out.size()) {
        if (!out.empty())
          std::memcpy(out.data(), piece.bytes.data() + (offset - piece.offset), out.size());
        return true;
      }
    if (!opened_) opened_ = metadata::FileSource::open(file_);
    return opened_ && opened_->read(offset, out);
  }

 private:
  std::vector<iphone::HeldPiece> pieces_;
  std::uint64_t size_;
  fs::path file_;
  mutable std::unique_ptr<metadata::FileSource> opened_;
};

// One queue entry on its way from the transfer to its finishing, in queue order.
struct Transferred {
  const PullJob* job = nullptr;
  fs::path part;
  platform::UniqueFd file;
  std::optional<iphone::ReceivedCopy> copy;  // none: every attempt failed
};

// Entries waiting for their finishing: enough that a slow flush does not hold up the
// link, each holding at most three pieces in memory.
using Handoff = asio::experimental::concurrent_channel<void(asio::error_code, Transferred)>;
constexpr std::size_t kWaitingFinish = 8;
using FinishDone =
    asio::experimental::concurrent_channel<void(asio::error_code, std::exception_ptr)>;

enum class InfoOutcome { answered, failed, timed_out };

class PhoneStage {
 public:
  PhoneStage(PullInput input, progress::ProgressSink events, PullLimits limits)
      : in_(std::move(input)), events_(std::move(events)), limits_(limits) {}

  runtime::Task<std::expected<LocalPullResult, std::string>> run() {
    // Walks of the staging folder run on the blocking pool: it may hold a whole phone.
    auto clear = [folder = in_.staging / kPartFolder] { remove_own_part_files(folder); };
    (void)co_await runtime::spawn_blocking(std::move(clear));
    // Which phone: a given UDID is the only one asked for; else the phone chosen in the
    // window is preferred. The preference is read once, here.
    wanted_ = iphone::nonblank_trimmed(in_.deviceUdid);
    strict_ = wanted_.has_value();
    if (!wanted_) wanted_ = iphone::read_selected_udid();
    preference_ = iphone::load_connection_preference();
    auto connected =
        co_await iphone::connect_pull_device(wanted_, preference_, strict_, limits_.device);
    if (!connected) co_return std::unexpected(connected.error());
    connection_.emplace(std::move(*connected));

    auto assets = co_await read_library();
    if (!assets) co_return std::unexpected(assets.error());
    result_.assets = std::move(*assets);

    auto walk = [this] { return seen_in_staging(); };
    auto walked = co_await runtime::spawn_blocking(std::move(walk));
    if (!walked) co_return std::unexpected(walked.error().message);
    const std::set<LocalFileKey> seen = std::move(*walked);
    std::vector<PullJob> jobs = co_await candidates();

    for (std::string_view sub : {kPhoneFolder, kPartFolder}) {
      std::error_code error;
      fs::create_directories(in_.staging / sub, error);
      if (error) co_return std::unexpected(platform::os_error_text(error));
    }

    std::vector<PullJob> queue;
    for (PullJob& job : jobs) {
      if (seen.contains({ascii_lower(staged_file_name(job.asset.filename)), job.size}))
        ++result_.skipped;
      else
        queue.push_back(std::move(job));
    }
    if (queue.empty()) co_return finish();

    for (const PullJob& job : queue) bytes_to_copy_ = saturating_add(bytes_to_copy_, job.size);
    queue_length_ = queue.size();
    speed_ = progress::SpeedEstimator::start(Clock::now());
    // Each file is finished while the next one comes over the wire; the finishing takes
    // the files in queue order, so names and counts are as if one came after the other.
    // The finishing is a task of its own rather than a branch awaited beside the
    // transfer: the transfer's timed steps then run as they would alone, with no
    // cancellation of an enclosing group to share between threads.
    const auto executor = co_await asio::this_coro::executor;
    Handoff handoff(executor, kWaitingFinish);
    FinishDone done(executor, 1);
    asio::co_spawn(executor, finish_all(handoff), [&done](std::exception_ptr failure) {
      (void)done.try_send(asio::error_code{}, failure);
    });
    std::exception_ptr failure;
    try {
      co_await transfer_all(queue, handoff);
    } catch (...) {
      failure = std::current_exception();
    }
    // An entry without a job ends the queue: closing the channel would drop what waits.
    Transferred end;
    co_await handoff.async_send(asio::error_code{}, std::move(end), asio::use_awaitable);
    std::exception_ptr finishing = co_await done.async_receive(asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if (finishing) std::rethrow_exception(finishing);
    co_return finish();
  }

 private:
  LocalPullResult finish() {
    result_.connectionType = connection_->connectionType;
    return std::move(result_);
  }

  // After the first connection every reconnect goes to the same phone only: another
  // phone must never be read with this phone's paths. A failed reconnect keeps the old
  // connection.
  runtime::Task<bool> reconnect() {
    auto again =
        co_await iphone::connect_pull_device(connection_->udid, preference_, true, limits_.device);
    if (!again) co_return false;
    connection_.emplace(std::move(*again));
    co_return true;
  }

  // Photos.sqlite with its companions into this phone's cache folder, then its assets.
  // The folder's lock keeps the health probe from replacing the copy meanwhile.
  runtime::Task<std::expected<std::vector<PhotosAsset>, std::string>> read_library() {
    const fs::path device_dir = iphone::device_cache_dir(in_.cache, connection_->udid);
    if (auto made = platform::create_private_folders(device_dir); !made)
      co_return std::unexpected(platform::os_error_text(made.error()));
    auto guard = co_await iphone::lock_device_cache(device_dir);
    iphone::remove_cached_photos_db(device_dir);
    // A copy that fails leaves no database, and reading it then says why.
    (void)co_await iphone::pull_photos_db(connection_->afc, device_dir,
                                          {limits_.fileInfo, std::nullopt}, limits_.device);
    auto read = [db = device_dir / std::string(iphone::kPhotosDbName), timing = limits_.device] {
      return iphone::read_photos_library(db, timing);
    };
    auto library = co_await runtime::spawn_blocking(std::move(read));
    if (!library) co_return std::unexpected(library.error().message);
    if (!*library) co_return std::unexpected(library->error());
    co_return std::move((*library)->assets);
  }

  std::set<LocalFileKey> seen_in_staging() const {
    std::set<LocalFileKey> seen;
    walk_named_files(in_.staging, [&](std::string_view name, std::uint64_t size) {
      seen.emplace(ascii_lower(name), size);
      if (auto phone_name = unnumbered_name(name)) seen.emplace(ascii_lower(*phone_name), size);
    });
    return seen;
  }

  runtime::Task<std::pair<InfoOutcome, std::uint64_t>> file_info(const std::string& path) {
    auto info = co_await iphone::timed_step(limits_.fileInfo,
                                            phonewire::afc_get_file_info(connection_->afc, path));
    if (!info)
      co_return std::pair{info.error().timed_out() ? InfoOutcome::timed_out : InfoOutcome::failed,
                          std::uint64_t{0}};
    co_return std::pair{InfoOutcome::answered, info->size};
  }

  runtime::Task<std::vector<PullJob>> candidates() {
    std::vector<PullJob> jobs;
    for (const PhotosAsset& asset : result_.assets) {
      if (asset.devicePath.empty()) continue;
      if (!metadata::is_photo_file(asset.filename) && !metadata::is_video_file(asset.filename))
        continue;
      if (!is_plain_file_name(asset.filename)) {
        ++result_.errors;
        continue;
      }
      auto [outcome, size] = co_await file_info(asset.devicePath);
      if (outcome == InfoOutcome::timed_out) {
        if (!co_await reconnect()) {
          ++result_.errors;
          continue;
        }
        std::tie(outcome, size) = co_await file_info(asset.devicePath);
        if (outcome == InfoOutcome::timed_out) {
          ++result_.errors;
          continue;
        }
      }
      // An error means the original is not on the phone (kept in iCloud only).
      if (outcome == InfoOutcome::answered) jobs.push_back(build_pull_job(asset, size));
    }
    co_return jobs;
  }

  void emit_local_pull_progress(std::size_t i, const PullJob& job, std::uint64_t file_bytes) {
    const Clock::time_point now = Clock::now();
    last_event_ = now;
    const std::uint64_t done = saturating_add(bytes_done_, file_bytes);
    const double fraction = bytes_to_copy_ > 0
                                ? static_cast<double>(done) / static_cast<double>(bytes_to_copy_)
                                : static_cast<double>(i + 1) /
                                      static_cast<double>(std::max<std::size_t>(queue_length_, 1));
    ProgressPayload p;
    p.stage = "local";
    p.percent = band_percent(in_.band.base, in_.band.span, fraction);
    p.current = i + 1;
    p.total = std::max<std::size_t>(queue_length_, 1);
    p.message = fmt::format(fmt::runtime(in_.preferZh ? "正在通过 {} 拉取手机本地原片：{}"
                                                      : "Pulling iPhone original via {}: {}"),
                            connection_->connectionType, job.asset.filename);
    p.bytesDone = done;
    if (bytes_to_copy_ > 0) p.bytesTotal = bytes_to_copy_;
    const progress::SpeedReading speed = progress::update_transfer_speed(speed_, now, done);
    if (speed.known) p.speedBytesPerSec = speed.bytesPerSec;
    p.etaSeconds =
        progress::estimate_eta_seconds(done, bytes_to_copy_, speed.known, speed.bytesPerSec);
    if (job.size > 0) {
      p.currentFileBytesDone = file_bytes;
      p.currentFileBytesTotal = job.size;
    }
    if (events_) events_(p);
  }

  struct Received {
    platform::UniqueFd file;
    iphone::ReceivedCopy copy;
  };

  // One attempt; a failure removes its part file.
  runtime::Task<std::optional<Received>> attempt(std::size_t i, const PullJob& job,
                                                 const fs::path& part) {
    using namespace asio::experimental::awaitable_operators;
    // Never a file this attempt did not make: its bytes would be another writer's too.
    // Made on the blocking pool while the phone opens its file: beside a flush under way
    // the file system may keep a creation waiting.
    auto create = [part] { return platform::create_new_file(part, 0644); };
    auto made = runtime::spawn_blocking(std::move(create));
    auto open = iphone::afc_open_timed(connection_->afc, job.asset.devicePath, limits_.device);
    auto both = std::move(made) && std::move(open);
    auto [created, opened] = co_await std::move(both);
    if (!created || !*created) {
      if (opened) (void)co_await iphone::afc_close_timed(std::move(*opened), limits_.device);
      co_return std::nullopt;
    }
    platform::UniqueFd file = std::move(**created);
    const auto failed = [&] {
      file = platform::UniqueFd();
      ::unlink(part.c_str());
      return std::optional<Received>();
    };
    if (!opened) co_return failed();
    phonewire::AfcFileHandle handle = std::move(*opened);

    // Named rather than a temporary in the co_await: GCC 12 destroys those twice.
    iphone::LocalCopy local{file.get(), true,
                            [&](std::uint64_t file_bytes) {
                              if (Clock::now() - last_event_ >= std::chrono::milliseconds(250) ||
                                  (job.size > 0 && file_bytes == job.size))
                                emit_local_pull_progress(i, job, file_bytes);
                            },
                            job.size != 0 ? std::optional(job.size) : std::nullopt};
    auto received = co_await iphone::receive_open_file(handle, std::move(local), limits_.device);
    // After a time-out the session has no stream left to send a close on.
    if (received || !received.error().read_abandoned())
      (void)co_await iphone::afc_close_timed(std::move(handle), limits_.device);
    if (!received) co_return failed();
    if (job.size != 0 && received->bytes() != job.size) co_return failed();
    co_return Received{std::move(file), std::move(*received)};
  }

  runtime::Task<Transferred> transfer(std::size_t i, const PullJob& job) {
    emit_local_pull_progress(i, job, 0);
    Transferred out;
    out.job = &job;
    out.part = in_.staging / kPartFolder /
               organizer::fit_file_name(fmt::format("pull_{}_{}", i, job.asset.filename), ".part");
    std::optional<Received> received;
    for (int tries = 1; tries <= 3 && !received; ++tries) {
      if (tries > 1) {
        co_await runtime::sleep_for(limits_.retryPause);
        (void)co_await reconnect();
      }
      received = co_await attempt(i, job, out.part);
    }
    if (!received) {
      bytes_to_copy_ -= std::min(bytes_to_copy_, job.size);
      co_return out;
    }
    bytes_done_ = saturating_add(bytes_done_, received->copy.bytes());
    out.file = std::move(received->file);
    out.copy.emplace(std::move(received->copy));
    co_return out;
  }

  runtime::Task<void> transfer_all(const std::vector<PullJob>& queue, Handoff& handoff) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
      Transferred next = co_await transfer(i, queue[i]);
      // Handed over at once where there is room: an await that completes at once still
      // waits for a worker thread to pick it up.
      if (!handoff.try_send(asio::error_code{}, std::move(next)))
        co_await handoff.async_send(asio::error_code{}, std::move(next), asio::use_awaitable);
    }
  }

  // Whatever has arrived is finished in one job on the blocking pool, in queue order.
  // Takes entries up to the end of the queue even after a failed batch, so that the
  // transfer never waits on a full hand-off; that failure ends the stage afterwards.
  runtime::Task<void> finish_all(Handoff& handoff) {
    std::optional<std::string> failed;
    for (bool more = true; more;) {
      std::vector<Transferred> batch;
      Transferred first = co_await handoff.async_receive(asio::use_awaitable);
      batch.push_back(std::move(first));
      while (batch.back().job && handoff.try_receive([&](asio::error_code, Transferred next) {
        batch.push_back(std::move(next));
      })) {
      }
      more = batch.back().job != nullptr;
      if (!more) batch.pop_back();
      if (failed) {
        for (Transferred& entry : batch) discard(entry);
        continue;
      }
      auto job = [this, &batch] { finish_batch(batch); };
      auto finished = co_await runtime::spawn_blocking(std::move(job));
      if (!finished) failed = std::move(finished.error().message);
    }
    if (failed) throw std::runtime_error(*failed);
  }

  // Runs on the blocking pool, one batch at a time: the only code that counts pulled
  // files, and the only one that touches the digests seen. The batch's files are all
  // flushed before the first of them gets its name: flushes one after the other mostly
  // find the file system's journal written already.
  void finish_batch(std::vector<Transferred>& batch) {
    std::vector<std::optional<std::string>> digests;
    for (Transferred& entry : batch)
      digests.push_back(entry.copy ? store_and_date(entry) : std::nullopt);
    for (std::size_t k = 0; k < batch.size(); ++k)
      if (digests[k] && !flush(batch[k])) digests[k].reset();
    bool named = false;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      Transferred& entry = batch[k];
      const std::optional<std::string>& digest = digests[k];
      if (!digest) {
        ++result_.errors;
      } else if (!digests_.insert(*digest).second) {
        ::unlink(entry.part.c_str());
        ++result_.skipped;
      } else if (give_name(entry.part, *entry.job)) {
        ++result_.saved;
        named = true;
      } else {
        digests_.erase(*digest);
        ++result_.errors;
      }
    }
    // One folder flush for the batch: a name lost in a crash only means that the file is
    // pulled again.
    if (named) (void)platform::sync_folder(in_.staging / kPhoneFolder);
  }

  static void discard(Transferred& entry) {
    entry.file = platform::UniqueFd();
    ::unlink(entry.part.c_str());
  }

  // The last piece stored and the capture time set, from the bytes still at hand: the
  // copy's digest; none, and no part file, when the piece cannot be written.
  static std::optional<std::string> store_and_date(Transferred& entry) {
    auto stored = entry.copy->store_last();
    if (!stored) {
      discard(entry);
      return std::nullopt;
    }
    // Dated before the flush and the name: a file that has its name is skipped by every
    // later run, so a crash right after the rename must not leave it dated by the copy.
    const HeldBytes bytes(entry.copy->held_pieces(), stored->bytes, entry.part);
    const metadata::MediaMetadata md = metadata::read_media_metadata(
        entry.job->asset.filename, bytes, std::chrono::system_clock::now(),
        creation_fallback(entry.job->asset));
    entry.copy.reset();
    if (const auto modified = organizer::capture_mtime(md))
      (void)platform::set_modified_time(entry.part, *modified);
    return std::move(stored->sha256);
  }

  // On the disk before it gets a visible name: a crash after the rename must not leave a
  // name whose bytes never arrived. A file that cannot be flushed is removed.
  static bool flush(Transferred& entry) {
    if (::fsync(entry.file.get()) == 0 && ::close(entry.file.release()) == 0) return true;
    discard(entry);
    return false;
  }

  // The first free name among <filename>, <stem>_1.<ext>, <stem>_2.<ext>, …; the part
  // file never replaces anything.
  bool give_name(const fs::path& part, const PullJob& job) {
    const fs::path folder = in_.staging / kPhoneFolder;
    const fs::path name(job.asset.filename);
    std::string stem = name.stem().native();
    std::string extension = name.extension().native();
    if (stem.empty() || !platform::is_valid_utf8(stem)) stem = "media";
    extension =
        extension.size() > 1 && platform::is_valid_utf8(extension) ? extension.substr(1) : "bin";
    organizer::detail::crash_point("pull-before-rename");
    fs::path target = folder / staged_file_name(job.asset.filename);
    for (std::uint64_t n = 1;; ++n) {
      if (!organizer::attributes_readable(target)) {
        auto renamed = platform::rename_no_replace(part, target);
        if (renamed) break;
        if (renamed.error() != std::errc::file_exists) {
          ::unlink(part.c_str());
          return false;
        }
      }
      target = folder / organizer::fit_file_name(stem, fmt::format("_{}.{}", n, extension));
    }
    organizer::detail::crash_point("pull-after-rename");
    return true;
  }

  PullInput in_;
  progress::ProgressSink events_;
  PullLimits limits_;
  std::optional<std::string> wanted_;
  bool strict_ = false;
  iphone::ConnectionPreference preference_{};
  std::optional<PullConnection> connection_;
  LocalPullResult result_;
  std::unordered_set<std::string> digests_;
  std::uint64_t bytes_to_copy_ = 0;
  std::uint64_t bytes_done_ = 0;
  std::size_t queue_length_ = 0;
  progress::SpeedEstimator speed_;
  Clock::time_point last_event_;
};

}  // namespace

PullJob build_pull_job(const PhotosAsset& asset, std::uint64_t size) { return {asset, size}; }

runtime::Task<std::expected<LocalPullResult, std::string>> pull_iphone_originals(
    PullInput input, progress::ProgressSink events, PullLimits limits) {
  PhoneStage stage(std::move(input), std::move(events), limits);
  co_return co_await stage.run();
}

}  // namespace pixmoor::backup
