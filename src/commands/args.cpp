#include "commands/args.hpp"

#include <fmt/format.h>

namespace pixmoor::commands {

std::string ArgReader::missing_state(std::string_view key) const {
  return fmt::format("state `{}` is not available for command `{}`", key, command());
}

}  // namespace pixmoor::commands
