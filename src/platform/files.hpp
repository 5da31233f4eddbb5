#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace pixmoor::platform {

// File operations for an archive in which nothing is ever replaced. Errors are the
// system's error codes so callers can tell "already exists" (std::errc::file_exists)
// apart; os_error_text turns them into the user-facing form.

// Moves `from` to `to` only if nothing exists at `to`; an existing entry fails with
// std::errc::file_exists and is left untouched. Where the file system cannot rename
// without replacing, a hard link to the new name followed by removing the old one does
// the same for files.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// A second name `link` for the file `existing`; fails if anything exists at `link`.
// A symbolic link at `existing` is linked itself, not followed.
std::expected<void, std::error_code> hard_link(const std::filesystem::path& existing,
                                               const std::filesystem::path& link);

// Copies the regular file `from` into a new file `to` (created exclusively, never
// replacing anything) and returns the number of bytes copied. A symbolic link at `from`
// is refused. On failure the partial `to` is removed.
std::expected<std::uint64_t, std::error_code> copy_file_exclusive(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to);

// Sets the file's modification time (the access time stays); a symbolic link at `file`
// gets the time itself.
std::expected<void, std::error_code> set_modified_time(
    const std::filesystem::path& file, std::chrono::system_clock::time_point modified);

// Flushes a file's data, or a folder's entries (an empty path means the current folder),
// to the disk.
std::expected<void, std::error_code> sync_file(const std::filesystem::path& file);
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// Removes `root` and, when it is a folder, everything below it. Symbolic links are
// removed as links and never followed, so nothing outside `root` is touched. A missing
// `root` is not an error.
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& root);

namespace detail {
// The link-then-unlink way of rename_no_replace, reachable on its own so that it can be
// exercised on file systems where the direct way works.
std::expected<void, std::error_code> rename_no_replace_by_link(const std::filesystem::path& from,
                                                               const std::filesystem::path& to);
}  // namespace detail

}  // namespace pixmoor::platform
