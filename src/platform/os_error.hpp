#pragma once

#include <string>
#include <system_error>

namespace pixmoor::platform {

// The system's description of an error number in the form users and logs see everywhere
// in the program: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The same form for errors of the system or generic category; other categories give
// their own message.
std::string os_error_text(const std::error_code& error);

// The current errno as an error code of the system category.
std::error_code last_os_error();

}  // namespace pixmoor::platform
