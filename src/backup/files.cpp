#include "backup/files.hpp"

#include <sys/stat.h>

#include "platform/text.hpp"

namespace pixmoor::backup {

namespace fs = std::filesystem;

void walk_named_files(
    const fs::path& root,
    const std::function<void(std::string_view, std::optional<std::uint64_t>)>& visit) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    const fs::file_status status = it->symlink_status(type_error);
    if (type_error || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const std::string name = it->path().filename().native();
    if (!platform::is_valid_utf8(name)) continue;
    struct stat info;
    if (::lstat(it->path().c_str(), &info) == 0)
      visit(name, static_cast<std::uint64_t>(info.st_size));
    else
      visit(name, std::nullopt);
  }
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
#ifdef _WIN32
  if (name.find(':') != std::string_view::npos) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
#endif
  return true;
}

}  // namespace pixmoor::backup
