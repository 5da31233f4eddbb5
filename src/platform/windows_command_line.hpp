#pragma once
// How Windows programs receive their arguments: one command-line string that the
// program's C runtime splits again. The program is always written in double quotes; an
// argument is quoted only when it is empty or holds white space or a double quote, with
// the backslashes before a quote doubled so that the split gives back the exact text.

#include <string>
#include <string_view>
#include <vector>

namespace pixmoor::platform {

std::string quote_windows_argument(std::string_view argument);

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

// A PATH value by the Windows rule: entries end at each ";" outside double quotes, the
// quotes themselves are dropped, and empty entries are left out.
std::vector<std::string> split_windows_path_list(std::string_view value);

}  // namespace pixmoor::platform
