#pragma once
// Reading a child process's pipes without holding a worker thread, line by line.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/bounded_text.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::driver {

// Lines of a child's output, as every child-process reader of the program splits them.
using platform::LineSplitter;

// Reads the pipe to its end (or its first read error), handing on each piece read.
runtime::Task<void> read_to_end(platform::UniqueFd pipe,
                                std::function<void(std::string_view bytes)> on_bytes);

}  // namespace pixmoor::driver
