#pragma once
// At most one archive-writing job at a time: the in-process busy flag shared with the
// backup, and an advisory lock in the archive root against other processes.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::organizer {

inline constexpr std::string_view busy_text =
    "已有备份或整理任务正在运行，请等待当前任务完成后再试";

// Holds the busy flag; dropping it clears the flag.
class ExclusiveTask {
 public:
  explicit ExclusiveTask(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  ExclusiveTask(ExclusiveTask&& other) noexcept = default;
  ExclusiveTask& operator=(ExclusiveTask&& other) noexcept;
  ExclusiveTask(const ExclusiveTask&) = delete;
  ExclusiveTask& operator=(const ExclusiveTask&) = delete;
  ~ExclusiveTask() { release(); }

 private:
  void release();
  std::shared_ptr<std::atomic<bool>> flag_;
};

// busy_text when another job holds the flag.
std::expected<ExclusiveTask, std::string> try_begin_exclusive_task(
    const state::BackupActivityState& activity);

// The lock file every archive-writing job holds in the archive root.
inline constexpr std::string_view archive_lock_name = ".pixmoor.lock";

class ArchiveLock {
 public:
  explicit ArchiveLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  platform::UniqueFd fd_;  // the lock goes with the descriptor
};

// busy_text when another process holds the archive; "无法锁定整理目标目录 {}: {}" when
// the lock file cannot be opened. The root must exist.
std::expected<ArchiveLock, std::string> lock_archive(const std::filesystem::path& library_root);

}  // namespace pixmoor::organizer
