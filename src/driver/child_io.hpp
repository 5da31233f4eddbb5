#pragma once
// Reading a child process's pipes without holding a worker thread, line by line.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace pixmoor::driver {

// Splits a byte stream into lines: a line ends at LF, one CR before the LF is dropped,
// and `finish` hands on a last line without LF. A line longer than `max_line` bytes
// keeps its first `max_line` bytes.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit LineSplitter(Sink sink, std::size_t max_line = 64 * 1024)
      : sink_(std::move(sink)), max_line_(max_line) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  void line_done();
  Sink sink_;
  std::size_t max_line_;
  std::string pending_;
};

// Reads the pipe to its end (or its first read error), handing on each piece read.
runtime::Task<void> read_to_end(platform::UniqueFd pipe,
                                std::function<void(std::string_view bytes)> on_bytes);

}  // namespace pixmoor::driver
