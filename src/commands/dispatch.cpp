#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "commands/handlers.hpp"

namespace pixmoor::commands {
namespace {

struct Command {
  std::string_view name;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

constexpr std::array kCommands = {
    Command{"open_folder_in_explorer", open_folder_in_explorer},
};

std::string internal_error(std::string_view command, std::string_view what) {
  return fmt::format("internal error in {}: {}", command, what);
}

runtime::Task<void> run_async(shell::Request request, AsyncHandler handler) {
  try {
    ArgReader args(request);
    request.reply.answer(co_await handler(args));
  } catch (const std::exception& e) {
    request.reply.err(internal_error(request.cmd, e.what()));
  } catch (...) {
    request.reply.err(internal_error(request.cmd, "unknown failure"));
  }
}

}  // namespace

bool dispatch_command(shell::Request& request) {
  for (const Command& command : kCommands) {
    if (command.name != request.cmd) continue;
    if (command.sync) {
      try {
        request.reply.answer(command.sync(ArgReader(request)));
      } catch (const std::exception& e) {
        request.reply.err(internal_error(request.cmd, e.what()));
      }
    } else {
      runtime::spawn_detached(run_async(request, command.async));
    }
    return true;
  }
  return false;
}

}  // namespace pixmoor::commands
