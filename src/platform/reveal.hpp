#pragma once
// Showing a file to the user in the system's file manager, and opening a web page.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pixmoor::platform {

// Explorer's one argument that opens the file's folder with the file selected.
std::vector<std::string> explorer_select_args(const std::string& file);
// Explorer splits its own command line and does not undo the usual quoting, so the path
// is written in quotes after the comma: explorer /select,"C:\Users\Ann Lee\report.json".
std::string explorer_select_command_line(const std::string& file);

// "file://" followed by the absolute path with every byte but unreserved ones and "/"
// percent-encoded, so the address reads the same in any text form.
std::string file_uri(const std::filesystem::path& absolute);

// The arguments of `gdbus` that ask the session's file manager to show the file.
std::vector<std::string> show_items_args(const std::filesystem::path& absolute);

// Shows the file: through `explorer` when there is one, else the file manager's
// ShowItems over the session bus (answered within `bus_limit`), else the opener on the
// folder holding the file. Returns without waiting for the file manager; the error is
// the last way's.
std::expected<void, std::string> reveal_file(const std::filesystem::path& file,
                                             std::chrono::milliseconds bus_limit);

// Hands an https address to the desktop's opener, not waiting for it.
std::expected<void, std::string> open_web_page(const std::string& url);

}  // namespace pixmoor::platform
