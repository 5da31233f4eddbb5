#pragma once
// The handlers behind the command table, grouped by the module whose logic they run.

#include "commands/args.hpp"
#include "runtime/runtime.hpp"
#include "shell/request.hpp"

namespace pixmoor::commands {

using SyncHandler = shell::Answer (*)(const ArgReader& args);
using AsyncHandler = runtime::Task<shell::Answer> (*)(const ArgReader& args);

// Files and folders.
shell::Answer open_folder_in_explorer(const ArgReader& args);

}  // namespace pixmoor::commands
