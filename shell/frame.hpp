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

// Nothing when the text is not JSON.
std::optional<ParsedFrame> parse_frame(std::string_view text);

}  // namespace pixmoor::shell
