#include "platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace pixmoor::platform {
namespace {

namespace fs = std::filesystem;

void report(const WalkErrorSink& on_error, const fs::path& path, int err) {
  if (on_error) on_error(WalkFailure{path, std::error_code(err, std::system_category())});
}

// The attributes visitors use, kept small: a folder may hold many thousands of entries.
struct Attributes {
  mode_t mode;
  off_t size;
  dev_t device;
  ino_t inode;
  struct timespec modified, changed;

  explicit Attributes(const struct stat& info)
      : mode(info.st_mode),
        size(info.st_size),
        device(info.st_dev),
        inode(info.st_ino),
        modified(info.st_mtim),
        changed(info.st_ctim) {}
  struct stat to_stat() const {
    struct stat info {};
    info.st_mode = mode;
    info.st_size = size;
    info.st_dev = device;
    info.st_ino = inode;
    info.st_mtim = modified;
    info.st_ctim = changed;
    return info;
  }
};

void walk_folder(const fs::path& folder, int depth, Hidden hidden,
                 const std::function<bool(const WalkEntry&)>& visit,
                 const WalkErrorSink& on_error) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) {
    // A root that does not exist is simply empty; below it a folder that cannot be
    // listed leaves its files out, which the caller must hear of.
    if (depth > 1 || errno != ENOENT) report(on_error, folder, errno);
    return;
  }
  // Names, not paths: a folder may hold many thousands of entries.
  std::vector<std::pair<std::string, Attributes>> entries;
  // The listing is read to its end first so that no descriptor stays open per level.
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) report(on_error, folder, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (hidden == Hidden::skip && platform::is_hidden_name(name)) continue;
    struct stat info;
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      report(on_error, folder / entry->d_name, errno);
      continue;
    }
    entries.emplace_back(name, Attributes(info));
  }
  ::closedir(listing);
  for (const auto& [name, attributes] : entries) {
    const fs::path path = folder / name;
    const struct stat info = attributes.to_stat();
    const bool enter = visit(WalkEntry{path, name, depth, info});
    if (enter && S_ISDIR(attributes.mode)) walk_folder(path, depth + 1, hidden, visit, on_error);
  }
}

}  // namespace

void walk_tree(const fs::path& root, Hidden hidden,
               const std::function<bool(const WalkEntry&)>& visit, const WalkErrorSink& on_error) {
  walk_folder(root, 1, hidden, visit, on_error);
}

void walk_files(const fs::path& root, Hidden hidden,
                const std::function<void(const WalkEntry&)>& visit, const WalkErrorSink& on_error) {
  walk_tree(
      root, hidden,
      [&](const WalkEntry& entry) {
        if (S_ISREG(entry.info.st_mode)) visit(entry);
        return true;
      },
      on_error);
}

}  // namespace pixmoor::platform
