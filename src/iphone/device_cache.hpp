#pragma once
// The per-phone folders holding pulled copies of the photo-library database.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"

namespace pixmoor::iphone {

inline constexpr std::string_view kPhotosDbName = "Photos.sqlite";
inline constexpr std::string_view kPhotosDbSuffixes[] = {"", "-wal", "-shm"};

// The app data folder joined with "cache".
std::filesystem::path cache_root();

// <cache root>/ios_db/<UDID with only ASCII letters, digits, "_" and "-" kept>, or
// ".../default" when nothing is left. Creates nothing.
std::filesystem::path device_cache_dir(const std::filesystem::path& cache_root,
                                       std::string_view udid);

// Deletes Photos.sqlite and its -wal and -shm companions in the folder; failures are
// ignored.
void remove_cached_photos_db(const std::filesystem::path& device_dir);

// The copy to read when no phone is at hand: the given (trimmed) or selected phone's
// copy if it exists, else the most recently modified copy of any phone or of the older
// single-copy location <cache root>/Photos.sqlite.
std::optional<std::filesystem::path> find_cached_photos_db(const std::filesystem::path& cache_root,
                                                           const std::optional<std::string>& udid);

// One lock per device folder, held by whoever pulls into the folder or reads from it,
// so that the probe and a backup never work on one copy at the same time.
runtime::Task<runtime::AsyncMutex::Guard> lock_device_cache(std::filesystem::path device_dir);

}  // namespace pixmoor::iphone
