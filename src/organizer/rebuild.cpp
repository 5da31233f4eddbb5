/*
 * Builds a fresh place view in a temporary folder beside the live one, exchanges the two by
 * renames, then deletes from the old view what the archive or the new view also holds.
 * Rebuild::run drives the steps in a fixed order: recover, collect, link, classify, swap, clear.
 * Collecting fills the list of originals and its size index, linking fills the digest cache, and
 * classifying uses both to tell archived files from orphans. Links and orphan copies go into the
 * temporary folder, so an error before the swap discards that folder and leaves the old files in
 * place.
 */
#include "organizer/rebuild.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "geo/view_state.hpp"
#include "geopack/active.hpp"
#include "metadata/media.hpp"
#include "organizer/archive_job.hpp"
#include "organizer/digest.hpp"
#include "organizer/file_io.hpp"
#include "organizer/layout.hpp"
#include "organizer/verified_copy.hpp"
#include "organizer/views.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer {
namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

constexpr std::string_view missing_root_text = "整理目标目录不存在，无需刷新地域视图";

// An original from the photo or video trees; its size decides which old view files are worth
// hashing against it.
struct Canonical {
  fs::path path;
  std::uint64_t size;
};

// A file of an old view that may be deleted once the new view is in place, and what it
// looked like when it was classified: a file changed since then is left alone.
struct OldFile {
  std::size_t source;  // index into the old view folders
  fs::path relative;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
};

