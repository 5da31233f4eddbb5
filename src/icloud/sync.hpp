#pragma once
// The cloud stage of a backup: every original of the account that the library does not
// hold yet is downloaded by the engine into the staging folder's "iCloud_Sync".

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "icloud/engine.hpp"
#include "icloud/manager.hpp"
#include "progress/payload.hpp"
#include "progress/speed.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::icloud {

struct SyncRequest {
  std::filesystem::path staging;  // already created
  std::filesystem::path photo_root;
  std::filesystem::path video_root;
  bool skip_live_clips = true;
  std::optional<std::uint64_t> expected_bytes;
  bool prefer_zh = true;
  bool phone_included = false;  // the phone stage ran before: percent 42..74, else 12..72
};

struct SyncOutcome {
  std::optional<std::uint64_t> cloud_total;
  std::uint64_t downloaded = 0;
  std::uint64_t seeded = 0;
  // Seeded originals whose size or modification time differs at the end: the engine
  // wrote into them through their links.
  std::vector<std::filesystem::path> changed_originals;
};

inline constexpr const char* kSyncFolderName = "iCloud_Sync";
inline constexpr const char* kPhoneFolderName = "iPhone_Local";

// Seeds, runs the engine, reports progress twice a second, stops the engine after the
// watchdog limit without progress, and removes the seeded links on every way out. The
// file work (seeding, baseline, listings, the end check) runs on the blocking pool.
runtime::Task<std::expected<SyncOutcome, std::string>> sync_icloud_originals(
    ICloudManager manager, SyncRequest request, progress::ProgressSink progress,
    EngineLimits limits = kEngineLimits);

// A hard link the seeding made, and the file it is a second name of.
struct SeededLink {
  std::filesystem::path link;
  std::filesystem::path source;
  std::uint64_t size = 0;
  timespec modified{};
  dev_t device = 0;
  ino_t inode = 0;
};

// Links every regular, non-empty file of the sources (walked in order, links not
// followed, names starting with "." and the sync folder itself left out, an entry that
// cannot be read skipped) into `sync_folder` under its own name, unless something of
// that name is there already. First, every entry of the sync folder that is the same
// file as one under the sources goes: a run that ended without undoing its links (a
// crash) left it there.
std::vector<SeededLink> seed_sync_folder(const std::filesystem::path& sync_folder,
                                         const std::vector<std::filesystem::path>& sources);

// The sources of links whose size or modification time is no longer what the seeding
// found; a source that is gone or another file now is not among them.
std::vector<std::filesystem::path> changed_sources(const std::vector<SeededLink>& links);

// Removes each link that is still the same file as its source with the recorded size;
// the list is empty afterwards.
void undo_seeded_links(std::vector<SeededLink>& links);

// Deletes the direct regular files whose lower-cased name ends in ".part" or ".tmp".
void remove_partial_downloads(const std::filesystem::path& folder);

// Looks names up without making a string of each listed one.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

// The sync folder's direct regular files by name, before the engine runs.
struct SyncBaseline {
  std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> sizes;
  std::uint64_t sum = 0;
};
SyncBaseline take_baseline(const std::filesystem::path& sync_folder);

// Turns the folder's growth and the download count into progress records.
class SyncProgress {
 public:
  SyncProgress(std::filesystem::path sync_folder, SyncBaseline baseline,
               std::optional<std::uint64_t> expected_bytes, bool prefer_zh, bool phone_included,
               progress::Clock::time_point start);

  // One record for this moment; answers it with the folder's total size in bytes. With
  // `reuse_recent_listing`, a listing of the folder younger than a quarter second stands
  // in for a new one: a burst of finished files must not list a large folder each time.
  std::uint64_t emit(std::uint64_t count, std::uint64_t total, const std::string& name,
                     const progress::ProgressSink& sink, progress::Clock::time_point now,
                     bool reuse_recent_listing = false);

  // The listing emit would take itself, for a caller that lists off its own thread:
  // list_folder only reads, and its answer goes to adopt_listing.
  struct Listing {
    progress::Clock::time_point taken;
    std::uint64_t folder_size = 0;
    std::optional<std::string> newest_name = std::nullopt;
    std::uint64_t newest_size = 0;
  };
  bool listing_due(progress::Clock::time_point now, bool reuse_recent_listing) const;
  Listing list_folder(progress::Clock::time_point now) const;
  void adopt_listing(Listing listing) { listing_ = std::move(listing); }

 private:
  std::optional<Listing> listing_;
  std::filesystem::path folder_;
  SyncBaseline baseline_;
  std::optional<std::uint64_t> expected_bytes_;  // only when above 0: bytes mode
  bool prefer_zh_;
  bool phone_included_;
  progress::Clock::time_point start_;
  progress::SpeedEstimator speed_;
};

// The name shown for an unfinished ".part" file, if it has one.
std::optional<std::string> part_display_name(const std::string& name);

}  // namespace pixmoor::icloud
