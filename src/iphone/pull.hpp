#pragma once
// Copying files off the phone: the timed AFC steps, one whole file with its SHA-256,
// the photo-library database into its device folder, and connecting for a pull.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <phonewire/afc.hpp>
#include <string>
#include <vector>

#include "iphone/device_steps.hpp"
#include "iphone/preference.hpp"
#include "iphone/timing.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::iphone {

inline constexpr std::uint64_t kPullPiece = 1024 * 1024;
inline constexpr std::string_view kRemotePhotosDb = "/PhotoData/Photos.sqlite";

struct PulledFile {
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

struct PullConnection {
  std::string udid;
  std::string connectionType;
  phonewire::AfcSession afc;
};

// The AFC file steps of a copy under their limits (Timed: see device_steps.hpp).
[[nodiscard]] runtime::Task<Timed<phonewire::AfcFileHandle>> afc_open_timed(
    phonewire::AfcSession& session, std::string path, DeviceTiming timing = kDeviceTiming);
[[nodiscard]] runtime::Task<Timed<std::vector<std::uint8_t>>> afc_read_timed(
    phonewire::AfcFileHandle& handle, std::uint64_t count, DeviceTiming timing = kDeviceTiming);
[[nodiscard]] runtime::Task<Timed<void>> afc_close_timed(phonewire::AfcFileHandle handle,
                                                         DeviceTiming timing = kDeviceTiming);

// Copies the remote file into `local` (created or truncated) in 1 MiB reads. On
// failure the text says which step failed; a partial local file stays. With a
// `deadline` the whole copy ends there: the step under way is abandoned at that
// instant and reports its time-out.
[[nodiscard]] runtime::Task<std::expected<PulledFile, std::string>> pull_device_file(
    phonewire::AfcSession& session, std::string remote, std::filesystem::path local,
    DeviceTiming timing = kDeviceTiming,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

struct PhotosDbPullLimits {
  Millis file_info;
  // The whole copy of one file; none for no limit beyond the per-step ones.
  std::optional<Millis> whole_file;
};

// Refreshes the copy of /PhotoData/Photos.sqlite and its -wal and -shm companions in
// `device_dir`. The files are pulled into a fresh folder first and replace the old copy
// only once the main file is complete (as many bytes as the phone reported), so a
// failed pull keeps the last good copy; companions the phone lacks are then absent
// from the copy too. The caller holds lock_device_cache(device_dir). Fails with
// "无法读取 Photos.sqlite: " and the cause when the main file could not be pulled whole.
[[nodiscard]] runtime::Task<std::expected<void, std::string>> pull_photos_db(
    phonewire::AfcSession& session, std::filesystem::path device_dir, PhotosDbPullLimits limits,
    DeviceTiming timing = kDeviceTiming);

// Connects an AFC session to the wanted phone (or the best candidate), trying each
// candidate in order; fails with the last candidate's text.
[[nodiscard]] runtime::Task<std::expected<PullConnection, std::string>> connect_pull_device(
    std::optional<std::string> udid, ConnectionPreference preference, bool strict,
    DeviceTiming timing = kDeviceTiming);

}  // namespace pixmoor::iphone