// Uses lstat, so a symbolic link to a folder does not count and its target is not taken for an old
// view.
bool is_real_folder(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool nothing_there(const fs::path& path) { return nothing_on_disk(path); }

std::string os_text(const std::error_code& error) { return platform::os_error_text(error); }

// Good for a single run: the lists, caches and counters start empty and are not reset.
class Rebuild {
 public:
  Rebuild(const fs::path& root, bool preferZh)
      : root_(root),
        zh_(preferZh),
        view_(place_view_folder(root, preferZh)),
        temp_(root / fs::path(rebuild_temp_name)),
        parked_(root / fmt::format("{}{}", parked_view_prefix, ::getpid())),
        orphans_(temp_ / fs::path(preferZh ? orphans_zh : orphans_en)),
        pack_(geopack::current_geo_pack()) {
    // Without an active pack the version is empty and no original gets a place, yet old views are
    // still classified.
    result_.geoPackVersion = pack_ ? pack_->header.version : std::string();
  }

  std::expected<RebuildLocationResult, std::string> run() {
    recover_parked_views();
    if (auto collected = collect_canonicals(); !collected)
      return std::unexpected(collected.error());
    if (auto made = prepare_temp(); !made) return std::unexpected(made.error());
    if (auto linked = link_canonicals(); !linked) return abandon(linked.error());
    if (auto classified = classify_old_views(); !classified) return abandon(classified.error());
    // With no links made and no old view, an empty place view is not created; the counts gathered
    // so far are still returned.
    if (result_.linkedFiles == 0 && old_views_.empty()) {
      (void)platform::remove_tree(temp_);
      return result_;
    }
    // The marker is written into the temporary folder, so the new view already carries its version
    // when the swap makes it live.
    if (auto written =
            geo::write_geo_view_state(temp_, result_.geoPackVersion, zh_, result_.linkedFiles);
        !written)
      return abandon(fmt::format("写入地域视图版本标记失败: {}", written.error()));
    detail::crash_point("rebuild-built");
    // No abandon here, because swap cleans up after its own failures.
    if (auto swapped = swap(); !swapped) return std::unexpected(swapped.error());
    // The preserved copies must be on the disk before the only other copies go.
    (void)platform::sync_folder(view_ / fs::path(zh_ ? orphans_zh : orphans_en));
    (void)platform::sync_folder(root_);
    detail::crash_point("rebuild-swapped");
    // Deletion waits for the swap: until then the old view may be the only complete one, and a
    // later failure could not bring deleted files back.
    clear_old_views();
    result_.locationsCount = places_.size();
    result_.oldLinksCleaned = old_links_;
    return result_;
  }

 private:
  // Also throws away orphan copies already made in the temporary folder; their sources are still
  // in the old view, since nothing there is deleted before the swap succeeds.
  Failure abandon(std::string text) {
    (void)platform::remove_tree(temp_);
    return Failure(std::move(text));
  }

  // A swap interrupted between its two renames leaves the old view parked. Alone it is
  // put back; beside a live view its files are classified with the view's, so that what
  // only it holds is preserved.
  void recover_parked_views() {
    std::vector<fs::path> parked;
    if (DIR* listing = ::opendir(root_.c_str())) {
      while (dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(parked_view_prefix) && is_real_folder(root_ / entry->d_name))
          parked.push_back(root_ / entry->d_name);
      }
      ::closedir(listing);
    }
    // Sorting makes the order of the old views independent of the order in which the directory
    // lists them.
    std::sort(parked.begin(), parked.end());
    // With two or more parked folders there is no telling which should be live, so they stay where
    // they are and are just classified.
    if (parked.size() == 1 && nothing_there(view_) && platform::rename_no_replace(parked[0], view_))
      parked.clear();
    if (is_real_folder(view_)) old_views_.push_back(view_);
    for (const fs::path& folder : parked) old_views_.push_back(folder);
  }

  // A view built without the originals below an unreadable folder would silently lack
  // them, so the rebuild stops before anything changes and names that folder.
  std::expected<void, std::string> collect_canonicals() {
    using namespace folder_names;
    // Keeps a path from being counted or linked twice should more than one walk reach it.
    std::set<fs::path> seen;
    std::optional<std::string> unreadable;
    // Only the first unreadable folder is kept for the error; the walks still run to their end.
    const auto note = [&](const detail::WalkFailure& failure) {
      if (!unreadable) unreadable = detail::unreadable_text(failure, true);
    };
    for (std::string_view tree : {photos_zh, photos_en, videos_zh, videos_en}) {
      detail::walk_files(
          root_ / fs::path(tree), detail::Hidden::skip,
          [&](const detail::WalkEntry& entry) {
            if (!metadata::is_photo_file(entry.path) && !metadata::is_video_file(entry.path))
              return;
            if (seen.insert(entry.path).second)
              canonicals_.push_back({entry.path, static_cast<std::uint64_t>(entry.info.st_size)});
          },
          note);
    }
    if (unreadable) return std::unexpected(*unreadable);
    // The fixed order makes linking repeatable. It must come before the size index below, which
    // stores positions in this list.
    std::sort(canonicals_.begin(), canonicals_.end(), [](const Canonical& a, const Canonical& b) {
      return detail::path_less(a.path, b.path);
    });
    for (std::size_t i = 0; i < canonicals_.size(); ++i) by_size_[canonicals_[i].size].push_back(i);
    result_.scannedCanonical = canonicals_.size();
    return {};
  }

  // Clears what an earlier interrupted run left. Since mkdir fails on an existing path, success
  // means the folder starts empty.
  std::expected<void, std::string> prepare_temp() {
    (void)platform::remove_tree(temp_);
    // Not "create with parents": a leftover that could not be removed must not be
    // built into.
    if (::mkdir(temp_.c_str(), 0755) != 0)
      return Failure(fmt::format("创建临时地域目录失败: {}", platform::os_error_text(errno)));
    return {};
  }

  // Fills the temporary view with one entry per original that has a place, and caches each digest
  // it computes for the later comparison with old files.
  std::expected<void, std::string> link_canonicals() {
    const std::string lang = zh_ ? "zh" : "en";
    for (std::size_t i = 0; i < canonicals_.size(); ++i) {
      const Canonical& original = canonicals_[i];
      const metadata::MediaMetadata md =
          metadata::read_media_metadata(original.path, std::nullopt, zone_);
      std::optional<std::string> place;
      if (md.gps && pack_)
        place = location_folder_name(*pack_, md.gps->latitude, md.gps->longitude, lang);
      // The counter covers more than missing coordinates: an original with GPS data lands here too
      // when no pack is active or the pack yields no folder name.
      if (!place) {
        ++result_.skippedNoGps;
        continue;
      }
      auto digest = sha256_file_hex(original.path);
      if (!digest)
        return std::unexpected(
            fmt::format("读取原片校验失败: {}", platform::path_to_text_lossy(original.path)));
      // Keyed by position in canonicals_, so is_archived need not read this original again.
      digests_[i] = *digest;
      const std::string name = unicode_file_name(original.path).value_or("media.bin");
      const fs::path folder = temp_ / *place;
      switch (add_view_entry(original.path, *digest, folder, name, false)) {
        case ViewEntry::made:
          ++result_.linkedFiles;
          break;
        // An entry that is already there is no error, but it does not raise linkedFiles.
        case ViewEntry::present:
          break;
        case ViewEntry::failed:
          // A thinner view must not replace a complete one.
          return std::unexpected(
              fmt::format("创建地域目录失败: {}", platform::path_to_text_lossy(folder / name)));
      }
      places_.insert(*place);
    }
    return {};
  }

  // Originals without a place were not hashed while linking, so they are hashed here on first
  // need. A failed read is not cached and gives none.
  std::optional<ContentDigest> canonical_digest(std::size_t index) {
    if (auto it = digests_.find(index); it != digests_.end()) return it->second;
    auto digest = sha256_file_hex(canonicals_[index].path);
    if (!digest) return std::nullopt;
    return digests_[index] = *digest;
  }

  // Compares content only among originals of equal size: a 4096-byte file is checked against the
  // 4096-byte originals and no others. The size must be a key of by_size_, otherwise at() throws,
  // so the caller checks first. An original that cannot be read counts as no match, which leads to
  // an extra preserved copy rather than a loss.
  bool is_archived(std::uint64_t size, const std::optional<ContentDigest>& digest) {
    if (!digest) return false;
    for (std::size_t index : by_size_.at(size))
      if (auto d = canonical_digest(index); d && *d == *digest) return true;
    return false;
  }

  // Sorts the old files into those that may go: markers and our own temporary files, files whose
  // content is in the archive, and orphans once a copy of them exists. A file enters deletable_
  // only after one of these holds.
  std::expected<void, std::string> classify_old_views() {
    std::optional<std::string> failure;
    // A file of the old view that cannot be classified might be its only copy.
    const auto unreadable = [&](const detail::WalkFailure& entry) {
      if (!failure) failure = detail::unreadable_text(entry, true);
    };
    for (std::size_t s = 0; s < old_views_.size() && !failure; ++s) {
      const fs::path& folder = old_views_[s];
      detail::walk_files(
          folder, detail::Hidden::include,
          [&](const detail::WalkEntry& entry) {
            // The walk itself is not stopped by a failure, so the remaining entries are passed
            // over here.
            if (failure) return;
            const fs::path relative = entry.path.lexically_relative(folder);
            if (relative.empty()) return;
            const OldFile old{s,
                              relative,
                              entry.info.st_dev,
                              entry.info.st_ino,
                              entry.info.st_size,
                              entry.info.st_mtim};
            // This is the whole relative path, so a marker name matches only directly in the view
            // folder, while a temporary name matches at any depth.
            const std::string top = relative.native();
            if (top == geo::kGeoViewStateFile || top == geo::kLegacyGeoViewStateFile ||
                detail::is_our_temp_name(entry.name)) {
              deletable_.push_back(old);
              return;
            }
            const auto size = static_cast<std::uint64_t>(entry.info.st_size);
            std::optional<ContentDigest> digest;
            // A size that no original has proves the file is not archived, which saves hashing it
            // here.
            if (by_size_.count(size)) {
              // If this read fails, the digest stays empty and preserve_orphan tries again; a
              // second failure there ends the rebuild with the old view untouched.
              if (auto d = sha256_file_hex(entry.path)) digest = *d;
              if (is_archived(size, digest)) {
                ++old_links_;
                deletable_.push_back(old);
                return;
              }
            }
            if (auto preserved = preserve_orphan(entry.path, digest); !preserved)
              failure = preserved.error();
            else
              deletable_.push_back(old);
          },
          unreadable);
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }

  // Copied flat into the orphan folder, verified by its digest before the only other
  // copy may go.
  std::expected<void, std::string> preserve_orphan(const fs::path& file,
                                                   std::optional<ContentDigest> digest) {
    // The folder part of the path is dropped, so files from different places can ask for the same
    // name; the numbering below settles that.
    const std::string name = unicode_file_name(file).value_or("orphan.bin");
    if (!digest) {
      auto d = sha256_file_hex(file);
      if (!d) return std::unexpected(fmt::format("备份孤本文件失败 ({}): {}", name, d.error()));
      digest = *d;
    }
    std::error_code error;
    // Made on first need, so a view without orphans gets no such folder.
    fs::create_directories(orphans_, error);
    if (error) return std::unexpected(fmt::format("创建孤本保留目录失败: {}", os_text(error)));

    detail::CopyRequest request;
    request.source = file;
    request.folder = orphans_;
    request.name_hint = name;
    // The digest taken from the old file is what the copy has to match.
    request.digest = digest;
    auto copy = detail::write_verified_copy(request);
    if (!copy) {
      if (copy.error().kind == detail::CopyError::Kind::io)
        return std::unexpected(fmt::format("备份孤本文件失败 ({}): {}", name, copy.error().text));
      return std::unexpected(fmt::format("备份孤本校验长度不一致 ({})", name));
    }
    const fs::path as_path(name);
    const std::string stem = unicode_file_name(as_path.stem()).value_or("orphan");
    const std::string ext = as_path.has_extension() ? as_path.extension().native() : "";
    // Looks for a free name: IMG.jpg first, then the stem IMG_1 with .jpg, then IMG_2. The check
    // ahead of publish skips names known to be taken; should one be taken in between, publish
    // reports file_exists and the next number is tried. Any other error ends the rebuild.
    for (std::uint64_t n = 0;; ++n) {
      const fs::path target =
          orphans_ / (n == 0 ? name : fit_file_name(fmt::format("{}_{}", stem, n), ext));
      if (!nothing_there(target)) continue;
      auto published = copy->publish(target);
      if (published) break;
      if (published.error() != std::errc::file_exists)
        return std::unexpected(
            fmt::format("备份孤本文件失败 ({}): {}", name, os_text(published.error())));
    }
    ++result_.preservedOrphans;
    return {};
  }

  // With no live view a single rename is enough. Otherwise the old view is parked and the new one
  // takes its name; if that second rename fails, the old view is moved back. A stop between the
  // two leaves only the parked folder, which recover_parked_views puts back on the next run.
  std::expected<void, std::string> swap() {
    if (nothing_there(view_)) {
      if (auto moved = platform::rename_no_replace(temp_, view_); !moved)
        return abandon(fmt::format("创建地域目录失败: {}", os_text(moved.error())));
      return {};
    }
    // The parked name ends in the process id, so process 4321 uses .pixmoor_loc_old_4321. A
    // leftover under that very name may hold files, so the swap stops instead of touching it.
    if (!nothing_there(parked_)) return abandon("检测到未清理的历史临时目录，为保护数据已中止操作");
    if (auto parked = platform::rename_no_replace(view_, parked_); !parked)
      return abandon(fmt::format("切换旧地域目录失败（可能正在资源管理器或看图软件中占用）: {}",
                                 os_text(parked.error())));
    detail::crash_point("rebuild-parked");
    if (auto activated = platform::rename_no_replace(temp_, view_); !activated) {
      const std::string cause = os_text(activated.error());
      if (auto back = platform::rename_no_replace(parked_, view_); !back)
        return abandon(fmt::format("激活新地域目录失败，且旧地域目录未能恢复，已保留在 {}: {}",
                                   platform::path_to_text_lossy(parked_), cause));
      return abandon(fmt::format("激活新地域目录失败（已自动回滚）: {}", cause));
    }
    // The old view now lives under the parked name.
    if (!old_views_.empty() && old_views_[0] == view_) old_views_[0] = parked_;
    return {};
  }

  // Rechecks device, inode, size and modification time to the nanosecond, so a file replaced or
  // edited since it was classified stays. A failed removal is not an error; whatever remains in a
  // parked folder is classified again by the next rebuild.
  void clear_old_views() {
    for (const OldFile& old : deletable_) {
      const fs::path file = old_views_[old.source] / old.relative;
      struct stat now;
      if (::lstat(file.c_str(), &now) != 0) continue;
      const bool unchanged = now.st_dev == old.dev && now.st_ino == old.ino &&
                             now.st_size == old.size && now.st_mtim.tv_sec == old.mtime.tv_sec &&
                             now.st_mtim.tv_nsec == old.mtime.tv_nsec;
      if (unchanged && platform::remove_file(file)) detail::crash_point("rebuild-clearing");
    }
    // Subfolders go before their parents, so a parent left empty by this can go as well, while a
    // folder that still holds a file stays.
    for (const fs::path& folder : old_views_)
      for (const fs::path& sub : detail::folders_deepest_first(folder, true))
        detail::remove_if_empty(sub);
  }

  const fs::path root_;
  const bool zh_;
  const fs::path view_;
  // Must stay declared before orphans_, which is built from it; members are initialized in
  // declaration order.
  const fs::path temp_;
  const fs::path parked_;
  const fs::path orphans_;
  const std::shared_ptr<const geo::GeoPack> pack_;
  const metadata::LocalZone zone_ = metadata::LocalZone::computer();

  RebuildLocationResult result_;
  std::vector<Canonical> canonicals_;
  // File size to positions in canonicals_.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_size_;
  std::unordered_map<std::size_t, ContentDigest> digests_;
  // Distinct folder names, so two originals from one place count once in locationsCount.
  std::set<std::string> places_;
  std::vector<fs::path> old_views_;  // the live view first when there is one
  std::vector<OldFile> deletable_;
  std::uint64_t old_links_ = 0;
};

}  // namespace

