#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"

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

// Copies the regular file `from` into a new file `to` (created exclusively with `mode`
// before the umask, never replacing anything) and returns the number of bytes copied. A
// symbolic link at `from` is refused. On failure the partial `to` is removed.
std::expected<std::uint64_t, std::error_code> copy_file_exclusive(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to,
                                                                  mode_t mode = 0666);

// Renames `from` over `to` in one step, replacing whatever entry is at `to` (a symbolic
// link there is replaced itself, never followed), and flushes the folder of `to` so
// that the new name survives a crash. For the few places that mean to replace.
std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

// Sets the file's modification time (the access time stays); a symbolic link at `file`
// gets the time itself.
std::expected<void, std::error_code> set_modified_time(
    const std::filesystem::path& file, std::chrono::system_clock::time_point modified);

// Flushes a file's data, or a folder's entries (an empty path means the current folder),
// to the disk.
std::expected<void, std::error_code> sync_file(const std::filesystem::path& file);
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// Writes everything written on the file system of the folder `anywhere` to the disk; one
// flush for a batch of files costs far less than one per file.
std::expected<void, std::error_code> sync_file_system(const std::filesystem::path& anywhere);

// Creates a new file with `mode` (before the umask) for writing; fails with
// std::errc::file_exists if anything is at `file`, a link included.
std::expected<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& file,
                                                         mode_t mode);

// A file without a name in `folder`, open for writing: it vanishes when closed unless
// name_unnamed_file gave it a name first. None (with no error) where the file system or
// the system cannot make or later name such a file.
std::expected<std::optional<UniqueFd>, std::error_code> create_unnamed_file(
    const std::filesystem::path& folder, mode_t mode);

// Gives the unnamed file open as `fd` the name `file`; fails with std::errc::file_exists
// if anything is at `file`, which is left as it was.
std::expected<void, std::error_code> name_unnamed_file(int fd, const std::filesystem::path& file);

// Removes the file (or link) `file`; a missing one (or a missing folder above it) is
// not an error, a folder at `file` is.
std::expected<void, std::error_code> remove_file(const std::filesystem::path& file);

// Removes `root` and, when it is a folder, everything below it. Symbolic links are
// removed as links and never followed, so nothing outside `root` is touched. A missing
// `root` is not an error.
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& root);

// A name that begins with "." is hidden: the walkers of archive and source trees skip
// it and do not enter it, and our own temporary files are named so.
bool is_hidden_name(std::string_view name);

// Opens a regular file for reading without blocking on a pipe or device that carries a
// file's name, and (unless asked) without following a link. A folder is refused with
// EISDIR, anything else that is not a regular file with EINVAL. `info` receives the
// file's attributes.
enum class Links { refuse, follow };
std::expected<UniqueFd, std::error_code> open_regular_for_read(const std::filesystem::path& file,
                                                               struct stat* info = nullptr,
                                                               Links links = Links::refuse);

// Reads up to out.size() bytes, retrying on interruption; 0 at the end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> out);

// Writes all of `bytes`, retrying on interruption and short writes.
std::expected<void, std::error_code> write_all(int fd, std::span<const char> bytes);

// The whole content of the regular file `file` (opened as open_regular_for_read does).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& file);

// Writes `contents` to `file` and flushes them to the disk. With Create::truncate an
// existing file is truncated (a link at `file` is refused), with Create::exclusive
// anything at `file` fails. The new file gets `mode` (before the umask). On failure a
// file this call opened is removed again.
enum class Create { truncate, exclusive };
std::expected<void, std::error_code> write_synced_file(const std::filesystem::path& file,
                                                       std::span<const char> contents,
                                                       Create create, mode_t mode = 0644);

// Replaces `file` with `contents` as one step: the bytes go to a file beside it, are
// flushed to the disk and renamed over `file`, and the folder is flushed, so a reader
// sees the old or the new contents, never a part. The file beside it is `temporary`
// (truncated when it exists) or, when that is empty, a new hidden name no other writer
// picks. On failure before the rename `file` is left as it was and the temporary file
// is removed.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& file,
                                                  std::span<const char> contents,
                                                  mode_t mode = 0644,
                                                  const std::filesystem::path& temporary = {});

// Creates `folder` and any missing parents with mode 0700 (whatever the umask); folders
// that already exist are left as they are. Fails when an existing part is not a folder;
// `failed_part` then receives the part of the path that failed.
std::expected<void, std::error_code> create_private_folders(
    const std::filesystem::path& folder, std::filesystem::path* failed_part = nullptr);

namespace detail {
// The link-then-unlink way of rename_no_replace, reachable on its own so that it can be
// exercised on file systems where the direct way works.
std::expected<void, std::error_code> rename_no_replace_by_link(const std::filesystem::path& from,
                                                               const std::filesystem::path& to);
}  // namespace detail

}  // namespace pixmoor::platform
