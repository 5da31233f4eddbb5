/*
 * Keeps text from a stream within fixed memory: one class cuts it into lines of limited length,
 * the other retains only its end. Both accept pieces split at arbitrary points.
 */
#include "platform/bounded_text.hpp"

namespace pixmoor::platform {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without a newline this is npos, the largest size, so the room left decides how much is kept.
    const std::size_t newline = bytes.find('\n');
    // One byte past the limit is kept, so a CR just before the LF is still seen.
    if (pending_.size() <= max_line_)
      pending_.append(bytes.substr(0, std::min(newline, max_line_ + 1 - pending_.size())));
    if (newline == std::string_view::npos) return;
    line_done();
    bytes.remove_prefix(newline + 1);
  }
}

std::string_view LineSplitter::rest() const {
  std::string_view line = pending_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.substr(0, max_line_);
}

void LineSplitter::line_done() {
  sink_(rest());
  pending_.clear();
}

void LineSplitter::finish() {
  // Delivers a last line that had no newline; after a final newline nothing is pending.
  if (!pending_.empty()) line_done();
}

void TextTail::append(std::string_view piece) {
  if (piece.size() >= limit_) {
    cut_ = cut_ || !kept_.empty() || piece.size() > limit_;
    kept_.assign(piece.substr(piece.size() - limit_));
    return;
  }
  if (kept_.size() + piece.size() > 2 * limit_) {
    // With limit 10, 15 bytes kept and 6 arriving, 11 are erased, leaving 4 + 6 = 10. Trimming
    // only past twice the limit avoids shifting bytes on each append.
    kept_.erase(0, kept_.size() + piece.size() - limit_);
    cut_ = true;
  }
  kept_.append(piece);
}

std::string_view TextTail::text() const {
  std::string_view tail = kept_;
  if (tail.size() > limit_) {
    tail.remove_prefix(tail.size() - limit_);
  } else if (!cut_) {
    // Nothing was cut, so leading continuation bytes belong to the input and stay.
    return tail;
  }
  while (!tail.empty() && is_continuation(tail.front())) tail.remove_prefix(1);
  return tail;
}

}  // namespace pixmoor::platform
