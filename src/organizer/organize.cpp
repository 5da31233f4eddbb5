#include "organizer/organize.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "geo/view_state.hpp"
#include "geopack/active.hpp"
#include "organizer/digest.hpp"
#include "organizer/digest_cache.hpp"
#include "organizer/file_io.hpp"
#include "organizer/hash_pool.hpp"
#include "organizer/layout.hpp"
#include "organizer/ordered_pool.hpp"
#include "organizer/verified_copy.hpp"
#include "organizer/views.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer {
namespace {

namespace fs = std::filesystem;
using detail::FileIdentity;
using detail::Hidden;
using detail::WalkEntry;
using progress::Clock;

// A file as the walk found it: what the digest cache knows it by. Paths are kept as
// text: a path object also holds its parsed components.
struct ScannedFile {
  std::string path;
  FileIdentity id;
};

struct DigestGroup {
  BinaryDigest digest;
  std::uint64_t size;  // of the content the digest was taken of
  std::vector<std::string> paths;
};

struct ArchivedFile {
  std::string path;
  FileIdentity id;
};

struct PlanItem {
  const DigestGroup* group;
  const std::string* archived;  // the archived copy with this content, if any
  std::uint64_t size;
};

std::string display_name(const fs::path& path) { return unicode_file_name(path).value_or(""); }

bool is_media(const fs::path& path) {
  return metadata::is_photo_file(path) || metadata::is_video_file(path);
}

// The copy carries the time the original was taken, so that a later reorganize files it
// the same way: the source's own modification time when that is where the date came
// from (whatever its year), else the capture time in whole seconds when after 1970.
struct timespec copy_time(const metadata::MediaMetadata& md, const struct stat& source) {
  if (md.source == metadata::date_source::mtime) return source.st_mtim;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(md.captured.instant());
  const auto t = seconds.time_since_epoch().count();
  if (t <= 0) return {0, UTIME_OMIT};
  return {static_cast<time_t>(t), 0};
}

// The date folders made so far, shared by the workers: each is made (or found) once.
class MadeFolders {
 public:
  std::expected<void, std::error_code> make(const fs::path& folder) {
    {
      std::lock_guard lock(mutex_);
      if (made_.contains(folder.native())) return {};
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(error);
    std::lock_guard lock(mutex_);
    made_.insert(folder.native());
    return {};
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> made_;
};

// How many copies a batch may hold. Each one without a name holds a descriptor until it
// is published, and two batches may be open at once (one flushed while the next is
// filled): half of what the process may open is left to the rest of the program and to
// the copies the workers are making, and never fewer than 256 wait in all.
std::size_t batch_file_limit(unsigned threads) {
  constexpr std::uint64_t fewest = 128, most = 8192;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fewest;
  const std::uint64_t open_max = limit.rlim_cur == RLIM_INFINITY ? 2 * most : limit.rlim_cur;
  const std::uint64_t in_flight = 2 * detail::pool_slots(threads);  // a source and a copy each
  const std::uint64_t spare = open_max / 2 > in_flight ? open_max / 2 - in_flight : 0;
  return static_cast<std::size_t>(std::clamp(spare / 2, fewest, most));
}

class OrganizeRun {
 public:
  OrganizeRun(const fs::path& source, const fs::path& library_root, const OrganizeOptions& options,
              const LibraryAssetIndex& index, const TickSink& report)
      : source_(source.lexically_normal()),
        root_(library_root.lexically_normal()),
        options_(options),
        index_(index),
        report_(report),
        roots_(resolve_archive_roots(root_, options.preferZh)),
        place_view_(place_view_folder(root_, options.preferZh)),
        album_view_(album_view_folder(root_, options.preferZh)),
        lang_(options.preferZh ? "zh" : "en"),
        threads_(options.fileThreads ? options.fileThreads : detail::default_pool_threads()),
        // Taken before anything is read: only files settled before it are remembered.
        cache_(detail::DigestCache::default_file(), detail::wall_clock_ns()) {
    result_.dryRun = options.dryRun;
  }

  std::expected<OrganizeResult, std::string> run() {
    view_was_empty_ = !geo::dir_has_media(place_view_);
    stored_state_ = geo::read_geo_view_state(place_view_);
    if (!options_.dryRun)
      for (const fs::path& view : {place_view_, album_view_}) remove_stale_temporaries(view);
    // The archive is read while the source is: the two walks have nothing to share.
    archive_listing_ = std::async(std::launch::async, [this] { return list_archive(); });
    scan_phase();
    hash_phase();
    plan_phase();
    copy_phase();
    // Also after a stop: the names already given must reach the disk.
    finish_phase();
    if (out_of_space_)
      return std::unexpected("目标磁盘空间不足，已停止整理: " +
                             platform::os_error_text(*out_of_space_));
    return std::move(result_);
  }

 private:
  // Under the guard and the archive lock no copy of ours is in flight, so these can only
  // be leftovers of an interrupted run; none of them ever counted as archived. The photo
  // and video trees are cleared by the walk that looks for archived copies.
  static void remove_stale_temporaries(const fs::path& tree) {
    detail::walk_files(tree, Hidden::include, [](const WalkEntry& entry) {
      if (detail::is_our_temp_name(entry.name)) (void)platform::remove_file(entry.path);
    });
  }

  void scan_phase() {
    struct stat info;
    if (::stat(source_.c_str(), &info) != 0) return;
    const std::array<fs::path, 6> own_folders = {roots_.photo,
                                                 roots_.video,
                                                 place_view_,
                                                 root_ / fs::path(folder_names::people_zh),
                                                 root_ / fs::path(folder_names::people_en),
                                                 album_view_};
    // The walk never enters one of the archive's own folders, so below the source one
    // can only come up as the entry of its own depth; one that holds the source holds
    // every entry, and one beside it none.
    struct OwnFolder {
      const fs::path& path;
      int depth;  // below the source; 0: at every depth
    };
    std::vector<OwnFolder> own_below;
    const auto depth_of = [](const fs::path& path) {  // a trailing separator is no part
      return static_cast<int>(std::count_if(path.begin(), path.end(),
                                            [](const fs::path& part) { return !part.empty(); }));
    };
    for (const fs::path& folder : own_folders) {
      if (detail::is_under(source_, folder))
        own_below.push_back({folder, 0});
      else if (detail::is_under(folder, source_))
        own_below.push_back({folder, depth_of(folder) - depth_of(source_)});
    }
    const auto is_own = [&](const WalkEntry& entry) {
      return std::any_of(own_below.begin(), own_below.end(), [&](const OwnFolder& folder) {
        return (folder.depth == 0 || folder.depth == entry.depth) &&
               detail::is_under(entry.path, folder.path);
      });
    };
    // Whatever lies below an entry the walk cannot read is left out of the run: that
    // counts as an error and the user is told which entry it was.
    PhaseThrottle throttle(Clock::now());
    const auto unreadable = [&](const detail::WalkFailure& failure) {
      ++result_.errors;
      OrganizeProgressTick tick;
      tick.stageTag = "hash";
      tick.total = 1;
      tick.note = detail::unreadable_text(failure, options_.preferZh);
      report(throttle, tick);
    };
    detail::walk_tree(
        source_, Hidden::skip,
        [&](const WalkEntry& entry) {
          if (S_ISDIR(entry.info.st_mode)) return !is_own(entry);
          if (!S_ISREG(entry.info.st_mode) || is_own(entry)) return false;
          if (options_.skipLiveClips && is_live_photo_clip(entry.path)) {
            ++result_.skippedLiveClips;
            return false;
          }
          if (is_media(entry.path))
            scanned_.push_back({entry.path.native(), FileIdentity::of(entry.info)});
          return false;
        },
        unreadable);
    result_.totalScanned = scanned_.size();
  }

  void hash_phase() {
    PhaseThrottle throttle(Clock::now());
    OrganizeProgressTick tick;
    tick.stageTag = "hash";
    tick.total = std::max<std::uint64_t>(scanned_.size(), 1);
    for (const ScannedFile& file : scanned_) tick.bytesTotal += file.id.size;
    std::vector<std::size_t> to_hash;  // the files the cache does not know, in scan order
    std::vector<std::optional<detail::HashedFile>> hashed(scanned_.size());
    for (std::size_t i = 0; i < scanned_.size(); ++i) {
      if (const auto known = cache_.find(scanned_[i].id))
        hashed[i] = detail::HashedFile{*known, scanned_[i].id.size};
      else
        to_hash.push_back(i);
    }

    cache_.expect_records(to_hash.size());
    std::uint64_t hashed_bytes = 0;
    std::size_t i = 0;  // the next file whose digest is taken into its group
    const auto take_until = [&](std::size_t end) {
      for (; i < end; ++i) {
        const ScannedFile& file = scanned_[i];
        tick.current = i + 1;
        hashed_bytes += file.id.size;
        tick.bytesDone = std::max(tick.bytesDone, hashed_bytes);
        tick.fileBytesDone = tick.fileBytesTotal = file.id.size;
        if (i == 0 || file.id.size >= PhaseThrottle::large_file_bytes ||
            throttle.due(Clock::now())) {
          tick.fileName = display_name(file.path);
          report(throttle, tick);
        }
        add_to_group(i, hashed[i]);
      }
    };
    detail::hash_in_order(
        to_hash.size(), [&](std::size_t k) { return fs::path(scanned_[to_hash[k]].path); },
        threads_,
        [&](std::size_t k, std::optional<detail::HashedFile> file) {
          take_until(to_hash[k]);
          if (file) cache_.record(scanned_[to_hash[k]].id, file->digest);
          hashed[to_hash[k]] = file;
          take_until(to_hash[k] + 1);
        },
        [&](const detail::PoolWait& wait) {
          take_until(to_hash[wait.index]);
          const ScannedFile& file = scanned_[i];
          tick.current = i + 1;
          tick.fileName = display_name(file.path);
          tick.fileBytesTotal = file.id.size;
          tick.fileBytesDone = std::min(wait.item_bytes, file.id.size);
          // Files further on may be read already: the count only ever grows.
          tick.bytesDone = std::max(tick.bytesDone,
                                    std::min(hashed_bytes + wait.bytes_pending, tick.bytesTotal));
          if (throttle.due(Clock::now())) report(throttle, tick);
        });
    take_until(scanned_.size());
    // Every path now lives in its group, and no group is looked up any more.
    scanned_ = {};
    group_of_ = {};
  }

  void add_to_group(std::size_t i, const std::optional<detail::HashedFile>& file) {
    if (!file) {
      ++result_.errors;
      return;
    }
    auto found = group_of_.find(file->digest);
    if (found == group_of_.end()) {
      groups_.push_back(std::make_unique<DigestGroup>(DigestGroup{file->digest, file->bytes, {}}));
      found = group_of_.emplace(file->digest, groups_.size() - 1).first;
    }
    groups_[found->second]->paths.push_back(std::move(scanned_[i].path));
  }

  void plan_phase() {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(groups_.size());
    for (auto& group : groups_) {
      std::stable_sort(group->paths.begin(), group->paths.end(),
                       [](const std::string& a, const std::string& b) {
                         if (a.size() != b.size()) return a.size() < b.size();
                         return a < b;
                       });
      sizes.push_back(group->size);
    }
    hash_archive_candidates(sizes);
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      DigestGroup& group = *groups_[g];
      result_.skippedDuplicates += group.paths.size() - 1;
      PlanItem item{&group, archived_copy(group.digest), sizes[g]};
      if (!item.archived && !options_.dryRun) {
        ++copy_count_;
        copy_bytes_total_ += item.size;
      }
      plan_.push_back(std::move(item));
    }
  }

  // The archive's files in listing order, from one walk that also clears away stale
  // temporaries. Hidden entries (our temporary files among them) never stand for an
  // archived copy.
  std::deque<ArchivedFile> list_archive() const {
    std::deque<ArchivedFile> files;
    const bool clear_temporaries = !options_.dryRun;
    for (const fs::path& tree : {roots_.photo, roots_.video}) {
      detail::walk_tree(tree, Hidden::include, [&](const WalkEntry& entry) {
        const bool hidden = platform::is_hidden_name(entry.name);
        if (S_ISDIR(entry.info.st_mode)) {
          if (!hidden) return true;
          if (clear_temporaries) remove_stale_temporaries(entry.path);
          return false;
        }
        if (!S_ISREG(entry.info.st_mode)) return false;
        if (!hidden)
          files.push_back({entry.path.native(), FileIdentity::of(entry.info)});
        else if (clear_temporaries && detail::is_our_temp_name(entry.name))
          (void)platform::remove_file(entry.path);
        return false;
      });
    }
    return files;
  }

  // The archived files of every size an original has, hashed once each on all threads;
  // of archived files with one content the last one listed stands for it. Files of any
  // other size cannot hold an original's content and are not kept.
  void hash_archive_candidates(std::vector<std::uint64_t> sizes) {
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    archive_files_ = archive_listing_.get();
    std::erase_if(archive_files_, [&](const ArchivedFile& file) {
      return !std::binary_search(sizes.begin(), sizes.end(), file.id.size);
    });
    std::vector<std::size_t> to_hash;
    std::vector<std::optional<BinaryDigest>> digests(archive_files_.size());
    for (std::size_t i = 0; i < archive_files_.size(); ++i)
      if (!(digests[i] = cache_.find(archive_files_[i].id))) to_hash.push_back(i);
    cache_.expect_records(to_hash.size());
    detail::hash_in_order(
        to_hash.size(), [&](std::size_t k) { return fs::path(archive_files_[to_hash[k]].path); },
        threads_,
        [&](std::size_t k, std::optional<detail::HashedFile> file) {
          if (!file) return;
          cache_.record(archive_files_[to_hash[k]].id, file->digest);
          digests[to_hash[k]] = file->digest;
        },
        {});
    for (std::size_t i = 0; i < archive_files_.size(); ++i)
      if (digests[i]) archived_by_digest_[*digests[i]] = &archive_files_[i].path;
  }

  const std::string* archived_copy(const BinaryDigest& digest) const {
    const auto hit = archived_by_digest_.find(digest);
    return hit == archived_by_digest_.end() ? nullptr : hit->second;
  }

  // What the workers find out about one plan item and, for a new original, the copy
  // they wrote under a temporary name in its date folder.
  struct PreparedItem {
    std::optional<metadata::MediaMetadata> md;  // read when the item's handling needs it
    std::optional<detail::PendingCopy> pending;
    std::uint64_t written = 0;               // bytes of the copy written
    std::optional<std::error_code> failure;  // why there is no copy, when the system said
  };

  // The archive's names, its counters and its progress are decided here, item by item
  // in plan order; reading the sources and writing their copies goes on meanwhile on
  // every thread, so the names come out the same whatever the number of threads.
  void copy_phase() {
    PhaseThrottle throttle(Clock::now());
    OrganizeProgressTick tick;
    tick.stageTag = "copy";
    tick.total = std::max<std::uint64_t>(copy_count_, 1);
    tick.bytesTotal = copy_bytes_total_;
    std::uint64_t k = 0;  // copies handed back so far
    const auto is_copy = [&](const PlanItem& item) { return !item.archived && !options_.dryRun; };
    // Only the items that read or write a file go to the workers.
    std::vector<std::size_t> to_prepare;
    for (std::size_t i = 0; i < plan_.size(); ++i)
      if (!plan_[i].archived || options_.dryRun || options_.groupByLocation)
        to_prepare.push_back(i);
    std::size_t i = 0;  // the next plan item to take
    bool go_on = true;
    const auto take = [&](PreparedItem prepared) {
      const PlanItem& item = plan_[i++];
      if (is_copy(item)) {
        tick.current = ++k;
        tick.fileName = display_name(item.group->paths.front());
      }
      go_on = take_prepared(item, std::move(prepared), throttle, tick) && go_on;
    };
    const auto take_until = [&](std::size_t end) {
      while (go_on && i < end) take({});
    };
    detail::run_in_order<PreparedItem>(
        to_prepare.size(), threads_, detail::copy_buffer_bytes,
        [&](std::size_t n, detail::PoolWorker& worker) {
          return prepare(plan_[to_prepare[n]], worker);
        },
        [&](std::size_t n, PreparedItem prepared) {
          take_until(to_prepare[n]);
          // After a stop, copies already made are still kept.
          i = to_prepare[n];
          take(std::move(prepared));
          return go_on;
        },
        [&](const detail::PoolWait& wait) {
          take_until(to_prepare[wait.index]);
          // A slow source does not keep the copies already made from their names.
          close_batch_if_waited(Clock::now());
          if (flush_done()) publish_flushed();
          const PlanItem& item = plan_[to_prepare[wait.index]];
          if (!go_on || !is_copy(item)) return;
          tick.current = k + 1;
          tick.fileName = display_name(item.group->paths.front());
          tick.fileBytesDone = std::min(wait.item_bytes, item.size);
          tick.fileBytesTotal = item.size;
          tick.bytesDone = copied_bytes_ + tick.fileBytesDone;
          if (throttle.due(Clock::now())) report(throttle, tick);
        });
    take_until(plan_.size());
    close_batch();
    publish_flushed();
  }

  // On a worker thread: it only reads what the plan shares, and makes nothing but the
  // date folder and the copy not yet under its name.
  PreparedItem prepare(const PlanItem& item, detail::PoolWorker& worker) {
    PreparedItem prepared;
    const fs::path canonical(item.group->paths.front());
    if (item.archived || options_.dryRun) {
      // Nothing to copy: an archived original's metadata only matters for its place.
      if (!item.archived || options_.groupByLocation)
        prepared.md = metadata::read_media_metadata(canonical, std::nullopt, zone_);
      return prepared;
    }
    struct stat info;
    auto source = platform::open_regular_for_read(canonical, &info);
    if (!source) {
      // The copy fails, but its name is given out all the same, as for any failed copy.
      prepared.md = metadata::read_media_metadata(canonical, std::nullopt, zone_);
      prepared.failure = source.error();
      return prepared;
    }
    // One open serves the metadata and the copy.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    prepared.md = metadata::read_media_metadata(
        canonical,
        metadata::OpenMediaFile{source->get(), static_cast<std::uint64_t>(info.st_size), modified},
        std::nullopt, zone_);
    const fs::path folder = date_folder(*prepared.md, canonical);
    if (auto made = made_folders_.make(folder); !made) {
      prepared.failure = made.error();
      return prepared;
    }
    detail::CopyRequest request;
    request.source = canonical;
    request.folder = folder;
    request.name_hint = canonical.filename().native();
    request.digest = hex_digest(item.group->digest);
    request.modified = copy_time(*prepared.md, info);
    request.on_chunk = [&](std::uint64_t written, std::uint64_t) {
      prepared.written = written;
      worker.progress(written);
    };
    request.flush = false;  // the batch is flushed as a whole before anything is published
    request.buffer = worker.buffer();
    auto pending = detail::write_verified_copy(request, source->get(), info);
    if (pending)
      prepared.pending.emplace(std::move(*pending));
    else if (pending.error().kind == detail::CopyError::Kind::io)
      prepared.failure = pending.error().code;
    return prepared;
  }

