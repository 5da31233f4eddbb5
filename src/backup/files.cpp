#include "backup/files.hpp"

#include <sys/stat.h>

#include "organizer/layout.hpp"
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

std::string staged_file_name(std::string_view phone_name) {
  const fs::path name{std::string(phone_name)};
  return organizer::fit_file_name(name.stem().native(), name.extension().native());
}

std::optional<std::string> unnumbered_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  const std::size_t mark = stem.rfind('_');
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view number = stem.substr(mark + 1);
  if (number.empty() || number.front() == '0' ||
      number.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::string(stem.substr(0, mark)) + std::string(name.substr(dot));
}

}  // namespace pixmoor::backup
