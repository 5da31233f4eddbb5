/*
 * Lists a tree's files by name and size, and handles single file names as text: vetting them,
 * shortening them, and undoing the number added to a taken name.
 */
#include "backup/files.hpp"

#include <sys/stat.h>

#include "organizer/file_io.hpp"
#include "organizer/layout.hpp"
#include "platform/text.hpp"

namespace pixmoor::backup {

namespace fs = std::filesystem;

void walk_named_files(const fs::path& root,
                      const std::function<void(std::string_view, std::uint64_t)>& visit) {
  using namespace organizer::detail;
  walk_tree(root, Hidden::include, [&](const WalkEntry& entry) {
    // The returned value tells the walk whether to go down into the entry, so only folders give
    // true.
    if (S_ISDIR(entry.info.st_mode)) return true;
    if (!S_ISLNK(entry.info.st_mode) && platform::is_valid_utf8(entry.name))
      visit(entry.name, static_cast<std::uint64_t>(entry.info.st_size));
    return false;
  });
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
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
  // Numbers start at 1 and carry no leading zeros, so "IMG_0001.HEIC" gives nothing, while
  // "IMG_0001_1.HEIC" splits at its last underscore and gives "IMG_0001.HEIC".
  if (number.empty() || number.front() == '0' ||
      number.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::string(stem.substr(0, mark)) + std::string(name.substr(dot));
}

}  // namespace pixmoor::backup
