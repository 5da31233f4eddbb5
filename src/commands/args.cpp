/*
 * Turns JSON arguments into values or error texts. The whole-argument reader wraps its cause in a
 * refusal that names the key, while the field readers return the bare cause for the record's
 * refusal to include.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace pixmoor::commands {
namespace {

bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

std::expected<std::string, std::string> ArgReader::path(const char* key) const {
  auto value = text(key);
  if (value && holds_nul(*value)) return std::unexpected(refusal(key, kNulInPath));
  return value;
}

std::expected<std::string, std::string> ArgReader::text_field(const nlohmann::json& value) {
  // Checked before the read because get throws on a value of another type.
  if (!value.is_string()) return std::unexpected(shell::type_mismatch(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::string, std::string> ArgReader::path_field(const nlohmann::json& value) {
  auto text = text_field(value);
  // A value that is not a string keeps text_field's error; only a real string is searched for NUL.
  if (text && holds_nul(*text)) return std::unexpected(std::string(kNulInPath));
  return text;
}

std::expected<bool, std::string> ArgReader::boolean_field(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(shell::type_mismatch(value, "a boolean"));
  return value.get<bool>();
}

std::string ArgReader::missing_state(std::string_view key) const {
  return fmt::format("state `{}` is not available for command `{}`", key, command());
}

}  // namespace pixmoor::commands
