#include "shell/frame.hpp"

#include <set>
#include <vector>

namespace pixmoor::shell {

std::optional<ParsedFrame> parse_frame(std::string_view text) {
  using json = nlohmann::json;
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
