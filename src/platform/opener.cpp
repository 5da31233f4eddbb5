/*
 * Makes the folder path absolute, confirms it is a directory, then launches the opener detached; a
 * failure at any step returns as text.
 */
#include "platform/opener.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace pixmoor::platform {

std::expected<void, std::string> reveal_folder(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) return std::unexpected(os_error_text(error));
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
  // stat also succeeds on a regular file, leaving no errno to report, so ENOTDIR is named here.
  if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
  return start_detached("xdg-open", {absolute.string()});
}

}  // namespace pixmoor::platform
