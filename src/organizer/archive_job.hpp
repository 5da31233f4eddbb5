#pragma once
// The frame every archive-writing command shares: the busy flag first, then the
// library root check, the archive lock, and the job on the blocking pool.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "organizer/guard.hpp"
#include "organizer/layout.hpp"
#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace pixmoor::organizer::detail {

// `job` takes the library root and answers std::expected<Result, std::string>. A root
// that is empty, relative or not a folder fails with `missing_root_text`.
template <class Result, class Job>
runtime::Task<std::expected<Result, std::string>> run_archive_job(
    state::BackupActivityState activity, std::string dest_root, std::string missing_root_text,
    Job job) {
  auto task = try_begin_exclusive_task(activity);
  if (!task) co_return std::unexpected(task.error());
  const std::filesystem::path root(dest_root);
  if (dest_root.empty() || !root.is_absolute() || !is_folder(root))
    co_return std::unexpected(std::move(missing_root_text));
  auto lock = lock_archive(root);
  if (!lock) co_return std::unexpected(lock.error());
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries
  // twice.
  auto bound = [job = std::move(job), root] { return job(root); };
  auto outcome = co_await runtime::spawn_blocking(std::move(bound));
  if (!outcome) co_return std::unexpected(outcome.error().message);
  co_return std::move(*outcome);
}

}  // namespace pixmoor::organizer::detail
