#include "organizer/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer::detail {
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

std::string unreadable_text(const WalkFailure& failure, bool preferZh) {
  return fmt::format(fmt::runtime(preferZh ? "无法读取 {}: {}" : "Cannot read {}: {}"),
                     platform::path_to_text_lossy(failure.path),
                     platform::os_error_text(failure.error));
}

bool is_our_temp_name(std::string_view name) {
  return name.size() > 1 && name.front() == '.' && name.ends_with(".pixmoor.tmp");
}

bool is_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool path_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

std::vector<fs::path> folders_deepest_first(const fs::path& root, bool include_root) {
  std::vector<fs::path> folders;
  if (include_root) folders.push_back(root);
  walk_tree(root, Hidden::include, [&](const WalkEntry& entry) {
    if (S_ISDIR(entry.info.st_mode)) folders.push_back(entry.path);
    return true;
  });
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    if (a.native().size() != b.native().size()) return a.native().size() > b.native().size();
    return a.native() > b.native();
  });
  return folders;
}

bool remove_if_empty(const fs::path& folder) {
  // rmdir refuses a folder that holds anything and never follows a link.
  return ::rmdir(folder.c_str()) == 0;
}

void crash_point(std::string_view name) {
  const char* wanted = std::getenv("PIXMOOR_CRASH_AT");
  if (wanted && name == wanted) ::kill(::getpid(), SIGKILL);
}

}  // namespace pixmoor::organizer::detail
