#include "organizer/verified_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "organizer/file_io.hpp"
#include "organizer/layout.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer::detail {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> next_temporary{0};

// The system's text alone: callers put it into their own user-facing texts.
std::unexpected<CopyError> io_failure(const std::error_code& error) {
  return std::unexpected(CopyError{CopyError::Kind::io, platform::os_error_text(error), error});
}

}  // namespace

bool is_out_of_space(const std::error_code& error) {
  return error == std::errc::no_space_on_device ||
         (error.category() == std::system_category() && error.value() == EDQUOT);
}

PendingCopy::PendingCopy(PendingCopy&& other) noexcept : temp_(std::move(other.temp_)) {
  other.temp_.clear();
}

PendingCopy::~PendingCopy() {
  if (!temp_.empty()) (void)platform::remove_file(temp_);
}

std::expected<void, std::error_code> PendingCopy::publish(const fs::path& target) {
  auto moved = platform::rename_no_replace(temp_, target);
  if (moved) {
    temp_.clear();
    crash_point("copy-published");
  }
  return moved;
}

fs::path temporary_name(const fs::path& folder, std::string_view name_hint) {
  const std::string tail = fmt::format(".{}-{}.pixmoor.tmp", ::getpid(), next_temporary++);
  // The name is shown in listings and logs: bytes that are not text give way to "copy".
  const std::string hint = platform::is_valid_utf8(name_hint) ? std::string(name_hint) : "copy";
  return folder / fit_file_name("." + hint, tail);
}

std::expected<PendingCopy, CopyError> write_verified_copy(const CopyRequest& request) {
  struct stat source_info;
  auto source = platform::open_regular_for_read(request.source, &source_info);
  if (!source) return io_failure(source.error());
  const std::uint64_t expected =
      request.expected_size.value_or(static_cast<std::uint64_t>(source_info.st_size));

  fs::path temp;
  platform::UniqueFd out;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = temporary_name(request.folder, request.name_hint);
    auto created = platform::create_new_file(temp, 0644);
    if (created)
      out = std::move(*created);
    else if (created.error() != std::errc::file_exists)
      return io_failure(created.error());
  }
  if (!out) return io_failure(std::make_error_code(std::errc::file_exists));
  PendingCopy pending(temp);

  platform::Sha256 sha;
  std::vector<char> buffer(chunk_bytes);
  std::uint64_t copied = 0;
  for (;;) {
    auto got = platform::read_some(source->get(), buffer);
    if (!got) return io_failure(got.error());
    if (*got == 0) break;
    const std::span<const char> chunk(buffer.data(), *got);
    if (auto put = platform::write_all(out.get(), chunk); !put) return io_failure(put.error());
    sha.update(chunk);
    copied += *got;
    if (request.on_chunk) request.on_chunk(copied, expected);
    crash_point("copy-chunk");
  }
  if (copied != expected)
    return std::unexpected(
        CopyError{CopyError::Kind::length,
                  fmt::format("incomplete copy: copied {} of {} bytes", copied, expected)});
  if (request.digest && sha.hex() != *request.digest)
    return std::unexpected(
        CopyError{CopyError::Kind::content, "the content changed while it was copied"});

  const struct timespec modified = request.modified.value_or(source_info.st_mtim);
  const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
  if (request.flush && ::fsync(out.get()) != 0) return io_failure(platform::last_os_error());
  if (::futimens(out.get(), times) != 0) return io_failure(platform::last_os_error());
  if (::close(out.release()) != 0) return io_failure(platform::last_os_error());
  crash_point("copy-written");
  return pending;
}

}  // namespace pixmoor::organizer::detail
