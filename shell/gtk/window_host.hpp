#pragma once
// The desktop window: GTK 3 with a WebKitGTK 4.1 web view showing the embedded
// page on the program's own URI scheme.

#include "shell/shell.hpp"

namespace pixmoor::shell {

// Opens the configured window on the calling thread, which becomes the UI thread,
// and runs GTK's main loop until the window closes (exit code 0) or the page asks
// the process to exit. Returns the exit code; a restart starts the program anew.
int run_window_host(Shell& shell);

}  // namespace pixmoor::shell
