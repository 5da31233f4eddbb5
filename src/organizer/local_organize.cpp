/*
 * Runs one folder-organizing job from argument checks to the final progress record. The cheap
 * refusals come first, then the archive lock, then the optional library index, and last the
 * organizing itself on a blocking thread. The first failure ends the run with its text and no
 * final record. The busy flag and the archive lock are held in locals, so they last until the
 * coroutine finishes.
 */
#include "organizer/local_organize.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "iphone/device_cache.hpp"
#include "organizer/guard.hpp"
#include "organizer/layout.hpp"
#include "organizer/library_index.hpp"
#include "platform/os_error.hpp"

namespace pixmoor::organizer {
namespace {

namespace fs = std::filesystem;

// The library root must be an absolute folder; it is created when missing.
std::expected<void, std::string> prepare_library_root(const std::string& dest_root) {
  const auto refuse = [&](const std::string& cause) {
    return std::unexpected(fmt::format("无法创建整理后目标目录 {}: {}", dest_root, cause));
  };
  const fs::path root(dest_root);
  if (dest_root.empty() || !root.is_absolute()) return refuse("目标目录必须是绝对路径");
  struct stat info;
  // stat follows links, so a link to a folder is accepted. When stat fails for whatever reason,
  // creation is attempted and its error is the one reported.
  if (::stat(root.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return refuse(platform::os_error_text(ENOTDIR));
    return {};
  }
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return refuse(platform::os_error_text(error));
  return {};
}

}  // namespace

runtime::Task<std::expected<OrganizeResult, std::string>> run_local_organize(
    progress::ProgressSink progress, std::string source_dir, std::string dest_root,
    OrganizeOptions options, state::BackupActivityState activity) {
  auto task = try_begin_exclusive_task(activity);
  if (!task) co_return std::unexpected(task.error());

  const fs::path source(source_dir);
  // Checked before the library root is prepared, so a bad source does not leave a newly created
  // destination behind.
  if (source_dir.empty() || !source.is_absolute() || !is_folder(source))
    co_return std::unexpected(fmt::format("未整理源目录不存在：{}", source_dir));
  if (auto prepared = prepare_library_root(dest_root); !prepared)
    co_return std::unexpected(prepared.error());
  // The lock and the organizer share this one spelling: "/lib/./x" and "/lib/x" both become
  // "/lib/x". Links are not resolved.
  const fs::path root = fs::path(dest_root).lexically_normal();
  auto lock = lock_archive(root);
  if (!lock) co_return std::unexpected(lock.error());

  const bool zh = options.preferZh;
  const auto report = [&](progress::ProgressPayload payload) {
    if (progress) progress(payload);
  };
  report(progress::stage_payload(
      "organize", 5, 0, 1,
      zh ? "正在扫描未整理目录并计算校验值…" : "Scanning folder and hashing originals…"));

  LibraryAssetIndex index;
  // Without grouping the index stays empty, and the run does not wait for the device-cache lock.
  if (options.groupByAlbum || options.groupByLocation)
    index = co_await cached_library_asset_index(iphone::cache_root());

  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries twice.
  auto job = [&progress, &index, source, root, options, zh] {
    return organize_into_archive(source, root, options, index, zh, progress);
  };
  auto outcome = co_await runtime::spawn_blocking(std::move(job));
  // Two layers can fail: the outer one is the blocking job itself, the inner one the organizer's
  // own refusal.
  if (!outcome) co_return std::unexpected(outcome.error().message);
  if (!*outcome) co_return std::unexpected(outcome->error());

  const OrganizeResult& result = **outcome;
  // The total is at least 1, so an empty folder reports 0 of 1 instead of 0 of 0.
  report(progress::stage_payload("done", 100, result.totalScanned,
                                 std::max<std::uint64_t>(result.totalScanned, 1),
                                 zh ? "本地目录整理完成" : "Folder organization complete"));
  // result refers into outcome, so the move has to follow the last report that reads it.
  co_return std::move(**outcome);
}

}  // namespace pixmoor::organizer
