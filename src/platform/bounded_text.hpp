#pragma once
// Output of a child process kept within a fixed amount, however much it prints: lines
// cut at a limit, and the tail of a whole text.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pixmoor::platform {

// What a child's line or text may take at most.
inline constexpr std::size_t kOutputKeep = 64 * 1024;

// Splits a byte stream into lines: a line ends at LF, one CR before the LF is dropped,
// and `finish` hands on a last line without LF. A line longer than `max_line` bytes
// keeps its first `max_line` bytes and the rest is discarded. Only the new piece is
// searched for the line end, so a long line costs no more than a short one.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit LineSplitter(Sink sink, std::size_t max_line = kOutputKeep)
      : sink_(std::move(sink)), max_line_(max_line) {}
  void feed(std::string_view bytes);
  void finish();
  // The unfinished line so far, as `finish` would hand it on.
  std::string_view rest() const;

 private:
  void line_done();
  Sink sink_;
  std::size_t max_line_;
  std::string pending_;
};

// The last `limit` bytes of a text fed piece by piece. A cut never leaves the first
// character of the tail split: leading UTF-8 continuation bytes are dropped.
class TextTail {
 public:
  explicit TextTail(std::size_t limit = kOutputKeep) : limit_(limit) {}
  void append(std::string_view piece);
  std::string_view text() const;

 private:
  std::size_t limit_;
  std::string kept_;  // up to twice the limit, so cutting is rare
  bool cut_ = false;
};

}  // namespace pixmoor::platform
