#pragma once
// The one way data enters the archive: a file without a name (or, where the file system
// has none, a hidden temporary file created exclusively) beside the target, filled while
// its SHA-256 is computed, checked against the expected length and digest, flushed,
// given its final modification time, and only then given its name by a link or rename
// that never replaces.

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "organizer/digest.hpp"
#include "organizer/file_io.hpp"
#include "platform/unique_fd.hpp"

namespace pixmoor::organizer::detail {

// A complete copy not yet under its name: a file without a name where the file system
// has them (nothing of it is left if the program dies), else a hidden temporary file.
// Dropped unless published.
class PendingCopy {
 public:
  explicit PendingCopy(platform::UniqueFd unnamed) : unnamed_(std::move(unnamed)) {}
  explicit PendingCopy(std::filesystem::path temp) : temp_(std::move(temp)) {}
  PendingCopy(PendingCopy&& other) noexcept;
  PendingCopy& operator=(PendingCopy&&) = delete;
  PendingCopy(const PendingCopy&) = delete;
  ~PendingCopy();

  // The hidden temporary file, if the copy has one.
  const std::filesystem::path& temp() const { return temp_; }
  // std::errc::file_exists when something is at `target`; it is left untouched and the
  // copy stays pending, so another name can be tried.
  std::expected<void, std::error_code> publish(const std::filesystem::path& target);

 private:
  platform::UniqueFd unnamed_;
  std::filesystem::path temp_;
};

struct CopyRequest {
  std::filesystem::path source;
  std::filesystem::path folder;  // where the temporary file is made (the target's folder)
  std::string name_hint;         // part of the temporary name, for the curious
  std::optional<ContentDigest> digest;
  std::optional<std::uint64_t> expected_size;  // default: the source's size when opened
  std::optional<struct timespec> modified;     // default: the source's modification time
  std::function<void(std::uint64_t written, std::uint64_t expected)> on_chunk;
  // False when the caller flushes a whole batch of copies itself (platform::sync_file_system)
  // before it publishes any of them.
  bool flush = true;
  // Where the bytes pass through; by default one sized to the file (two chunks of 1 MiB
  // for a large one, read into and hashed in turn), so a caller making many copies hands
  // in one buffer it reuses (copy_buffer_bytes for full speed).
  std::span<char> buffer;
};

struct CopyError {
  enum class Kind { io, length, content } kind;
  std::string text;           // io: the system's text alone; otherwise a description
  std::error_code code = {};  // io: the system's error
};

// The destination's volume is full (ENOSPC) or the user's quota on it is used up
// (EDQUOT): every later copy would fail the same way.
bool is_out_of_space(const std::error_code& error);

inline constexpr std::size_t copy_buffer_bytes = 2 * chunk_bytes;

std::expected<PendingCopy, CopyError> write_verified_copy(const CopyRequest& request);
// The same from a source the caller has open, read from where its offset stands;
// `source_info` are its attributes (`request.source` only names it).
std::expected<PendingCopy, CopyError> write_verified_copy(const CopyRequest& request, int source,
                                                          const struct stat& source_info);

// A temporary name in `folder` unique to this process and call, within 255 bytes.
std::filesystem::path temporary_name(const std::filesystem::path& folder,
                                     std::string_view name_hint);

}  // namespace pixmoor::organizer::detail
