/*
 * Shows a folder named by the page in the desktop's file viewer, once the trimmed path has proved
 * to be non-empty, existing and a directory; each failure has its own message.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "commands/handlers.hpp"
#include "platform/opener.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace pixmoor::commands {

shell::Answer open_folder_in_explorer(const ArgReader& args) {
  const std::string path = TRY(args.path("path"));
  const std::string trimmed(platform::trim_unicode_whitespace(path));
  if (trimmed.empty()) return std::unexpected(std::string("目标文件夹路径为空"));

  struct stat entry;
  // stat follows symbolic links, so a link that leads to a folder passes the directory check
  // below.
  if (::stat(trimmed.c_str(), &entry) != 0) return std::unexpected("文件夹不存在：" + trimmed);
  if (!S_ISDIR(entry.st_mode)) return std::unexpected("目标不是有效文件夹：" + trimmed);

  auto started = platform::reveal_folder(std::filesystem::path(trimmed));
  if (!started) return std::unexpected("无法打开文件夹: " + started.error());
  return nullptr;
}

}  // namespace pixmoor::commands