  fs::path date_folder(const metadata::MediaMetadata& md, const fs::path& canonical) const {
    return date_folder_path(roots_.photo, roots_.video, metadata::is_photo_file(canonical),
                            date_texts(md.captured), options_.dateLayout);
  }

  // Answers whether the run goes on.
  bool take_prepared(const PlanItem& item, PreparedItem prepared, PhaseThrottle& throttle,
                     OrganizeProgressTick& tick) {
    if (item.archived) {
      ++result_.skippedDuplicates;
      // Only the views need anything more of an original already archived.
      if (options_.groupByLocation || options_.groupByAlbum)
        link_phase(*item.group, prepared.md ? prepared.md->gps : std::nullopt,
                   library_asset(*item.group), fs::path(*item.archived));
      return true;
    }
    const fs::path canonical(item.group->paths.front());
    const LibraryAssetInfo* asset = library_asset(*item.group);
    const metadata::MediaMetadata& md = *prepared.md;
    const bool is_photo = metadata::is_photo_file(canonical);
    const DateTexts date = date_texts(md.captured);
    const NamingInput naming{keeps_original_names(options_),
                             date_folder(md, canonical),
                             canonical,
                             date.compact,
                             md.device,
                             metadata::lowercase_extension(canonical)};
    fs::path target = choose_free_name(naming);
    if (options_.dryRun) {
      ++(is_photo ? result_.newPhotos : result_.newVideos);
      link_phase(*item.group, md.gps, asset, canonical);
      return true;
    }
    tick.bytesDone = copied_bytes_;
    tick.fileBytesDone = 0;
    tick.fileBytesTotal = item.size;
    if (item.size >= PhaseThrottle::large_file_bytes || throttle.due(Clock::now()))
      report(throttle, tick);
    if (prepared.written > 0 && prepared.written >= item.size) {
      // The report of the copy's last chunk.
      tick.bytesDone = copied_bytes_ + prepared.written;
      tick.fileBytesDone = prepared.written;
      report(throttle, tick);
    }
    if (!prepared.pending) {
      ++result_.errors;
      // A full destination fails every later copy too: none is started any more, and
      // the copies already verified are kept.
      if (prepared.failure && detail::is_out_of_space(*prepared.failure)) {
        if (!out_of_space_) out_of_space_ = *prepared.failure;
        return false;
      }
      return true;
    }
    tick.bytesDone = copied_bytes_ += item.size;
    const auto now = Clock::now();
    if (batch_.empty()) batch_started_ = now;
    batch_bytes_ += item.size;
    batch_.push_back(
        {&item, md, asset, naming, std::move(target), is_photo, std::move(*prepared.pending)});
    if (batch_.size() >= batch_files_ || batch_bytes_ >= batch_bytes) close_batch();
    close_batch_if_waited(now);
    return true;
  }

