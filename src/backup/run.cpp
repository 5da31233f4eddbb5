/*
 * Drives a whole backup from one coroutine: it settles and locks the archive and staging folders,
 * lets the phone and cloud stages fill staging, has the organize pass file staging into the
 * archive, then reconciles. The phone's asset list links the steps, first feeding the index for
 * the organize pass and then serving as the list the files are checked against. Heavy disk work
 * runs through spawn_blocking while the coroutine waits. A stage that fails as a whole ends the
 * run with its text, whereas single originals that fail are only counted in the result.
 */
#include "backup/run.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <vector>

#include "backup/icloud_stage.hpp"
#include "backup/phone_pull.hpp"
#include "iphone/device_cache.hpp"
#include "organizer/guard.hpp"
#include "organizer/layout.hpp"
#include "organizer/library_index.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "progress/backup_stages.hpp"

namespace pixmoor::backup {
namespace {

namespace fs = std::filesystem;

// Archive and staging folders must be absolute paths: a relative one would land
// wherever the program happens to run.
std::string relative_refusal(const std::string& given) {
  return fmt::format("无法创建目标目录 {}: 目标目录必须是绝对路径", given);
}

std::expected<fs::path, std::string> prepare_archive_root(const std::string& dest_root) {
  // The trimmed copy only decides whether the path is blank. The path itself keeps its spaces, so
  // one with a leading space, such as " /a", does not begin at the root and is refused.
  if (platform::trim_unicode_whitespace(dest_root).empty() || !fs::path(dest_root).is_absolute())
    return std::unexpected(relative_refusal(dest_root));
  const fs::path root(dest_root);
  struct stat info;
  // Folders are created, parents included, only when stat fails, so an archive root that is
  // already there is left untouched.
  if (::stat(root.c_str(), &info) != 0) {
    std::error_code error;
    fs::create_directories(root, error);
    if (error)
      return std::unexpected(
          fmt::format("无法创建目标目录 {}: {}", dest_root, platform::os_error_text(error)));
  }
  // Normalized as text, without looking at the disk: "/a/./b" becomes "/a/b". Symbolic links are
  // not resolved here.
  return root.lexically_normal();
}

// The chosen staging folder, trimmed; none for the archive's own.
std::expected<std::optional<fs::path>, std::string> chosen_staging_folder(
    const FullBackupRequest& request) {
  if (!request.stagingDir) return std::nullopt;
  const std::string trimmed(platform::trim_unicode_whitespace(*request.stagingDir));
  // A folder of nothing but spaces counts as not chosen, the same as an absent one; it is not an
  // error.
  if (trimmed.empty()) return std::nullopt;
  if (!fs::path(trimmed).is_absolute()) return std::unexpected(relative_refusal(trimmed));
  return fs::path(trimmed);
}

// As with the archive roots, a staging folder already there under either language's
// name stays the one in use: another would make the next run copy the whole phone again.
fs::path default_staging_folder(const fs::path& root, bool preferZh) {
  const fs::path zh = root / "未整理";
  const fs::path en = root / "Unorganized";
  if (organizer::attributes_readable(zh)) return zh;
  if (organizer::attributes_readable(en)) return en;
  return preferZh ? zh : en;
}

organizer::OrganizeOptions effective_options(const FullBackupRequest& request) {
  organizer::OrganizeOptions options = request.organizeOptions.value_or(
      organizer::OrganizeOptions{.dateLayout = organizer::default_date_layout(),
                                 .namingMode = organizer::default_naming_mode()});
  // The request's own two settings replace those inside organizeOptions, so the cloud stage and
  // the organize pass follow the same language and Live clip choice.
  options.preferZh = request.preferZh;
  options.skipLiveClips = request.skipLiveClips;
  return options;
}

// The album and place views need the phone's library; without this run's list, the
// newest cached copy of the wanted phone stands in.
runtime::Task<organizer::LibraryAssetIndex> asset_index(
    const std::vector<iphone::PhotosAsset>& assets, const organizer::OrganizeOptions& options,
    const fs::path& cache, const std::optional<std::string>& udid) {
  // This run's list wins. It is empty when the phone stage was not asked for, and also when the
  // phone listed nothing; both cases go on to the cached copy.
  if (!assets.empty()) co_return organizer::build_library_asset_index(assets);
  if (!options.groupByLocation && !options.groupByAlbum) co_return organizer::LibraryAssetIndex{};
  const std::optional<fs::path> copy = iphone::find_cached_photos_db(cache, udid);
  if (!copy) co_return organizer::LibraryAssetIndex{};
  // Held until this coroutine returns, so the lock covers the database read on the blocking thread
  // below.
  auto guard = co_await iphone::lock_device_cache(copy->parent_path());
  auto read = [db = *copy] {
    auto library = iphone::read_photos_library(db);
    // A copy that cannot be read gives an empty index and no error: the backup goes on without the
    // library's details.
    return library ? organizer::build_library_asset_index(library->assets)
                   : organizer::LibraryAssetIndex{};
  };
  auto index = co_await runtime::spawn_blocking(std::move(read));
  co_return index ? std::move(*index) : organizer::LibraryAssetIndex{};
}

}  // namespace

nlohmann::ordered_json to_json(const FullBackupResult& result) {
  const auto or_null = [](const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["localSaved"] = result.localSaved;
  out["localSkipped"] = result.localSkipped;
  out["icloudDownloaded"] = result.icloudDownloaded;
  out["organize"] = organizer::to_json(result.organize);
  // The report goes through its own to_json, which or_null does not call; or_null only suits
  // values the JSON library converts by itself.
  out["reconcile"] =
      result.reconcile ? to_json(*result.reconcile) : nlohmann::ordered_json(nullptr);
  out["localConnectionType"] = or_null(result.localConnectionType);
  out["includedLocal"] = result.includedLocal;
  out["includedIcloud"] = result.includedIcloud;
  out["icloudTotalSeen"] = or_null(result.icloudTotalSeen);
  out["icloudSeededFromLocal"] = result.icloudSeededFromLocal;
  out["phoneTotalSeen"] = result.phoneTotalSeen;
  out["localErrors"] = result.localErrors;
  out["icloudErrors"] = result.icloudErrors;
  out["icloudErrorText"] = or_null(result.icloudErrorText);
  return out;
}

runtime::Task<std::expected<FullBackupResult, std::string>> run_full_safe_backup(
    FullBackupRequest request, icloud::ICloudManager icloud, state::BackupActivityState activity,
    progress::ProgressSink events) {
  auto busy = organizer::try_begin_exclusive_task(activity);
  if (!busy) co_return std::unexpected(busy.error());
  const bool zh = request.preferZh;

  // The staging choice is checked before the archive root is prepared, so a refused staging path
  // leaves no newly created archive folder behind.
  auto chosen_staging = chosen_staging_folder(request);
  if (!chosen_staging) co_return std::unexpected(chosen_staging.error());
  auto root = prepare_archive_root(request.destRoot);
  if (!root) co_return std::unexpected(root.error());
  const fs::path staging = chosen_staging->value_or(default_staging_folder(*root, zh));
  {
    std::error_code error;
    fs::create_directories(staging, error);
    if (error) co_return std::unexpected(platform::os_error_text(error));
  }
  const fs::path cache = iphone::cache_root();
  // Without includeIcloud the account is not asked at all. The answer is taken once, before the
  // phone stage, and decides further down whether the cloud stage runs.
  const bool icloud_ready = request.includeIcloud && co_await icloud_account_ready(icloud);
  if (!request.includeLocal && !request.includeIcloud)
    co_return std::unexpected(std::string("请至少选择一个备份来源（手机本地或 iCloud 云端）"));
  // Another program instance writing into the same archive and staging folder would
  // share part-file names and the archive's date folders.
  auto archive_lock = organizer::lock_archive(*root);
  if (!archive_lock) co_return std::unexpected(archive_lock.error());
  // Two runs into two archives may still share a chosen staging folder, and with it the
  // part files: the folder is held too, unless it is the archive root itself.
  std::optional<organizer::ArchiveLock> staging_lock;
  // equivalent compares the folders on the disk, so a symbolic link to the root or another
  // spelling of it counts as the same folder. If the comparison itself fails it returns false, and
  // the staging folder gets a lock of its own.
  if (std::error_code same; !fs::equivalent(staging, *root, same)) {
    auto locked = organizer::lock_archive(staging);
    if (!locked) co_return std::unexpected(locked.error());
    staging_lock.emplace(std::move(*locked));
  }

  FullBackupResult result;
  result.includedLocal = request.includeLocal;
  std::vector<iphone::PhotosAsset> assets;
  if (request.includeLocal) {
    const progress::BackupStage& stage = progress::backup_phone_stage(request.includeIcloud);
    events(progress::stage_start_payload(stage, zh));
    PullInput input{request.deviceUdid, staging, cache, stage.band, zh};
    auto pulled = co_await pull_iphone_originals(std::move(input), events);
    if (!pulled) co_return std::unexpected("手机本地原片拉取失败：" + pulled.error());
    result.localSaved = pulled->saved;
    result.localSkipped = pulled->skipped;
    result.localErrors = pulled->errors;
    result.localConnectionType = pulled->connectionType;
    // Counted before the next line moves the list away.
    result.phoneTotalSeen = pulled->assets.size();
    assets = std::move(pulled->assets);
  }

  const organizer::ArchiveRoots roots = organizer::resolve_archive_roots(*root, zh);
  if (request.includeIcloud) {
    // An account that is not ready only skips the cloud stage when the phone was backed up too;
    // includedIcloud then stays false, which tells the caller so. With the cloud as the only
    // source there is nothing to back up, and the run ends with an error.
    if (icloud_ready) {
      const bool with_phone = request.includeLocal;
      events(progress::stage_start_payload(progress::backup_cloud_stage(with_phone), zh));
      IcloudStageInput input{.staging = staging,
                             .photoRoot = roots.photo,
                             .videoRoot = roots.video,
                             .withPhone = with_phone,
                             .expectedBytes = request.expectedIcloudBytes,
                             .skipLiveClips = request.skipLiveClips,
                             .preferZh = zh};
      auto synced = co_await sync_icloud_originals(icloud, std::move(input), events);
      if (!synced) co_return std::unexpected(synced.error());
      result.icloudDownloaded = synced->downloaded;
      result.icloudTotalSeen = synced->totalSeen;
      result.icloudSeededFromLocal = synced->seededFromLocal;
      result.icloudErrors = synced->errors;
      result.icloudErrorText = std::move(synced->errorText);
      result.includedIcloud = true;
    } else if (!request.includeLocal) {
      co_return std::unexpected(
          std::string("请先登录 iCloud 账户，或插上数据线备份手机本地原片。"));
    }
  }

  events(progress::stage_start_payload(progress::kBackupOrganize, zh));
  const organizer::OrganizeOptions options = effective_options(request);
  organizer::LibraryAssetIndex index =
      co_await asset_index(assets, options, cache, request.deviceUdid);
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries
  // twice.
  auto job = [&events, staging, root = *root, options, index = std::move(index)] {
    return organizer::organize_into_archive_for_backup(staging, root, options, index, events);
  };
  // The closure refers to `events`, which lives in this coroutine's frame; awaiting the job here
  // keeps that frame alive until the pass has finished.
  auto organized = co_await runtime::spawn_blocking(std::move(job));
  // Two layers of failure: the outer one means the blocking job itself did not complete, the inner
  // one is the organize pass's own error text.
  if (!organized) co_return std::unexpected(organized.error().message);
  if (!*organized) co_return std::unexpected(organized->error());
  result.organize = std::move(**organized);

  // Without a list from the phone there is nothing to compare with, so reconcile stays unset and
  // becomes null in the JSON. That differs from a report with a missing count of 0.
  if (!assets.empty()) {
    events(progress::stage_start_payload(progress::kBackupReconcile, zh));
    // A walk of the staging folder and the whole archive: the runtime's own threads stay
    // free for the commands that come meanwhile.
    auto check = [&assets, folders = std::vector<fs::path>{staging, roots.photo, roots.video}] {
      // Must come after the organize pass has ended, since files may move from staging into the
      // photo and video roots until then; all three folders are searched because an original may
      // be in any of them.
      return reconcile_backup(assets, folders);
    };
    auto reconciled = co_await runtime::spawn_blocking(std::move(check));
    if (!reconciled) co_return std::unexpected(reconciled.error().message);
    result.reconcile = std::move(*reconciled);
  }
  events(progress::stage_start_payload(progress::kBackupDone, zh));
  co_return result;
}

}  // namespace pixmoor::backup
