/*
 * Brings media already in the archive's photo and video trees in line with the current filing
 * options. A run first gathers every media file it can reach, then derives each one's folder and
 * name from its metadata and renames it where they differ, and last removes folders left empty.
 * Gathering ends before the first rename, so the walk never meets a file this run has moved. A dry
 * run goes through the same decisions but neither creates folders, renames nor prunes.
 */
#include "organizer/reorganize.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "metadata/media.hpp"
#include "organizer/archive_job.hpp"
#include "organizer/file_io.hpp"
#include "organizer/layout.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer {
namespace {

namespace fs = std::filesystem;

struct ArchivedFile {
  fs::path path;
  bool in_photo_tree;
};

// Only ASCII letters are folded, so a path ending in "Canon" equals one ending in "canon", while
// other bytes must match exactly. A difference in ASCII case alone therefore does not cause a
// move.
bool same_folder_text(const fs::path& a, const fs::path& b) {
  return platform::equal_ignoring_ascii_case(a.native(), b.native());
}

class Reorganizer {
 public:
  Reorganizer(const fs::path& root, const OrganizeOptions& options)
      : options_(options), roots_(resolve_archive_roots(root, options.preferZh)) {}

  ReorganizeResult run() {
    collect();
    for (const ArchivedFile& file : work_) refile(file);
    if (!options_.dryRun) prune();
    return result_;
  }

 private:
  void collect() {
    for (bool photo : {true, false}) {
      // What lies below an unreadable entry keeps its place and counts as an error.
      detail::walk_files(
          photo ? roots_.photo : roots_.video, detail::Hidden::skip,
          [&](const detail::WalkEntry& entry) {
            if (metadata::is_photo_file(entry.path) || metadata::is_video_file(entry.path))
              work_.push_back({entry.path, photo});
          },
          [&](const detail::WalkFailure&) { ++result_.errors; });
    }
    // Sorting fixes the order in which files claim names, whatever order the walk returned them
    // in.
    std::sort(work_.begin(), work_.end(), [](const ArchivedFile& a, const ArchivedFile& b) {
      return detail::path_less(a.path, b.path);
    });
    result_.scanned = work_.size();
  }

  void refile(const ArchivedFile& file) {
    const metadata::MediaMetadata md =
        metadata::read_media_metadata(file.path, std::nullopt, zone_);
    const DateTexts date = date_texts(md.captured);
    const NamingInput naming{
        true,
        date_folder_path(roots_.photo, roots_.video, file.in_photo_tree, date, options_.dateLayout),
        file.path,
        date.compact,
        md.device,
        metadata::lowercase_extension(file.path)};
    // The fallback serves only the prefix test below; the naming input still carries the real
    // path.
    const std::string name = unicode_file_name(file.path).value_or("media.bin");
    const std::string prefix = platform::ascii_lower(date.compact + "_" + md.device + "_");
    // If the compact date were "20240105" and the device "X100", the prefix would be
    // "20240105_x100_" and "20240105_X100_7.JPG" would pass, since both sides are lowercased.
    const bool name_stays =
        keeps_original_names(options_) || platform::ascii_lower(name).starts_with(prefix);
    if (name_stays && same_folder_text(file.path.parent_path(), naming.folder)) {
      ++result_.alreadyInPlace;
      return;
    }
    NamingInput rule = naming;
    rule.keep_original = name_stays;
    const fs::path target = choose_archive_name(rule, nothing_on_disk);
    // Counted before any folder is made, so a dry run reports planned moves, not ones known to
    // succeed.
    if (options_.dryRun) {
      ++result_.moved;
      return;
    }
    std::error_code error;
    fs::create_directories(naming.folder, error);
    if (error) {
      ++result_.errors;
      return;
    }
    ++(move_without_replacing(file.path, rule, target) ? result_.moved : result_.errors);
  }

  // A name taken since it was chosen is never replaced: the next free one is tried.
  static bool move_without_replacing(const fs::path& from, const NamingInput& rule,
                                     fs::path target) {
    // Only a taken name is worth another try; any other error ends at once. After 64 lost races
    // the file stays where it was and counts as an error.
    for (int attempt = 0; attempt < 64; ++attempt) {
      auto moved = platform::rename_no_replace(from, target);
      if (moved) {
        detail::crash_point("reorganize-moved");
        return true;
      }
      if (moved.error() != std::errc::file_exists) return false;
      target = choose_archive_name(rule, nothing_on_disk);
    }
    return false;
  }

  void prune() {
    // Deepest first, so a parent that held only empty folders is itself empty by the time it is
    // reached.
    for (const fs::path& tree : {roots_.photo, roots_.video})
      for (const fs::path& folder : detail::folders_deepest_first(tree, false))
        if (detail::remove_if_empty(folder)) ++result_.emptyDirsRemoved;
  }

  // Held by reference: the caller's options must outlive this object.
  const OrganizeOptions& options_;
  const ArchiveRoots roots_;
  const metadata::LocalZone zone_ = metadata::LocalZone::computer();
  std::vector<ArchivedFile> work_;
  ReorganizeResult result_;
};

}  // namespace

nlohmann::ordered_json to_json(const ReorganizeResult& r) {
  nlohmann::ordered_json out;
  out["scanned"] = r.scanned;
  out["moved"] = r.moved;
  out["alreadyInPlace"] = r.alreadyInPlace;
  out["emptyDirsRemoved"] = r.emptyDirsRemoved;
  out["errors"] = r.errors;
  return out;
}

ReorganizeResult reorganize_archive_blocking(const fs::path& library_root,
                                             const OrganizeOptions& options) {
  // A root that is not a folder yields all zeros, not an error.
  if (!is_folder(library_root)) return {};
  return Reorganizer(library_root.lexically_normal(), options).run();
}

runtime::Task<std::expected<ReorganizeResult, std::string>> reorganize_existing_archive(
    std::string dest_root, OrganizeOptions options, state::BackupActivityState activity) {
  return detail::run_archive_job<ReorganizeResult>(
      std::move(activity), std::move(dest_root), "整理目标目录尚未创建，无需重整",
      [options = std::move(options)](
          const fs::path& root) -> std::expected<ReorganizeResult, std::string> {
        return reorganize_archive_blocking(root, options);
      });
}

}  // namespace pixmoor::organizer