  void close_batch_if_waited(Clock::time_point now) {
    if (!batch_.empty() && now - batch_started_ >= batch_wait) close_batch();
  }

  const LibraryAssetInfo* library_asset(const DigestGroup& group) const {
    if (index_.byName.empty()) return nullptr;
    const std::vector<fs::path> paths(group.paths.begin(), group.paths.end());
    return find_library_asset(paths, index_);
  }

  fs::path choose_free_name(const NamingInput& naming) {
    fs::path target = choose_archive_name(
        naming,
        [&](const fs::path& candidate) {
          return nothing_on_disk(candidate) && !planned_.contains(candidate);
        },
        &number_hints_);
    planned_.add(target);
    return target;
  }

  // A verified copy under its temporary name, waiting for the flush of its batch.
  struct WrittenCopy {
    const PlanItem* item;
    metadata::MediaMetadata md;
    const LibraryAssetInfo* asset;
    NamingInput naming;
    fs::path target;
    bool is_photo;
    detail::PendingCopy pending;
  };
  // A batch is flushed as a whole when it holds batch_bytes, when its first copy has
  // waited batch_wait, or when it holds as many copies as it has descriptors to spare:
  // small files take a flush of the whole file system every second or so, not one every
  // few hundred files, and no copy waits long for its name.
  static constexpr std::uint64_t batch_bytes = 256ull << 20;
  static constexpr auto batch_wait = std::chrono::seconds(1);