// The ordered type keeps the keys in the order they are added here.
nlohmann::ordered_json to_json(const RebuildLocationResult& r) {
  nlohmann::ordered_json out;
  out["scannedCanonical"] = r.scannedCanonical;
  out["linkedFiles"] = r.linkedFiles;
  out["locationsCount"] = r.locationsCount;
  out["oldLinksCleaned"] = r.oldLinksCleaned;
  out["preservedOrphans"] = r.preservedOrphans;
  out["skippedNoGps"] = r.skippedNoGps;
  out["geoPackVersion"] = r.geoPackVersion;
  return out;
}

std::expected<RebuildLocationResult, std::string> rebuild_location_view_blocking(
    const fs::path& library_root, bool preferZh) {
  // A relative path is refused with the same text as a missing folder, so the result does not
  // depend on the working directory.
  if (!library_root.is_absolute() || !is_folder(library_root))
    return std::unexpected(std::string(missing_root_text));
  return Rebuild(library_root.lexically_normal(), preferZh).run();
}

// Hands the blocking body to the archive job. The lambda captures preferZh by value because this
// function may have returned by the time the job runs it.
runtime::Task<std::expected<RebuildLocationResult, std::string>> rebuild_location_view(
    std::string dest_root, bool preferZh, state::BackupActivityState activity) {
  return detail::run_archive_job<RebuildLocationResult>(
      std::move(activity), std::move(dest_root), std::string(missing_root_text),
      [preferZh](const fs::path& root) { return rebuild_location_view_blocking(root, preferZh); });
}

}  // namespace pixmoor::organizer
