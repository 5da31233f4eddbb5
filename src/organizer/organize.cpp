#include "organizer/organize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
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

// A file as the walk found it: what the digest cache knows it by. Paths are kept as
// text: a path object also holds its parsed components.
struct ScannedFile {
  std::string path;
  FileIdentity id;
};

struct DigestGroup {
  BinaryDigest digest;
  std::vector<std::string> paths;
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

std::uint64_t entry_size(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The copy carries the time the original was taken, so that a later reorganize files it
// the same way: the source's own modification time when that is where the date came
// from (whatever its year), else the capture time in whole seconds when after 1970.
struct timespec copy_time(const metadata::MediaMetadata& md, const fs::path& source) {
  if (md.source == metadata::date_source::mtime) {
    struct stat info;
    if (::lstat(source.c_str(), &info) == 0) return info.st_mtim;
    return {0, UTIME_OMIT};
  }
  const auto seconds = std::chrono::floor<std::chrono::seconds>(md.captured.instant());
  const auto t = seconds.time_since_epoch().count();
  if (t <= 0) return {0, UTIME_OMIT};
  return {static_cast<time_t>(t), 0};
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
        threads_(options.hashThreads ? options.hashThreads : detail::default_hash_threads()),
        // Taken before anything is read: only files settled before it are remembered.
        cache_(detail::DigestCache::default_file(), detail::wall_clock_ns()) {
    result_.dryRun = options.dryRun;
  }

  std::expected<OrganizeResult, std::string> run() {
    view_was_empty_ = !geo::dir_has_media(place_view_);
    stored_state_ = geo::read_geo_view_state(place_view_);
    if (!options_.dryRun) remove_stale_temporaries();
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
  void remove_stale_temporaries() {
    // Under the guard and the archive lock no copy of ours is in flight, so these can
    // only be leftovers of an interrupted run; none of them ever counted as archived.
    for (const fs::path& tree : {roots_.photo, roots_.video, place_view_, album_view_})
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
    const auto is_own = [&](const fs::path& path) {
      return std::any_of(own_folders.begin(), own_folders.end(),
                         [&](const fs::path& folder) { return detail::is_under(path, folder); });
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
          if (S_ISDIR(entry.info.st_mode)) return !is_own(entry.path);
          if (!S_ISREG(entry.info.st_mode) || is_own(entry.path)) return false;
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
    std::vector<std::optional<BinaryDigest>> digests(scanned_.size());
    for (std::size_t i = 0; i < scanned_.size(); ++i)
      if (!(digests[i] = cache_.find(scanned_[i].id))) to_hash.push_back(i);

    std::uint64_t hashed = 0;
    std::size_t i = 0;  // the next file whose digest is taken into its group
    const auto take_until = [&](std::size_t end) {
      for (; i < end; ++i) {
        const ScannedFile& file = scanned_[i];
        tick.current = i + 1;
        tick.fileName = display_name(file.path);
        hashed += file.id.size;
        tick.bytesDone = std::max(tick.bytesDone, hashed);
        tick.fileBytesDone = tick.fileBytesTotal = file.id.size;
        if (i == 0 || file.id.size >= PhaseThrottle::large_file_bytes || throttle.due(Clock::now()))
          report(throttle, tick);
        add_to_group(i, digests[i]);
      }
    };
    detail::hash_in_order(
        to_hash.size(), [&](std::size_t k) { return fs::path(scanned_[to_hash[k]].path); },
        threads_,
        [&](std::size_t k, std::optional<BinaryDigest> digest) {
          take_until(to_hash[k]);
          if (digest) cache_.record(scanned_[to_hash[k]].id, *digest);
          digests[to_hash[k]] = digest;
          take_until(to_hash[k] + 1);
        },
        [&](const detail::HashWait& wait) {
          take_until(to_hash[wait.index]);
          const ScannedFile& file = scanned_[i];
          tick.current = i + 1;
          tick.fileName = display_name(file.path);
          tick.fileBytesTotal = file.id.size;
          tick.fileBytesDone = std::min(wait.file_bytes, file.id.size);
          // Files further on may be read already: the count only ever grows.
          tick.bytesDone =
              std::max(tick.bytesDone, std::min(hashed + wait.bytes_pending, tick.bytesTotal));
          if (throttle.due(Clock::now())) report(throttle, tick);
        });
    take_until(scanned_.size());
    // Every path now lives in its group.
    scanned_ = {};
  }

  void add_to_group(std::size_t i, const std::optional<BinaryDigest>& digest) {
    if (!digest) {
      ++result_.errors;
      return;
    }
    auto found = group_of_.find(*digest);
    if (found == group_of_.end()) {
      groups_.push_back(std::make_unique<DigestGroup>(DigestGroup{*digest, {}}));
      found = group_of_.emplace(*digest, groups_.size() - 1).first;
    }
    groups_[found->second]->paths.push_back(std::move(scanned_[i].path));
  }

  void plan_phase() {
    for (const fs::path& tree : {roots_.photo, roots_.video}) {
      // Hidden entries (our temporary files among them) never stand for an archived copy.
      detail::walk_files(tree, Hidden::skip, [&](const WalkEntry& entry) {
        archive_by_size_[static_cast<std::uint64_t>(entry.info.st_size)].push_back(
            {entry.path.native(), FileIdentity::of(entry.info)});
      });
    }
    std::vector<std::uint64_t> sizes;
    sizes.reserve(groups_.size());
    for (auto& group : groups_) {
      std::stable_sort(group->paths.begin(), group->paths.end(),
                       [](const std::string& a, const std::string& b) {
                         if (a.size() != b.size()) return a.size() < b.size();
                         return a < b;
                       });
      sizes.push_back(entry_size(group->paths.front()));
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

  // The archived files of every size an original has, hashed once each on all threads;
  // of archived files with one content the last one listed stands for it. Equal digests
  // mean equal sizes, so one table serves every size.
  void hash_archive_candidates(const std::vector<std::uint64_t>& sizes) {
    std::vector<const ArchivedFile*> candidates;
    for (const std::uint64_t size : sizes) {
      const auto found = archive_by_size_.find(size);
      if (found == archive_by_size_.end() || !hashed_sizes_.insert(size).second) continue;
      for (const ArchivedFile& file : found->second) candidates.push_back(&file);
    }
    std::vector<std::size_t> to_hash;
    std::vector<std::optional<BinaryDigest>> digests(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (!(digests[i] = cache_.find(candidates[i]->id))) to_hash.push_back(i);
    detail::hash_in_order(
        to_hash.size(), [&](std::size_t k) { return fs::path(candidates[to_hash[k]]->path); },
        threads_,
        [&](std::size_t k, std::optional<BinaryDigest> digest) {
          if (digest) cache_.record(candidates[to_hash[k]]->id, *digest);
          digests[to_hash[k]] = digest;
        },
        {});
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (digests[i]) archived_by_digest_[*digests[i]] = &candidates[i]->path;
  }

  const std::string* archived_copy(const BinaryDigest& digest) const {
    const auto hit = archived_by_digest_.find(digest);
    return hit == archived_by_digest_.end() ? nullptr : hit->second;
  }

  void copy_phase() {
    PhaseThrottle throttle(Clock::now());
    OrganizeProgressTick tick;
    tick.stageTag = "copy";
    tick.total = std::max<std::uint64_t>(copy_count_, 1);
    tick.bytesTotal = copy_bytes_total_;
    std::uint64_t k = 0;
    for (const PlanItem& item : plan_) {
      const std::vector<fs::path> paths(item.group->paths.begin(), item.group->paths.end());
      const fs::path& canonical = paths.front();
      const LibraryAssetInfo* asset = find_library_asset(paths, index_);
      if (item.archived) {
        ++result_.skippedDuplicates;
        // Already filed: the original's metadata only matters for its place.
        std::optional<metadata::GpsPosition> gps;
        if (options_.groupByLocation)
          gps = metadata::read_media_metadata(canonical, std::nullopt, zone_).gps;
        link_phase(*item.group, gps, asset, fs::path(*item.archived));
        continue;
      }
      const metadata::MediaMetadata md =
          metadata::read_media_metadata(canonical, std::nullopt, zone_);
      const bool is_photo = metadata::is_photo_file(canonical);
      const DateTexts date = date_texts(md.captured);
      const NamingInput naming{
          keeps_original_names(options_),
          date_folder_path(roots_.photo, roots_.video, is_photo, date, options_.dateLayout),
          canonical,
          date.compact,
          md.device,
          metadata::lowercase_extension(canonical)};
      fs::path target = choose_free_name(naming);
      ++k;
      if (!options_.dryRun) {
        tick.current = k;
        tick.fileName = display_name(canonical);
        auto pending = write_copy(item, md, naming, target, throttle, tick);
        if (!pending) {
          ++result_.errors;
          // A full destination fails every later copy too: stop at once and keep
          // what is already verified.
          if (out_of_space_) break;
          continue;
        }
        tick.bytesDone = copied_bytes_ += item.size;
        batch_bytes_ += item.size;
        batch_.push_back(
            {&item, md, asset, naming, std::move(target), is_photo, std::move(*pending)});
        if (batch_.size() >= batch_files || batch_bytes_ >= batch_bytes) publish_batch();
        continue;
      }
      ++(is_photo ? result_.newPhotos : result_.newVideos);
      link_phase(*item.group, md.gps, asset, canonical);
    }
    publish_batch();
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

  std::optional<detail::PendingCopy> write_copy(const PlanItem& item,
                                                const metadata::MediaMetadata& md,
                                                const NamingInput& naming, const fs::path& target,
                                                PhaseThrottle& throttle,
                                                OrganizeProgressTick& tick) {
    std::error_code error;
    fs::create_directories(naming.folder, error);
    if (error) {
      if (detail::is_out_of_space(error)) out_of_space_ = error;
      return std::nullopt;
    }
    tick.bytesDone = copied_bytes_;
    tick.fileBytesDone = 0;
    tick.fileBytesTotal = item.size;
    if (item.size >= PhaseThrottle::large_file_bytes || throttle.due(Clock::now()))
      report(throttle, tick);

    detail::CopyRequest request;
    request.source = naming.source;
    request.folder = naming.folder;
    request.name_hint = target.filename().native();
    request.digest = hex_digest(item.group->digest);
    request.modified = copy_time(md, naming.source);
    request.on_chunk = [&](std::uint64_t written, std::uint64_t expected) {
      tick.bytesDone = copied_bytes_ + written;
      tick.fileBytesDone = written;
      if (written >= expected || throttle.due(Clock::now())) report(throttle, tick);
    };
    request.flush = false;  // the batch is flushed as a whole before anything is published
    request.buffer = {copy_buffer_.get(), detail::copy_buffer_bytes};
    auto pending = detail::write_verified_copy(request);
    if (!pending) {
      if (detail::is_out_of_space(pending.error().code)) out_of_space_ = pending.error().code;
      return std::nullopt;
    }
    return std::move(*pending);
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
  static constexpr std::size_t batch_files = 256;
  static constexpr std::uint64_t batch_bytes = 256ull << 20;

  // Only copies already on the disk get their names: a power cut can never leave an
  // archive name over data that was not written.
  void publish_batch() {
    if (batch_.empty()) return;
    const bool flushed = platform::sync_file_system(root_).has_value();
    for (WrittenCopy& copy : batch_) {
      const auto archived = flushed ? publish(copy) : std::nullopt;
      if (!archived) {
        ++result_.errors;
        continue;
      }
      ++(copy.is_photo ? result_.newPhotos : result_.newVideos);
      link_phase(*copy.item->group, copy.md.gps, copy.asset, *archived);
    }
    batch_.clear();
    batch_bytes_ = 0;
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
    group_of_ = decltype(group_of_)();
    archive_by_size_ = decltype(archive_by_size_)();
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
  std::vector<ScannedFile> scanned_;
  std::vector<std::unique_ptr<DigestGroup>> groups_;  // in order of first appearance
  std::unordered_map<BinaryDigest, std::size_t, BinaryDigestHash> group_of_;
  struct ArchivedFile {
    std::string path;
    FileIdentity id;
  };
  std::unordered_map<std::uint64_t, std::vector<ArchivedFile>> archive_by_size_;
  std::unordered_set<std::uint64_t> hashed_sizes_;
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
  const std::unique_ptr<char[]> copy_buffer_ =
      std::make_unique_for_overwrite<char[]>(detail::copy_buffer_bytes);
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

std::expected<OrganizeResult, std::string> organize_in_band(const fs::path& source,
                                                            const fs::path& library_root,
                                                            const OrganizeOptions& options,
                                                            const LibraryAssetIndex& index,
                                                            bool preferZh, const ProgressBand& band,
                                                            const ProgressSink& progress) {
  return organize_with_progress(source, library_root, options, index,
                                [&](const OrganizeProgressTick& tick) {
                                  if (progress) progress(organize_payload(preferZh, tick, band));
                                });
}

}  // namespace

std::expected<OrganizeResult, std::string> organize_into_archive(
    const fs::path& source, const fs::path& library_root, const OrganizeOptions& options,
    const LibraryAssetIndex& index, bool preferZh, const ProgressSink& progress) {
  return organize_in_band(source, library_root, options, index, preferZh, local_organize_band,
                          progress);
}

std::expected<OrganizeResult, std::string> organize_into_archive_for_backup(
    const fs::path& source, const fs::path& library_root, const OrganizeOptions& options,
    const LibraryAssetIndex& index, const ProgressSink& progress) {
  return organize_in_band(source, library_root, options, index, options.preferZh,
                          backup_organize_band, progress);
}

metadata::MediaMetadata restore_capture_mtime(
    const fs::path& file, const std::optional<metadata::CaptureDate>& fallback) {
  metadata::MediaMetadata md = metadata::read_media_metadata(file, fallback);
  if (md.source != metadata::date_source::mtime) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(md.captured.instant());
    if (seconds.time_since_epoch().count() > 0)
      (void)platform::set_modified_time(
          file, std::chrono::system_clock::time_point(seconds.time_since_epoch()));
  }
  return md;
}

}  // namespace pixmoor::organizer
