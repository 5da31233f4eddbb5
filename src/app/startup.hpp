#pragma once
// The program's first and last code: shared state, the shell around it, and the
// hook that runs once the window exists.

#include "shell/context.hpp"

namespace pixmoor::app {

enum class HostKind { window, pipe };

// Builds everything and runs the host's event loop on the calling thread, which
// becomes the UI thread. Returns the exit code when the loop ends; throws when
// start-up cannot complete.
int run(HostKind host);

// Runs only on the start-up thread.
shell::AppContext build_app_context();

}  // namespace pixmoor::app
