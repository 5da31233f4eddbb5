#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail();
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail();
      done += put;
    }
    copied += static_cast<std::uint64_t>(got);
  }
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

std::expected<std::uint64_t, std::error_code> copy_file_exclusive(const path& from,
                                                                  const path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail();
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return fail();
  if (!S_ISREG(info.st_mode)) return fail(EINVAL);

  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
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

Result remove_tree(const path& root) {
  if (::unlink(root.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return fail();
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail();
  if (auto emptied = remove_contents(folder.get()); !emptied) return emptied;
  return check(::rmdir(root.c_str()));
}

}  // namespace pixmoor::platform
