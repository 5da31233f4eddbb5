#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace pixmoor::platform {

std::string os_error_text(int err) {
  char buffer[256];
  // The GNU strerror_r is thread-safe and may return a static text instead of the buffer.
  const char* description = strerror_r(err, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return os_error_text(error.value());
  return error.message();
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

}  // namespace pixmoor::platform
