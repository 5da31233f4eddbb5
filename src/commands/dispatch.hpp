#pragma once
// The program's command table: every command the page can call by name.

#include "shell/request.hpp"

namespace pixmoor::commands {

// Accepts a request whose name is in the table (byte for byte) and answers it
// exactly once: synchronous commands inline on the UI thread, the others from a
// task on the runtime. Any other name is given back unanswered.
bool dispatch_command(shell::Request& request);

}  // namespace pixmoor::commands
