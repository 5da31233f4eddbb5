#include "platform/app_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::platform {
namespace {

using std::filesystem::path;

std::unexpected<std::string> failure(std::string_view action, const path& target, int err) {
  return std::unexpected(std::string(action) + " " + path_to_text_lossy(target) + ": " +
                         os_error_text(err));
}

// A name beside `file` that no other writer picks: hidden, with this process's id and a
// random part.
path temporary_sibling(const path& file) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string name = "." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                           "-" + std::to_string(counter++) + "-" + std::to_string(random());
  return file.parent_path() / name;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(os_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace

path app_data_root() { return local_app_data().value_or(path(".")) / "Pixmoor"; }

std::expected<void, std::string> create_private_dir(const path& folder) {
  path prefix;
  for (const path& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits away that the folder's owner needs.
      if (::chmod(prefix.c_str(), 0700) != 0) return failure("cannot create folder", prefix, errno);
      continue;
    }
    if (errno != EEXIST) return failure("cannot create folder", prefix, errno);
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return failure("cannot create folder", prefix, errno);
    if (!S_ISDIR(info.st_mode)) return failure("cannot create folder", prefix, ENOTDIR);
  }
  return {};
}

std::expected<UniqueFd, std::string> create_private_file(const path& file) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failure("cannot create file", file, errno);
  return fd;
}

std::expected<void, std::string> write_private_file(const path& file, std::string_view contents) {
  const path temporary = temporary_sibling(file);
  auto fd = create_private_file(temporary);
  if (!fd) return std::unexpected(fd.error());

  auto written = write_all(fd->get(), contents);
  if (written && ::fsync(fd->get()) != 0) written = std::unexpected(os_error_text(errno));
  if (written && ::close(fd->release()) != 0) written = std::unexpected(os_error_text(errno));
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0)
    written = std::unexpected(os_error_text(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write file " + path_to_text_lossy(file) + ": " +
                           written.error());
  }
  // Make the new name itself survive a crash.
  if (auto synced = sync_folder(file.parent_path()); !synced)
    return failure("cannot write file", file, synced.error().value());
  return {};
}

}  // namespace pixmoor::platform
