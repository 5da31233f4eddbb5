/*
 * Locates the per-user data folder and creates private folders and files in it or elsewhere. The
 * file work is left to the platform helpers; what is added here is the owner-only file mode and an
 * error text made of action, path and system message.
 */
#include "platform/app_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::platform {
namespace {

using std::filesystem::path;

std::unexpected<std::string> failure(std::string_view action, const path& target, int err) {
  return std::unexpected(std::string(action) + " " + path_to_text_lossy(target) + ": " +
                         os_error_text(err));
}

}  // namespace

path app_data_root() { return local_app_data().value_or(path(".")) / "Pixmoor"; }

std::expected<void, std::string> create_private_dir(const path& folder) {
  // Filled in by the helper, so the message names the part that failed, which may be a parent of
  // the requested folder.
  path failed_part;
  if (auto made = create_private_folders(folder, &failed_part); !made)
    return failure("cannot create folder", failed_part, made.error().value());
  return {};
}

std::expected<UniqueFd, std::string> create_private_file(const path& file) {
  auto fd = create_new_file(file, 0600);
  if (!fd) return failure("cannot create file", file, fd.error().value());
  // Ownership of the open descriptor passes to the caller.
  return std::move(*fd);
}

std::expected<void, std::string> write_private_file(const path& file, std::string_view contents) {
  if (auto written = replace_file(file, contents, 0600); !written)
    return failure("cannot write file", file, written.error().value());
  return {};
}

}  // namespace pixmoor::platform