  // Only copies already on the disk get their names: a power cut can never leave an
  // archive name over data that was not written. Every copy of a batch is complete when
  // its flush starts; the flush runs while the workers make the next batch, and the
  // batch is published when it is done, before the next flush starts.
  void close_batch() {
    publish_flushed();
    if (batch_.empty()) return;
    flushing_ = std::move(batch_);
    batch_.clear();
    batch_bytes_ = 0;
    flush_ = std::async(std::launch::async,
                        [root = root_] { return platform::sync_file_system(root).has_value(); });
  }

  bool flush_done() const {
    return flush_.valid() && flush_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Waits for the flush under way, if any, and gives its copies their names in turn.
  void publish_flushed() {
    if (!flush_.valid()) return;
    const bool flushed = flush_.get();
    for (WrittenCopy& copy : flushing_) {
      const auto archived = flushed ? publish(copy) : std::nullopt;
      if (!archived) {
        ++result_.errors;
        continue;
      }
      ++(copy.is_photo ? result_.newPhotos : result_.newVideos);
      link_phase(*copy.item->group, copy.md.gps, copy.asset, *archived);
    }
    flushing_.clear();
  }

  // A name taken since it was chosen is never replaced: the copy takes the next one.
  std::optional<fs::path> publish(WrittenCopy& copy) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      auto published = copy.pending.publish(copy.target);
      if (published) {
        folders_to_sync_.insert(copy.naming.folder);
        return copy.target;
      }
      if (published.error() != std::errc::file_exists) return std::nullopt;
      copy.target = choose_free_name(copy.naming);
    }
    return std::nullopt;
  }

