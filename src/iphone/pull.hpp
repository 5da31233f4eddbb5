#pragma once
// Copying files off the phone: the timed AFC steps, one whole file with its SHA-256,
// the photo-library database into its device folder, and connecting for a pull.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <phonewire/afc.hpp>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "iphone/device_steps.hpp"
#include "iphone/preference.hpp"
#include "iphone/timing.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::platform {
class Sha256;
}

namespace pixmoor::iphone {

inline constexpr std::uint64_t kPullPiece = 1024 * 1024;
inline constexpr std::string_view kRemotePhotosDb = "/PhotoData/Photos.sqlite";
// The most a copy of the photo database or of a companion may hold when the phone
// declares no size: far above any real library's, far below a full disk.
inline constexpr std::uint64_t kPhotosDbCeiling = std::uint64_t{8} << 30;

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

// Where the pieces of a copied remote file go.
struct LocalCopy {
  // Written from its current offset on (whole pieces may be written with O_DIRECT,
  // which stays set); the caller keeps and closes it.
  int fd = -1;
  // Each piece's write-out to the disk starts at once, so that a flush afterwards has
  // little left to wait for.
  bool start_writeback = false;
  // Called on the caller's executor with the bytes so far: after each stored piece, and
  // once the last piece has arrived.
  std::function<void(std::uint64_t)> received;
  // A phone that sends more than this is not believed: the copy fails before the piece
  // that would go beyond it is written. None for no bound.
  std::optional<std::uint64_t> most_bytes;
};

// Why a copy of an open remote file stopped short. A failed local write is reported
// over a read that failed beside it.
struct RemoteCopyError {
  std::error_code write;               // the local write failed
  std::optional<TimedStepError> read;  // a read failed (or timed out)
  bool overlong = false;               // the phone sent more than `most_bytes`
  // A read was abandoned at its limit: the session has no stream left for a close.
  [[nodiscard]] bool read_abandoned() const { return read && read->timed_out(); }
};

// Bytes of a copy still in memory, at their offset in the file.
struct HeldPiece {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

// A remote file that has arrived whole, every piece stored but the last: storing that
// one is local work the caller may do while the next file comes over the wire.
class ReceivedCopy {
 public:
  class PieceWriter;  // made and used only by receive_open_file
  ReceivedCopy(std::unique_ptr<PieceWriter> writer, std::unique_ptr<platform::Sha256> digest,
               std::uint64_t stored, std::vector<std::uint8_t> first,
               std::vector<std::uint8_t> before_last, std::vector<std::uint8_t> last);
  ReceivedCopy(ReceivedCopy&&) noexcept;
  ReceivedCopy& operator=(ReceivedCopy&&) noexcept;
  ~ReceivedCopy();

  // Every byte that arrived, stored or not.
  [[nodiscard]] std::uint64_t bytes() const { return stored_ + last_.size(); }
  // The first piece and the last two, where the readers of a file's dates look first.
  [[nodiscard]] std::vector<HeldPiece> held_pieces() const;
  // Writes and hashes the last piece (blocking file work): the SHA-256 of exactly the
  // bytes written. Once only.
  [[nodiscard]] std::expected<PulledFile, std::error_code> store_last();

 private:
  std::unique_ptr<PieceWriter> writer_;
  std::unique_ptr<platform::Sha256> digest_;
  std::uint64_t stored_ = 0;
  std::vector<std::uint8_t> first_;
  std::vector<std::uint8_t> before_last_;
  std::vector<std::uint8_t> last_;
};

// Reads the open remote file to its end in 1 MiB pieces into `local`. One read request
// stays ahead, and each piece but the last is hashed and written on the blocking pool
// while the next one comes over the wire; besides the pieces under way the copy holds
// its first and its latest stored piece. Every read answers within the per-read limit
// (shortened to the `deadline` when one is given). After a failed write the answer
// under way has been taken off the line, so the session stays in step; no further
// request is sent.
[[nodiscard]] runtime::Task<std::expected<ReceivedCopy, RemoteCopyError>> receive_open_file(
    phonewire::AfcFileHandle& handle, LocalCopy local, DeviceTiming timing = kDeviceTiming,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Copies the remote file into `local` (a file at that name is removed, then created
// anew) in 1 MiB reads, never more than `most_bytes` of it (when given). On failure the text says
// which step failed; a partial local file stays. With a `deadline` the whole copy ends
// there: the step under way is abandoned at that instant and reports its time-out.
[[nodiscard]] runtime::Task<std::expected<PulledFile, std::string>> pull_device_file(
    phonewire::AfcSession& session, std::string remote, std::filesystem::path local,
    DeviceTiming timing = kDeviceTiming,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    std::optional<std::uint64_t> most_bytes = std::nullopt);

struct PhotosDbPullLimits {
  Millis file_info;
  // The whole copy of one file; none for no limit beyond the per-step ones.
  std::optional<Millis> whole_file;
};

// Refreshes the copy of /PhotoData/Photos.sqlite and its -wal and -shm companions in
// `device_dir`. The files are pulled into a fresh folder first and replace the old copy
// only once the main file is complete (as many bytes as the phone reported), so a
// failed pull keeps the last good copy; each file is bounded by the size the phone
// reported, or by kPhotosDbCeiling where it reported 0; companions the phone lacks are then absent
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
