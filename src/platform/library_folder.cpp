/*
 * Tells whether the place a typed library path points to can hold hard links, and picks the
 * default library folder. The check trims the text, climbs to the nearest existing folder, creates
 * a probe file there, links it to a second name and removes both names. Its file system access
 * goes through the DestProbeOps table passed in, so a different table can replace the real calls.
 */
#include "platform/library_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/known_folders.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::platform {
namespace {

using std::filesystem::path;

bool real_is_folder(const path& candidate) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return ::stat(candidate.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::error_code real_create_empty(const path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error();
  ::close(fd);
  return {};
}

std::error_code real_hard_link(const path& existing, const path& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return last_os_error();
  return {};
}

void real_remove(const path& file) { (void)::unlink(file.c_str()); }

// Volume types by their magic numbers: those that cannot link, and those that can.
std::optional<bool> real_volume_links(const path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return std::nullopt;
  constexpr unsigned long without[] = {0x4d44 /* FAT */, 0x2011BAB0 /* exFAT */};
  constexpr unsigned long with[] = {
      0xEF53 /* ext2-4 */,    0x58465342 /* XFS */,     0x9123683E /* Btrfs */,
      0x01021994 /* tmpfs */, 0x794c7630 /* overlay */, 0x2FC12FC1 /* ZFS */,
      0x5346544e /* NTFS */,  0x6969 /* NFS */,         0xF2F52010 /* F2FS */};
  const auto type = static_cast<unsigned long>(info.f_type);
  if (std::ranges::find(without, type) != std::end(without)) return false;
  if (std::ranges::find(with, type) != std::end(with)) return true;
  // An unlisted type stays undecided here; probe_dest_filesystem then takes it as unable to link.
  return std::nullopt;
}

// std::to_string has no overload for 128-bit integers. Digits come out lowest first and go in at
// the front: 120 grows as "0", "20", "120".
std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

unsigned __int128 nanoseconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

// The folder to test: the path itself or its nearest ancestor that is a folder.
std::optional<path> nearest_folder(path candidate, const DestProbeOps& ops) {
  // With only /mnt present, /mnt/new/lib is tried first, then /mnt/new, then /mnt, which is
  // returned.
  for (;;) {
    if (ops.is_folder(candidate)) return candidate;
    // A root has no parent; a relative single name has the empty path as its parent,
    // which never exists and has none itself.
    if (candidate.empty() || candidate == candidate.root_path()) return std::nullopt;
    path parent = candidate.parent_path();
    if (parent == candidate) return std::nullopt;
    candidate = std::move(parent);
  }
}

}  // namespace

const DestProbeOps& real_dest_probe_ops() {
  static constexpr DestProbeOps ops{real_is_folder, real_create_empty, real_hard_link, real_remove,
                                    real_volume_links};
  return ops;
}

std::string dest_probe_name(char which, std::uint32_t pid, unsigned __int128 nanoseconds) {
  return std::string(".pixmoor_hl_probe_") + which + "_" + std::to_string(pid) + "_" +
         decimal(nanoseconds);
}

DestFilesystemCheck probe_dest_filesystem(std::string_view text, const DestProbeOps& ops) {
  const std::string trimmed(trim_unicode_whitespace(text));
  // Blank text sets the last field to true without touching the disk; a path with no existing
  // ancestor sets it to false.
  if (trimmed.empty()) return {"", false, true};
  const auto folder = nearest_folder(path(trimmed), ops);
  if (!folder) return {trimmed, false, false};

  const auto pid = static_cast<std::uint32_t>(::getpid());
  const unsigned __int128 stamp = nanoseconds_since_epoch();
  const path file = *folder / dest_probe_name('a', pid, stamp);
  const path link = *folder / dest_probe_name('b', pid, stamp);
  // Where the probe file cannot be created, as in a read-only folder, the volume's type decides
  // instead.
  if (ops.create_empty(file)) return {trimmed, true, ops.volume_links(*folder).value_or(false)};
  // An empty error code means success, hence the negation.
  const bool linked = !ops.hard_link(file, link);
  // Both names are removed even when linking failed; real_remove ignores a missing one.
  ops.remove(link);
  ops.remove(file);
  return {trimmed, true, linked};
}

std::filesystem::path default_library_folder() {
  // Falls back from the pictures folder to the home folder, then to the current one.
  path base = pictures().value_or(profile().value_or(path(".")));
  return base / "Pixmoor";
}

}  // namespace pixmoor::platform
