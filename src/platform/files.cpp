#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace pixmoor::platform {
namespace {

using std::filesystem::path;
using Result = std::expected<void, std::error_code>;

std::unexpected<std::error_code> fail() { return std::unexpected(last_os_error()); }

std::unexpected<std::error_code> fail(int err) {
  return std::unexpected(std::error_code(err, std::system_category()));
}

Result check(int rc) {
  if (rc != 0) return fail();
  return {};
}

Result sync_opened(const path& target, int extra_flags) {
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd) return fail();
  return check(::fsync(fd.get()));
}

// The read/write way for where copy_file_range cannot work (other file system kinds,
// special mounts).
Result copy_by_read_write(int in, int out, std::uint64_t& copied) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto got = read_some(in, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (auto put = write_all(out, std::span<const char>(buffer.data(), *got)); !put) return put;
    copied += *got;
  }
}

// A name beside `file` that no other writer picks: hidden, with this process's id, a
// counter and a random part.
path unique_temporary_sibling(const path& file) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string name = "." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                           "-" + std::to_string(counter++) + "-" + std::to_string(random());
  return file.parent_path() / name;
}

Result copy_contents(int in, int out, std::uint64_t& copied) {
  for (;;) {
    const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (moved > 0) {
      copied += static_cast<std::uint64_t>(moved);
      continue;
    }
    if (moved == 0) return {};
    if (errno == EINTR) continue;
    const bool unsupported =
        errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP;
    // Only a refusal before anything moved can be retried the other way; the file
    // offsets are where copy_file_range left them either way.
    if (!unsupported || copied != 0) return fail();
    return copy_by_read_write(in, out, copied);
  }
}

// Empties the folder open at `folder`. Every entry is first unlinked as it is; only an
// entry that turns out to be a real folder is opened (without following links) and
// emptied, so a link swapped in meanwhile is never followed either.
Result remove_contents(int folder) {
  const int listing_fd = ::dup(folder);
  if (listing_fd < 0) return fail();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return fail();
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0) return fail(read_error);

  for (const std::string& name : names) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) return fail();
    UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return fail();
    if (auto emptied = remove_contents(child.get()); !emptied) return emptied;
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return fail();
  }
  return {};
}

}  // namespace

bool is_hidden_name(std::string_view name) { return name.starts_with('.'); }

std::expected<UniqueFd, std::error_code> open_regular_for_read(const path& file, struct stat* info,
                                                               Links links) {
  const int no_follow = links == Links::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | no_follow | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail();
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  // The flag stays: reads of a regular file never block anyway, it only kept the open
  // itself from waiting for a pipe's writer.
  if (info) *info = st;
  return fd;
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> out) {
  for (;;) {
    const ssize_t got = ::read(fd, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail();
  }
}

Result write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail();
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<std::string, std::error_code> read_whole_file(const path& file) {
  auto fd = open_regular_for_read(file);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  char buffer[4096];
  for (;;) {
    auto got = read_some(fd->get(), buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return text;
    text.append(buffer, *got);
  }
}

Result write_synced_file(const path& file, std::span<const char> contents, Create create,
                         mode_t mode) {
  const int how = create == Create::exclusive ? O_EXCL : O_TRUNC;
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | how, mode));
  if (!fd) return fail();
  Result written = write_all(fd.get(), contents);
  if (written && ::fsync(fd.get()) != 0) written = fail();
  if (written && ::close(fd.release()) != 0) written = fail();
  if (!written) ::unlink(file.c_str());
  return written;
}

Result replace_file(const path& file, std::span<const char> contents, mode_t mode,
                    const path& temporary) {
  const bool unique = temporary.empty();
  const path beside = unique ? unique_temporary_sibling(file) : temporary;
  if (auto written =
          write_synced_file(beside, contents, unique ? Create::exclusive : Create::truncate, mode);
      !written)
    return written;
  const Result renamed = rename_replacing(beside, file);
  // After a rename that failed the temporary file is still there (after one that
  // worked, nothing is left under its name).
  if (!renamed) ::unlink(beside.c_str());
  return renamed;
}

