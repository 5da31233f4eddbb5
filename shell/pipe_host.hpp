#pragma once
// The pipe host: the same router as the window, driven by JSON frames, one per
// line, read from file descriptor 3 and written to file descriptor 4. Used by the
// browser tests and by automation; nothing printed on stdout can corrupt it.

#include "shell/shell.hpp"

namespace pixmoor::shell {

// Runs on the calling thread, which becomes the UI thread, until the input pipe
// closes or the page asks the process to exit. Returns the exit code.
int run_pipe_host(Shell& shell, int in_fd = 3, int out_fd = 4);

}  // namespace pixmoor::shell
