/*
 * Finds a command by name and starts its handler as a detached task that answers the request.
 * Synchronous handlers run on the blocking pool with dispatching held, asynchronous ones are
 * awaited as coroutines. Either way a standard exception becomes an error answer naming the
 * command.
 */
#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "commands/handlers.hpp"

namespace pixmoor::commands {
namespace {

// Each table entry sets exactly one of the two handlers. dispatch_command tests `sync` first and
// takes `async` for granted when it is null.
struct Command {
  std::string_view name;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

// Names are compared exactly, case included, and the first match wins. An asynchronous handler
// needs the nullptr before it to land in the second slot.
constexpr std::array kCommands = {
    Command{"open_folder_in_explorer", open_folder_in_explorer},
    Command{"get_geo_pack_status", get_geo_pack_status},
    Command{"import_geo_pack_cmd", import_geo_pack_cmd},
    Command{"reset_geo_pack_cmd", reset_geo_pack_cmd},
    Command{"scan_local_folder_cmd", scan_local_folder_cmd},
    Command{"run_local_organize", nullptr, run_local_organize},
    Command{"reorganize_existing_archive_cmd", nullptr, reorganize_existing_archive_cmd},
    Command{"rebuild_location_view_cmd", nullptr, rebuild_location_view_cmd},
    Command{"get_connection_preference", get_connection_preference},
    Command{"set_connection_preference", set_connection_preference},
    Command{"get_phone_health", nullptr, get_phone_health},
    Command{"select_apple_device", nullptr, select_apple_device},
    Command{"get_icloud_status", nullptr, get_icloud_status},
    Command{"get_icloud_cloud_count", nullptr, get_icloud_cloud_count},
    Command{"icloud_login", nullptr, icloud_login},
    Command{"icloud_submit_mfa", nullptr, icloud_submit_mfa},
    Command{"icloud_cancel_mfa", nullptr, icloud_cancel_mfa},
    Command{"icloud_logout", nullptr, icloud_logout},
    Command{"get_driver_setup_status", nullptr, get_driver_setup_status},
    Command{"install_apple_driver", nullptr, install_apple_driver},
    Command{"launch_apple_devices_app", nullptr, launch_apple_devices_app},
    Command{"open_microsoft_store_apple_devices", open_microsoft_store_apple_devices},
    Command{"get_default_dest_dir", get_default_dest_dir},
    Command{"check_dest_filesystem_cmd", check_dest_filesystem_cmd},
    Command{"export_diagnostics_cmd", nullptr, export_diagnostics_cmd},
    Command{"run_full_safe_backup", nullptr, run_full_safe_backup},
};

std::string internal_error(std::string_view command, std::string_view what) {
  return fmt::format("internal error in {}: {}", command, what);
}

// Takes the request by value: the task is detached and can outlive the caller's reference, and the
// argument reader works on this copy.
runtime::Task<void> run_async(shell::Request request, AsyncHandler handler) {
  // Nothing awaits this task, so an exception has to be turned into an answer here or the
  // command's caller would get none.
  try {
    ArgReader args(request);
    request.reply.answer(co_await handler(args));
  } catch (const std::exception& e) {
    request.reply.err(internal_error(request.cmd, e.what()));
  } catch (...) {
    request.reply.err(internal_error(request.cmd, "unknown failure"));
  }
}

// A synchronous command's body may take long (a scan of a large folder, a pack
// import), so it runs on the blocking pool while the window keeps painting.
runtime::Task<void> run_sync(shell::Request request, SyncHandler handler) {
  // Capturing by reference is sound because this coroutine, which owns the request and the
  // handler, stays suspended until the job is done.
  auto answered = co_await runtime::spawn_blocking([&]() -> shell::Answer {
    try {
      return handler(ArgReader(request));
    } catch (const std::exception& e) {
      return std::unexpected(internal_error(request.cmd, e.what()));
    }
  });
  // Here `answered` tells whether the job completed; the handler's own success or refusal is the
  // Answer inside it and is passed on unchanged.
  request.reply.answer(answered ? std::move(*answered)
                                : shell::Answer(std::unexpected(
                                      internal_error(request.cmd, answered.error().message))));
}

}  // namespace

bool dispatch_command(shell::Request& request) {
  for (const Command& command : kCommands) {
    if (command.name != request.cmd) continue;
    if (command.sync) {
      // Answered in request order with nothing else dispatched meanwhile, as if inline.
      if (request.hold_dispatch) request.hold_dispatch();
      // Started only after the hold is taken, so that no other command can be dispatched between
      // the two.
      runtime::spawn_detached(run_sync(request, command.sync));
    } else {
      runtime::spawn_detached(run_async(request, command.async));
    }
    return true;
  }
  // No command has that name. The request has not been answered, which is left to the caller.
  return false;
}

}  // namespace pixmoor::commands
