/*
 * Splits a PATH value into its absolute folders, then tries a name in each, in order, until the
 * caller's check accepts a candidate.
 */
#include "platform/path_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/windows_command_line.hpp"

namespace pixmoor::platform {

using std::filesystem::path;

std::vector<path> path_folders(std::string_view value) {
#if defined(_WIN32)
  const std::vector<std::string> entries = split_windows_path_list(value);
#else
  std::vector<std::string> entries;
  // With `<=`, a trailing colon still yields its empty entry: "/bin:" gives "/bin", then "" at
  // start 5, and start 6 ends the loop.
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t colon = std::min(value.find(':', start), value.size());
    entries.emplace_back(value.substr(start, colon - start));
    start = colon + 1;
  }
#endif
  std::vector<path> folders;
  for (const std::string& entry : entries)
    if (path folder(entry); !entry.empty() && folder.is_absolute())
      folders.push_back(std::move(folder));
  return folders;
}

std::optional<path> search_path_list(std::string_view value, std::string_view name,
                                     bool (*accepts)(const path&)) {
  for (const path& folder : path_folders(value))
    if (path candidate = folder / name; accepts(candidate)) return candidate;
  return std::nullopt;
}

bool is_existing_file(const path& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_executable_file(const path& candidate) {
  // The regular-file test is needed because folders usually carry execute bits too; AT_EACCESS
  // checks the effective user and group, where the default would use the real ones.
  return is_existing_file(candidate) &&
         ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace pixmoor::platform
