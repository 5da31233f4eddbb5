/*
 * Keeps archive-writing jobs from overlapping. An atomic flag excludes jobs within the process,
 * and flock on a file in the archive root excludes other processes. Neither waits: a caller that
 * finds one taken gets busy_text.
 */
#include "organizer/guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer {

ExclusiveTask& ExclusiveTask::operator=(ExclusiveTask&& other) noexcept {
  if (this != &other) {
    // Clears the flag held so far; overwriting the pointer alone would leave that flag set.
    release();
    flag_ = std::move(other.flag_);
  }
  return *this;
}

void ExclusiveTask::release() {
  // A moved-from task has no pointer, so its destructor leaves the new holder's flag alone.
  if (flag_) {
    flag_->exchange(false);
    flag_.reset();
  }
}

std::expected<ExclusiveTask, std::string> try_begin_exclusive_task(
    const state::BackupActivityState& activity) {
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous callers just one succeeds.
  if (!activity.busy->compare_exchange_strong(expected, true, std::memory_order_seq_cst))
    return std::unexpected(std::string(busy_text));
  return ExclusiveTask(activity.busy);
}

std::expected<ArchiveLock, std::string> lock_archive(const std::filesystem::path& library_root) {
  const auto file = library_root / std::string(archive_lock_name);
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and with it the
  // lock.
  platform::UniqueFd fd(
      ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd)
    return std::unexpected(fmt::format("无法锁定整理目标目录 {}: {}",
                                       platform::path_to_text_lossy(library_root),
                                       platform::os_error_text(errno)));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Interrupted by a signal, which says nothing about the lock, so try again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(std::string(busy_text));
    return std::unexpected(fmt::format("无法锁定整理目标目录 {}: {}",
                                       platform::path_to_text_lossy(library_root),
                                       platform::os_error_text(errno)));
  }
  return ArchiveLock(std::move(fd));
}

}  // namespace pixmoor::organizer
