/*
 * Hands a file or a web page to programs of the desktop. reveal_file makes the path absolute, then
 * picks a way by what find_on_path finds. Explorer is a final choice, so its start result is
 * returned even when it is an error. A failure on the bus way is dropped instead, and control goes
 * on to reveal_folder. The argument builders start nothing themselves; file_uri feeds
 * show_items_args, whose result show_items runs.
 */
#include "platform/reveal.hpp"

#include <cerrno>

#include "platform/opener.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace pixmoor::platform {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Asks the file manager and waits for its answer: only an answer tells that a session
// bus and a file manager exist.
std::expected<void, std::string> show_items(const std::filesystem::path& absolute,
                                            std::chrono::milliseconds limit) {
  auto child = start_process("gdbus", show_items_args(absolute));
  if (!child) return std::unexpected(child.error());
  auto status = child->wait_for(limit);
  if (!status) return std::unexpected(status.error());
  // The wait has two layers: the outer one fails when waiting itself failed, the inner one is
  // empty when the limit passed first. In the second case the child is still running, so its group
  // is ended before the timeout is reported.
  if (!*status) {
    (void)child->terminate_group();
    return std::unexpected(os_error_text(ETIMEDOUT));
  }
  if (!(*status)->success()) return std::unexpected(std::string("the file manager did not answer"));
  return {};
}

}  // namespace

std::vector<std::string> explorer_select_args(const std::string& file) {
  return {"/select," + file};
}

std::string explorer_select_command_line(const std::string& file) {
  return "explorer /select,\"" + file + "\"";
}

std::string file_uri(const std::filesystem::path& absolute) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII ones too. A
  // space (0x20) becomes %20, and é, stored as C3 A9, becomes %C3%A9.
  for (unsigned char c : absolute.native()) {
    if (unreserved(c) || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0xF];
    }
  }
  return uri;
}

std::vector<std::string> show_items_args(const std::filesystem::path& absolute) {
  // The address holds no quote or backslash, so it sits safely in the bus's text form.
  return {"call",
          "--session",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + file_uri(absolute) + "']",
          ""};
}

std::expected<void, std::string> reveal_file(const std::filesystem::path& file,
                                             std::chrono::milliseconds bus_limit) {
  std::error_code error;
  // This comes first because the later ways need the full path: a bare "report.json" has an empty
  // parent_path, and a file address must start at the root.
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return std::unexpected(os_error_text(error));
  if (find_on_path("explorer")) return start_detached("explorer", explorer_select_args(absolute));
  if (find_on_path("gdbus") && show_items(absolute, bus_limit)) return {};
  return reveal_folder(absolute.parent_path());
}

std::expected<void, std::string> open_web_page(const std::string& url) {
  if (!url.starts_with("https://")) return std::unexpected(os_error_text(EINVAL));
  return start_detached("xdg-open", {url});
}

}  // namespace pixmoor::platform
