#include "shell/frame.hpp"

#include <set>
#include <vector>

namespace pixmoor::shell {

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<ParsedFrame> parse_frame(std::string_view text) {
  using json = nlohmann::json;
  // Reading, copying and writing JSON recurse once a level: a frame deep enough
  // to exhaust the stack is refused before any of that happens.
  if (nested_deeper_than(text, kMaxFrameDepth)) return std::nullopt;
  struct Level {
    std::set<std::string> keys;
    std::string key;  // the key whose value is being read
  };
  ParsedFrame parsed;
  std::vector<Level> levels;
  auto note = [&](int, json::parse_event_t event, json& value) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        levels.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!levels.empty()) levels.pop_back();
        break;
      case json::parse_event_t::key: {
        Level& level = levels.back();
        const std::string key = value.get<std::string>();
        const bool repeated = !level.keys.insert(key).second;
        level.key = key;
        // levels: the frame, its "args" object, one argument's value, deeper parts.
        if (repeated && levels.size() >= 3 && levels[0].key == "args")
          parsed.duplicate_fields.try_emplace(levels[1].key, key);
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  parsed.frame = json::parse(text, note, false);
  if (parsed.frame.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace pixmoor::shell