Result rename_replacing(const path& from, const path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail();
  // Make the new name itself survive a crash.
  return sync_folder(to.parent_path());
}

Result create_private_folders(const path& folder, path* failed_part) {
  path prefix;
  const auto failed = [&](int err) {
    if (failed_part) *failed_part = prefix;
    return fail(err);
  };
  for (const path& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits away that the folder's owner needs.
      if (::chmod(prefix.c_str(), 0700) != 0) return failed(errno);
      continue;
    }
    if (errno != EEXIST) return failed(errno);
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return failed(errno);
    if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
  }
  return {};
}

namespace detail {
Result rename_no_replace_by_link(const path& from, const path& to) {
  // link() never replaces; both names exist for a moment, so the file is never without one.
  if (auto linked = hard_link(from, to); !linked) return linked;
  return check(::unlink(from.c_str()));
}
}  // namespace detail

Result rename_no_replace(const path& from, const path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL / ENOSYS / EOPNOTSUPP: the file system or kernel has no non-replacing rename.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail();
  return detail::rename_no_replace_by_link(from, to);
}

Result hard_link(const path& existing, const path& link) {
  return check(::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0));
}

std::expected<std::uint64_t, std::error_code> copy_file_exclusive(const path& from, const path& to,
                                                                  mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail();
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return fail();
  if (!S_ISREG(info.st_mode)) return fail(EINVAL);

  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!out) return fail();
  std::uint64_t copied = 0;
  auto result = copy_contents(in.get(), out.get(), copied);
  if (result && ::close(out.release()) != 0) result = fail();
  if (!result) {
    ::unlink(to.c_str());
    return std::unexpected(result.error());
  }
  return copied;
}

Result set_modified_time(const path& file, std::chrono::system_clock::time_point modified) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(modified.time_since_epoch());
  const auto whole_seconds = floor<seconds>(since_epoch);
  const timespec times[2] = {
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = static_cast<time_t>(whole_seconds.count()),
       .tv_nsec = static_cast<long>((since_epoch - whole_seconds).count())},
  };
  return check(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

Result sync_file(const path& file) { return sync_opened(file, 0); }

Result sync_folder(const path& folder) {
  return sync_opened(folder.empty() ? path(".") : folder, O_DIRECTORY);
}

Result sync_file_system(const path& anywhere) {
  UniqueFd fd(::open(anywhere.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail();
  return check(::syncfs(fd.get()));
}

std::expected<UniqueFd, std::error_code> create_new_file(const path& file, mode_t mode) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail();
  return fd;
}

namespace {
// Older systems let only a privileged caller link a descriptor itself; there the file is
// linked through its /proc name.
std::atomic<bool> link_by_descriptor{true};
}  // namespace

std::expected<std::optional<UniqueFd>, std::error_code> create_unnamed_file(const path& folder,
                                                                            mode_t mode) {
  static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
  if (!can_name) return std::nullopt;
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd) return std::optional<UniqueFd>(std::move(fd));
  // The file system (or an old kernel) has no unnamed files.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
  return fail();
}

Result name_unnamed_file(int fd, const path& file) {
  if (link_by_descriptor) {
    if (::linkat(fd, "", AT_FDCWD, file.c_str(), AT_EMPTY_PATH) == 0) return {};
    if (errno != ENOENT && errno != EPERM) return fail();
    // ENOENT is also what a missing target folder gives: the /proc link tells.
    link_by_descriptor = false;
  }
  const std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
  return check(::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW));
}

Result remove_file(const path& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return fail();
}

Result remove_tree(const path& root) {
  if (::unlink(root.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return fail();
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail();
  if (auto emptied = remove_contents(folder.get()); !emptied) return emptied;
  return check(::rmdir(root.c_str()));
}

}  // namespace pixmoor::platform
