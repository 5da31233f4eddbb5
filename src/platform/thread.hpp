#pragma once

#include <string_view>

namespace pixmoor::platform {

// Names the calling thread for debuggers and for the stack-overflow report, and gives it
// the alternate signal stack that report needs. Every thread the program starts calls
// this first. The kernel keeps at most 15 bytes of the name; the report keeps it whole.
// The main thread's kernel name is left alone: on Linux it is the process name that
// ps and top show.
void set_current_thread_name(std::string_view name);

// Process-wide start-up: SIGPIPE is ignored (a closed pipe is an error result, not the
// end of the program), and a stack overflow on any named thread, or on the calling one,
// prints "thread '<name>' has overflowed its stack" to standard error before aborting.
// Other crashes keep their usual course.
void install_crash_handlers();

}  // namespace pixmoor::platform