  void link_phase(const DigestGroup& group, std::optional<metadata::GpsPosition> position,
                  const LibraryAssetInfo* asset, const fs::path& archived) {
    const std::string name = unicode_file_name(archived).value_or("media.bin");
    if (options_.groupByLocation) {
      if (!position && asset) position = asset->gps;
      if (position && pack()) {
        if (auto place =
                location_folder_name(*pack(), position->latitude, position->longitude, lang_)) {
          places_.insert(*place);
          if (add_view_entry(archived, hex_digest(group.digest), place_view_ / *place, name,
                             options_.dryRun) == ViewEntry::made) {
            ++result_.locationLinks;
            detail::crash_point("view-linked");
          }
        }
      }
    }
    if (options_.groupByAlbum && asset) {
      for (const std::string& title : asset->albumTitles) {
        const std::string folder = album_folder_name(title);
        if (folder.empty()) continue;
        if (add_view_entry(archived, hex_digest(group.digest), album_view_ / folder, name,
                           options_.dryRun) == ViewEntry::made)
          ++result_.albumLinks;
      }
    }
  }

  void finish_phase() {
    for (const fs::path& folder : folders_to_sync_) (void)platform::sync_folder(folder);
    // The records of every file go before the cache is written, so that the two never
    // take memory at once.
    plan_ = decltype(plan_)();
    groups_ = decltype(groups_)();
    archive_files_ = decltype(archive_files_)();
    archived_by_digest_ = decltype(archived_by_digest_)();
    cache_.save();
    if (options_.groupByLocation && !options_.dryRun && attributes_readable(place_view_) &&
        pack()) {
      const std::string& version = pack()->header.version;
      const bool matches =
          stored_state_ && stored_state_->geoPackVersion == version && stored_state_->lang == lang_;
      if (view_was_empty_ || matches) {
        const std::uint64_t before = stored_state_ ? stored_state_->linkedCount : 0;
        (void)geo::write_geo_view_state(place_view_, version, options_.preferZh,
                                        before + result_.locationLinks);
      }
    }
    result_.photoDir = platform::path_to_text_lossy(roots_.photo);
    result_.videoDir = platform::path_to_text_lossy(roots_.video);
    result_.locationsFound.assign(places_.begin(), places_.end());
  }

