/*
 * Writes and reads whole files with plain system calls, retrying those that a signal interrupts
 * and handing back errno when one fails.
 */
#include "geo/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace pixmoor::geo {

std::expected<void, int> write_file_synced(const std::filesystem::path& file,
                                           std::string_view bytes) {
  // With O_NOFOLLOW the open fails if the last path component is a symbolic link, so a link's
  // target is never truncated.
  platform::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(errno);
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(errno);
    // A write may take fewer bytes than offered; only those are dropped, and the loop sends the
    // rest.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  // Released first so that the descriptor is not closed a second time on return.
  if (::close(fd.release()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<std::string, int> read_small_file(const std::filesystem::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    // Zero means end of file, so an empty file gives an empty string, not an error.
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace pixmoor::geo
