/*
 * Path and folder helpers for the organizer: error texts, name and containment tests, an ordering,
 * bottom-up folder listing and a crash hook for tests. They compare paths as text and do not
 * resolve links or "..".
 */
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
namespace fs = std::filesystem;

std::string unreadable_text(const WalkFailure& failure, bool preferZh) {
  // The format is chosen at run time, so fmt cannot check it while compiling; both texts must take
  // the same two arguments.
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
  // Differs from comparing whole strings: "a/b" sorts before "a-b" here, since "a" is a prefix of
  // "a-b", although '-' is below '/'.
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
  // A folder's path text is longer than its parent's, so children come before the folders that
  // hold them.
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
  // SIGKILL cannot be caught, so no destructor or buffered write runs.
  if (wanted && name == wanted) ::kill(::getpid(), SIGKILL);
}

}  // namespace pixmoor::organizer::detail
