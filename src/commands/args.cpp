#include "commands/args.hpp"

#include <fmt/format.h>

namespace pixmoor::commands {

std::expected<std::string, std::string> ArgReader::path(const char* key) const {
  auto value = text(key);
  if (value && value->find('\0') != std::string::npos)
    return std::unexpected(refusal(key, kNulInPath));
  return value;
}

std::string ArgReader::missing_state(std::string_view key) const {
  return fmt::format("state `{}` is not available for command `{}`", key, command());
}

}  // namespace pixmoor::commands
