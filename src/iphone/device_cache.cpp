/*
 * Maps a phone's UDID to a folder under the cache root, and finds, deletes and locks the
 * photo-library copies kept there. No index of copies is held in memory, so each search looks at
 * the disk again. Deleting and searching take no lock themselves: a caller gets exclusion only by
 * holding the folder's guard around them.
 */
#include "iphone/device_cache.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

#include "iphone/devices.hpp"
#include "platform/app_data.hpp"

namespace pixmoor::iphone {
namespace {

namespace fs = std::filesystem;

bool regular_file_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// An unreadable time counts as 1970, so that copy loses to newer ones yet can still be found when
// it is the only one.
fs::file_time_type modified_or_epoch(const fs::path& path) {
  std::error_code error;
  const auto time = fs::last_write_time(path, error);
  if (error) return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{});
  return time;
}

fs::path photos_db_in(const fs::path& folder) { return folder / kPhotosDbName; }

}  // namespace

fs::path cache_root() { return platform::app_data_root() / "cache"; }

fs::path device_cache_dir(const fs::path& cache_root, std::string_view udid) {
  std::string name;
  // Dots and slashes are dropped with the rest, so the name stays one folder below ios_db:
  // "../a-1" becomes "a-1".
  for (char c : udid)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-')
      name += c;
  if (name.empty()) name = "default";
  return cache_root / "ios_db" / name;
}

void remove_cached_photos_db(const fs::path& device_dir) {
  for (std::string_view suffix : kPhotosDbSuffixes) {
    const fs::path file = device_dir / (std::string(kPhotosDbName) + std::string(suffix));
    // lstat looks at a symbolic link itself, so a dangling link is removed too.
    struct stat info;
    if (::lstat(file.c_str(), &info) == 0) ::unlink(file.c_str());
  }
}

std::optional<fs::path> find_cached_photos_db(const fs::path& cache_root,
                                              const std::optional<std::string>& udid) {
  std::optional<std::string> wanted = nonblank_trimmed(udid);
  if (!wanted) wanted = read_selected_udid();
  if (wanted) {
    const fs::path own = photos_db_in(device_cache_dir(cache_root, *wanted));
    if (regular_file_exists(own)) return own;
  }

  std::vector<fs::path> candidates;
  std::error_code error;
  // A missing ios_db folder sets the error and skips the loop; a failed increment ends it with the
  // candidates found so far.
  for (fs::directory_iterator it(cache_root / "ios_db", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code type_error;
    if (!it->is_directory(type_error)) continue;
    if (const fs::path copy = photos_db_in(it->path()); regular_file_exists(copy))
      candidates.push_back(copy);
  }
  if (const fs::path legacy = photos_db_in(cache_root); regular_file_exists(legacy))
    candidates.push_back(legacy);

  std::optional<fs::path> newest;
  fs::file_time_type newest_time;
  for (const fs::path& candidate : candidates) {
    const auto time = modified_or_epoch(candidate);
    // On equal times the later candidate wins, which favours the single-copy location appended
    // last.
    if (!newest || time >= newest_time) {
      newest = candidate;
      newest_time = time;
    }
  }
  return newest;
}

runtime::Task<runtime::AsyncMutex::Guard> lock_device_cache(fs::path device_dir) {
  // Locks are made on first use and kept for the life of the process (one per phone
  // ever seen), so a guard never outlives its mutex.
  static std::mutex registry_mutex;
  static std::map<fs::path, std::unique_ptr<runtime::AsyncMutex>> registry;
  runtime::AsyncMutex* lock;
  {
    // Covers only the lookup and is released before the coroutine can suspend. The mutex sits
    // behind a pointer that later insertions leave valid.
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[device_dir.lexically_normal()];
    if (!slot) slot = std::make_unique<runtime::AsyncMutex>();
    lock = slot.get();
  }
  co_return co_await lock->lock();
}

}  // namespace pixmoor::iphone
