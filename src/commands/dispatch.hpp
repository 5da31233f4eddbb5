#pragma once
// The program's command table: every command the page can call by name.

#include "shell/request.hpp"

namespace pixmoor::commands {

// Accepts a request whose name is in the table (byte for byte) and answers it
// exactly once from the runtime. A synchronous command holds the host's dispatch
// until it is answered, so it looks inline to the page while its body runs on the
// blocking pool; the others are tasks. Any other name is given back unanswered.
bool dispatch_command(shell::Request& request);

}  // namespace pixmoor::commands