  // Loaded at the first place looked up (or when the view's state is written): one
  // snapshot for every lookup and for the state written at the end.
  const geo::GeoPack* pack() {
    if (!pack_loaded_) {
      pack_ = geopack::current_geo_pack();
      pack_loaded_ = true;
    }
    return pack_.get();
  }

  void report(PhaseThrottle& throttle, OrganizeProgressTick& tick) {
    throttle.stamp(tick, Clock::now());
    if (report_) report_(tick);
  }

  const fs::path source_;
  const fs::path root_;
  const OrganizeOptions& options_;
  const LibraryAssetIndex& index_;
  const TickSink& report_;
  const ArchiveRoots roots_;
  const fs::path place_view_;
  const fs::path album_view_;
  const std::string lang_;
  // Looked up once: the zone rules do not change during a run.
  const metadata::LocalZone zone_ = metadata::LocalZone::computer();
  const unsigned threads_;
  detail::DigestCache cache_;
  std::shared_ptr<const geo::GeoPack> pack_;
  bool pack_loaded_ = false;

  bool view_was_empty_ = true;
  std::optional<std::error_code> out_of_space_;
  std::optional<geo::GeoViewState> stored_state_;
  OrganizeResult result_;
  // Deques: a library's worth of records grows without being moved or left half empty.
  std::deque<ScannedFile> scanned_;
  std::vector<std::unique_ptr<DigestGroup>> groups_;  // in order of first appearance
  std::unordered_map<BinaryDigest, std::size_t, BinaryDigestHash> group_of_;
  std::deque<ArchivedFile> archive_files_;  // of the sizes of the originals
  std::future<std::deque<ArchivedFile>> archive_listing_;
  std::unordered_map<BinaryDigest, const std::string*, BinaryDigestHash> archived_by_digest_;
  std::vector<PlanItem> plan_;
  std::uint64_t copy_count_ = 0;
  std::uint64_t copy_bytes_total_ = 0;
  std::uint64_t copied_bytes_ = 0;
  PlannedNames planned_;
  NumberHints number_hints_;
  std::set<std::string> places_;
  std::set<fs::path> folders_to_sync_;
  std::vector<WrittenCopy> batch_;
  std::uint64_t batch_bytes_ = 0;
  std::vector<WrittenCopy> flushing_;  // the batch whose flush is under way
  std::future<bool> flush_;
  Clock::time_point batch_started_;
  const std::size_t batch_files_ = batch_file_limit(threads_);
  MadeFolders made_folders_;
};

}  // namespace

