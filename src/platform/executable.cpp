/*
 * Asks /proc once for the running program's path and returns that same stored path on every later
 * call.
 */
#include "platform/executable.hpp"

#include <unistd.h>

#include <string>

namespace pixmoor::platform {

const std::filesystem::path& current_executable() {
  static const std::filesystem::path path = [] {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    // A failed readlink returns -1, which becomes an empty path.
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return std::filesystem::path(buffer);
  }();
  return path;
}

}  // namespace pixmoor::platform
