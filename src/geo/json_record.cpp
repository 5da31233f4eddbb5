/*
 * Turns a JSON text into a list with one slot for each field the caller names, so that callers
 * address values by field position. parse_json_record parses the whole text while a callback
 * watches for repeated keys, then moves the values out of an object by key or out of an array by
 * index. The typed accessors check one such value afterwards. Faults, including the parser's
 * exceptions, come back as text in the unexpected branch.
 */
#include "geo/json_record.hpp"

#include <algorithm>
#include <set>

namespace pixmoor::geo {
namespace {

using nlohmann::json;

std::string invalid_type(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
}

// The reader's message without its internal error-number prefix.
std::string parse_error_text(const json::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

std::expected<std::vector<std::optional<json>>, std::string> parse_json_record(
    std::string_view text, std::span<const JsonRecordField> fields) {
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> duplicate;
  // The parser keeps the last of two equal keys without complaint, so repeats must be noticed
  // here. Depth 1 is the outermost object; keys of nested objects may repeat.
  const json::parser_callback_t noteKeys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      const bool listed = std::ranges::any_of(fields, [&](auto& f) { return f.key == key; });
      if (listed && !seen.insert(key).second) duplicate = key;
    }
    return true;
  };

  json document;
  try {
    document = json::parse(text.begin(), text.end(), noteKeys);
  } catch (const json::exception& error) {
    // Syntax errors, and numbers too large for any number type ("1e999").
    return std::unexpected(parse_error_text(error));
  }
  // Tested after the parse, so a syntax error is reported in preference to a duplicate.
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");

  std::vector<std::optional<json>> values(fields.size());
  if (document.is_array()) {
    // An array has no way to leave a field out, so optional fields count too.
    if (document.size() != fields.size())
      return std::unexpected("invalid length " + std::to_string(document.size()) +
                             ", expected an array of " + std::to_string(fields.size()) + " values");
    for (std::size_t i = 0; i < fields.size(); ++i) values[i] = std::move(document[i]);
    return values;
  }
  if (!document.is_object()) return std::unexpected("expected a JSON object or array");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto found = document.find(fields[i].key);
    if (found != document.end())
      values[i] = std::move(*found);
    else if (fields[i].required)
      return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
  }
  return values;
}

std::expected<std::string, std::string> json_string_field(const json& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(invalid_type(key, "a string"));
  return value.get<std::string>();
}

std::expected<std::uint64_t, std::string> json_u64_field(const json& value, std::string_view key) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser stores "-0" as a signed integer; it is accepted as 0, while -1 and 5.0 are refused.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return std::unexpected(invalid_type(key, "an unsigned 64-bit integer"));
}

}  // namespace pixmoor::geo
