/*
 * Fetches call arguments by key and checks their JSON type strictly, without coercion. The typed
 * readers share one path: look up the key, test the type, then return either the value or a
 * refusal text naming the key and the command. Nothing is thrown for a bad argument; the caller
 * receives the text as the error.
 */
#include "shell/args.hpp"

#include <fmt/format.h>

namespace pixmoor::shell {

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // The replace handler substitutes invalid UTF-8; the default handler would throw while the
      // refusal is being built.
      return fmt::format("string {}",
                         value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// The pointer refers into the request's own arguments, so it must not outlive them.
const nlohmann::json* ArgReader::find(const char* key) const {
  auto it = request_.args.find(key);
  return it == request_.args.end() ? nullptr : &*it;
}

std::string ArgReader::refusal(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, request_.cmd, cause);
}

std::string ArgReader::missing_key(std::string_view key) const {
  return fmt::format("command {} missing required key {}", request_.cmd, key);
}

std::string ArgReader::wrong_type(std::string_view key, const nlohmann::json& found,
                                  std::string_view wanted) const {
  if (mismatch_ == Mismatch::wanted) return refusal(key, fmt::format("expected {}", wanted));
  return refusal(key, type_mismatch(found, wanted));
}

std::string type_mismatch(const nlohmann::json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), wanted);
}

std::expected<std::string, std::string> ArgReader::text(const char* key) const {
  const nlohmann::json* value = find(key);
  // The cause names the command again, giving "invalid args `k` for command `c`: command c missing
  // required key k".
  if (!value) return std::unexpected(refusal(key, missing_key(key)));
  if (!value->is_string()) return std::unexpected(wrong_type(key, *value, "a string"));
  return value->get<std::string>();
}

std::expected<bool, std::string> ArgReader::boolean(const char* key) const {
  const nlohmann::json* value = find(key);
  if (!value) return std::unexpected(refusal(key, missing_key(key)));
  if (!value->is_boolean()) return std::unexpected(wrong_type(key, *value, "a boolean"));
  return value->get<bool>();
}

std::expected<bool, std::string> ArgReader::optional_boolean(const char* key) const {
  const nlohmann::json* value = find(key);
  if (!value || value->is_null()) return false;
  // Any other value goes through the strict check, so 0 or "false" is refused, not read as false.
  return boolean(key);
}

}  // namespace pixmoor::shell