nlohmann::ordered_json to_json(const OrganizeResult& r) {
  nlohmann::ordered_json out;
  out["dryRun"] = r.dryRun;
  out["totalScanned"] = r.totalScanned;
  out["newPhotos"] = r.newPhotos;
  out["newVideos"] = r.newVideos;
  out["skippedDuplicates"] = r.skippedDuplicates;
  out["skippedLiveClips"] = r.skippedLiveClips;
  out["errors"] = r.errors;
  out["photoDir"] = r.photoDir;
  out["videoDir"] = r.videoDir;
  out["locationLinks"] = r.locationLinks;
  out["albumLinks"] = r.albumLinks;
  out["locationsFound"] = r.locationsFound;
  return out;
}

std::expected<OrganizeResult, std::string> organize_with_progress(const fs::path& source,
                                                                  const fs::path& library_root,
                                                                  const OrganizeOptions& options,
                                                                  const LibraryAssetIndex& index,
                                                                  const TickSink& report) {
  return OrganizeRun(source, library_root, options, index, report).run();
}

namespace {

std::expected<OrganizeResult, std::string> organize_in_band(
    const fs::path& source, const fs::path& library_root, const OrganizeOptions& options,
    const LibraryAssetIndex& index, bool preferZh, const ProgressBand& band,
    const progress::ProgressSink& progress) {
  return organize_with_progress(source, library_root, options, index,
                                [&](const OrganizeProgressTick& tick) {
                                  if (progress) progress(organize_payload(preferZh, tick, band));
                                });
}

}  // namespace

std::expected<OrganizeResult, std::string> organize_into_archive(
    const fs::path& source, const fs::path& library_root, const OrganizeOptions& options,
    const LibraryAssetIndex& index, bool preferZh, const progress::ProgressSink& progress) {
  return organize_in_band(source, library_root, options, index, preferZh, local_organize_band,
                          progress);
}

std::expected<OrganizeResult, std::string> organize_into_archive_for_backup(
    const fs::path& source, const fs::path& library_root, const OrganizeOptions& options,
    const LibraryAssetIndex& index, const progress::ProgressSink& progress) {
  return organize_in_band(source, library_root, options, index, options.preferZh,
                          backup_organize_band, progress);
}

std::optional<std::chrono::system_clock::time_point> capture_mtime(
    const metadata::MediaMetadata& md) {
  if (md.source == metadata::date_source::mtime) return std::nullopt;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(md.captured.instant());
  if (seconds.time_since_epoch().count() <= 0) return std::nullopt;
  return std::chrono::system_clock::time_point(seconds.time_since_epoch());
}

}  // namespace pixmoor::organizer
