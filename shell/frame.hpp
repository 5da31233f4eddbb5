#pragma once
// Reading one request frame from a host's transport.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pixmoor::shell {

struct ParsedFrame {
  nlohmann::json frame;
  // Argument key → the first field named twice inside that argument's value. The
  // JSON reader keeps only the last of repeated keys, so records that must refuse a
  // repeat learn of it here.
  std::map<std::string, std::string> duplicate_fields;
};

// Arrays and objects nested deeper than this refuse the whole frame.
inline constexpr std::size_t kMaxFrameDepth = 128;

// Whether the JSON text opens more than limit arrays or objects inside each other.
bool nested_deeper_than(std::string_view text, std::size_t limit);

// Nothing when the text is not JSON or is nested deeper than kMaxFrameDepth.
std::optional<ParsedFrame> parse_frame(std::string_view text);

}  // namespace pixmoor::shell
